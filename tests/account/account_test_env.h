#pragma once

// The pieces every sign-in test needs: the fake account server, the fake OAuth provider, a test
// browser, a session database in a temporary folder, and a service wired to all of them.

#include "quillsong/application/services/auth_service.h"
#include "quillsong/infrastructure/auth/google_auth_provider.h"

#include "account/fakes/fake_account_server.h"
#include "account/fakes/fake_oauth_provider.h"
#include "account/fakes/test_browser.h"
#include "support/test_env.h"

#include <memory>
#include <string>

namespace quillsong::testing {

struct AccountTestEnv {
    ScopedHome home;  // the configuration's data folder lands in a temporary place
    TempFolder folder;
    FakeAccountServer server;
    FakeOAuthProvider google;
    TestBrowser browser;

    std::filesystem::path session_db() const { return folder.path() / "session.db"; }

    // A service on the fakes; `base_url` defaults to the fake account server.
    std::unique_ptr<AuthService> service(std::string base_url = {}, int timeout_seconds = 5) {
        GoogleAuthOptions options;
        options.endpoints = google.endpoints();
        options.open_browser = browser.opener();
        options.answer_timeout = std::chrono::seconds(20);
        auto provider = std::make_shared<GoogleAuthProvider>(google.client_id(),
                                                             google.client_secret(), options);
        return std::make_unique<AuthService>(
            provider,
            AuthApiClient(base_url.empty() ? server.base_url() : base_url, timeout_seconds),
            session_db());
    }

    // Stores a session the fake server accepts, as an earlier sign-in would have.
    FakeAccountServer::Session seed_session(bool with_refresh = true) {
        const FakeAccountServer::Session session = server.issue_session();
        SessionRepository(session_db())
            .save_session(
                session.access_token,
                with_refresh ? std::optional<std::string>(session.refresh_token) : std::nullopt,
                Json{{"email", "stored@example.com"}, {"name", "Stored"}}, 1900000000,
                "google-id-token", "Bearer");
        return session;
    }

    std::optional<StoredSession> stored() const {
        return SessionRepository(session_db()).load_session();
    }
};

}  // namespace quillsong::testing
