#pragma once

// Signing in to the account server with a Google account, and the life of that session: restore at
// start, refresh, sign-out and the periodic heartbeat through which the server can end the session
// or demand an update. The session lives in "session.db" (SessionRepository, encrypted with the
// machine-bound key); the service keeps only its last sign-in result in memory.
//
// Results. start_sign_in() returns an AuthResult; the other operations return JSON objects with
// fixed keys, which the desktop reads:
//
//   try_restore_session(), refresh_session()
//       {"ok": true, "customer": {...}, "access_token": "..."}
//       {"ok": false, "reason": "signed_out"}
//       {"ok": false, "reason": "error", "message": "<for the user>"}
//   sign_out()
//       {"ok": true} or {"ok": true, "warning": "<for the user>"}; the local session is always gone
//   heartbeat()
//       the server's reply unchanged when it holds "ok": true; otherwise
//       {"ok": false, "code": "...", "detail": "..."} with code "SIGNED_OUT" (no session here),
//       "SESSION_REVOKED" (the row is deleted), "UPDATE_REQUIRED" (plus "download_url", always,
//       and "latest_version", "min_version", "release_notes", "file_size_bytes", "sha256",
//       "security_patch_level" when the server sent them; see UpdateMetadata::from_heartbeat),
//       "NETWORK_ERROR" (server unreachable or silent; try again at the next beat), or the
//       server's own code ("UNKNOWN" when it sent none)
//
// Errors: network trouble never raises (it becomes the results above). Database errors of the
// session store, and an unusable account server address (InvalidArgumentError), propagate to the
// caller (the desktop's workers catch them).
//
// Log lines carry statuses, addresses and the customer's e-mail, never token values.
//
// Threads: every operation may block on the network (start_sign_in on the user, for minutes), so
// call them from background threads. One service object may be used from several threads at once
// (a sign-in and a restore may overlap); each call opens the session store afresh and the store's
// file lock serialises writers, the last writer wins.

#include "quillsong/common/cancel.h"
#include "quillsong/common/json.h"
#include "quillsong/domain/value_objects/auth_result.h"
#include "quillsong/infrastructure/auth/base_auth_provider.h"
#include "quillsong/infrastructure/http/auth_api_client.h"
#include "quillsong/infrastructure/repositories/session_repository.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillsong {

class AuthService {
  public:
    static constexpr const char* kMissingIdTokenMessage =
        "Google OAuth succeeded but id_token is missing. Ensure scopes include 'openid'.";
    static constexpr const char* kNotSignedInDetail = "Not signed in.";
    static constexpr const char* kRemoteLogoutFailed = "Remote logout failed";

    // The program's service: a GoogleAuthProvider (client id as given, else GOOGLE_CLIENT_ID), the
    // account server at AUTH_API_BASE_URL with AUTH_API_TIMEOUT_SECONDS, and the session store at
    // the data folder's "db" + "session.db" as resolved now (the folder must exist).
    explicit AuthService(std::optional<std::string> client_id = std::nullopt);
    // Built from parts (tests, other providers).
    AuthService(std::shared_ptr<BaseAuthProvider> provider, AuthApiClient client,
                std::filesystem::path session_db_path);

    // The whole interactive sign-in: browser flow, then the account server. kSuccess "OK" with
    // the token and the customer as profile (the session is saved); kFailure "Backend
    // authentication failed (<status>): <detail>" when the server refused; the provider's result
    // when the flow did not succeed; kError with the failure's text when the provider raised.
    // `cancel` is polled while the browser flow waits for the user.
    AuthResult start_sign_in(const CancelProbe& cancel = {});
    Json try_restore_session();
    Json refresh_session();
    Json sign_out();
    Json heartbeat();

    std::optional<StoredSession> load_saved_session() const;
    std::optional<AuthResult> get_last_result() const;

    const AuthApiClient& client() const { return client_; }
    const SessionRepository& sessions() const { return sessions_; }

    // The stable identifier of this computer sent with heartbeats: 64 hexadecimal digits of
    // PBKDF2-HMAC-SHA256 over the machine identifier with a salt of its own (so it reveals nothing
    // usable about the key that protects the stored session). Computed once per process.
    static std::string device_hash();

  private:
    Json refresh_with(const StoredSession& session);
    void remember(const AuthResult& result);

    std::shared_ptr<BaseAuthProvider> provider_;
    AuthApiClient client_;
    SessionRepository sessions_;
    mutable std::mutex mutex_;
    std::optional<AuthResult> last_result_;
};

}  // namespace quillsong
