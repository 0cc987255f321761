#pragma once

// Sign-in with Google by the OAuth 2.0 flow for installed applications, with a loopback redirect
// and PKCE:
//
//   1. A random `state` (32 bytes) and PKCE verifier (64 bytes) are drawn from OpenSSL's strong
//      random source; the challenge is the URL-safe Base64 of the verifier's SHA-256 ("S256").
//   2. A LoopbackRedirectListener is bound to 127.0.0.1 on a port the system picks; its address
//      is the redirect address.
//   3. The system browser is opened on the authorization endpoint with response_type=code, the
//      client id, the redirect address, the scopes "openid", Google's profile and e-mail scopes,
//      the state, the challenge, prompt=consent and access_type=offline (so a refresh token is
//      issued).
//   4. The listener takes the browser's answer: a wrong or missing state is refused; an "error"
//      (consent denied) ends the flow.
//   5. The code is exchanged at the token endpoint (with the verifier and the client secret);
//      the answer's access, refresh and ID tokens become the AuthToken (type "Bearer", no
//      expiry), and the user-information endpoint gives the profile.
//
// The endpoints are settings (GoogleOAuthEndpoints::from_environment) so tests can point them at
// a fake. Opening the browser goes through a replaceable function (set_browser_opener), so a test
// can play the browser.
//
// Messages and log lines never carry codes or token values.
//
// Threads: handle_callback() blocks its thread until the browser answers, the wait times out, or
// the cancel probe answers true; run it on a background thread. One flow at a time per object.

#include "quillsong/infrastructure/auth/base_auth_provider.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace quillsong {

struct GoogleOAuthEndpoints {
    static constexpr const char* kDefaultAuthorizationEndpoint =
        "https://accounts.google.com/o/oauth2/auth";
    static constexpr const char* kDefaultTokenEndpoint = "https://oauth2.googleapis.com/token";
    static constexpr const char* kDefaultUserinfoEndpoint =
        "https://openidconnect.googleapis.com/v1/userinfo";

    std::string authorization_endpoint = kDefaultAuthorizationEndpoint;
    std::string token_endpoint = kDefaultTokenEndpoint;
    std::string userinfo_endpoint = kDefaultUserinfoEndpoint;

    // GOOGLE_AUTH_URI, GOOGLE_TOKEN_URI and GOOGLE_USERINFO_URI (trimmed), each falling back to
    // Google's published address when absent or empty.
    static GoogleOAuthEndpoints from_environment();
};

// Opens `url` in the user's browser; false when no browser could be started.
using BrowserOpener = std::function<bool(const std::string& url)>;

// Starts the system browser on `url` without a shell ("xdg-open <url>", detached).
bool open_system_browser(const std::string& url);
// Replaces the process-wide opener used by providers built without one (tests play the browser
// this way); an empty function restores open_system_browser. Thread-safe.
void set_browser_opener(BrowserOpener opener);
// The current process-wide opener.
BrowserOpener browser_opener();

struct GoogleAuthOptions {
    GoogleOAuthEndpoints endpoints = GoogleOAuthEndpoints::from_environment();
    // Empty: the process-wide opener at the time of the flow.
    BrowserOpener open_browser;
    // How long the flow waits for the browser's answer before ending as cancelled.
    std::chrono::milliseconds answer_timeout{std::chrono::minutes(5)};
    // Time-out of the token exchange.
    std::chrono::milliseconds token_timeout{std::chrono::seconds(30)};
};

class GoogleAuthProvider : public BaseAuthProvider {
  public:
    static constexpr const char* kScopes =
        "openid https://www.googleapis.com/auth/userinfo.profile "
        "https://www.googleapis.com/auth/userinfo.email";
    static constexpr int kUserinfoTimeoutSeconds = 10;

    static constexpr const char* kMissingClientIdMessage =
        "GOOGLE_CLIENT_ID is not set. Add it to .env or pass it to GoogleAuthProvider.";
    static constexpr const char* kMissingClientSecretMessage =
        "GOOGLE_CLIENT_SECRET is not set. Add it to .env or pass it to GoogleAuthProvider.";
    static constexpr const char* kUseHandleCallbackMessage = "Use handle_callback() instead";
    static constexpr const char* kTimedOutMessage = "Sign in was cancelled or timed out.";

    // The client id and secret fall back to GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET (not
    // trimmed), read here.
    explicit GoogleAuthProvider(std::optional<std::string> client_id = std::nullopt,
                                std::optional<std::string> client_secret = std::nullopt,
                                GoogleAuthOptions options = {});

    // Throws RuntimeError with kMissingClientIdMessage / kMissingClientSecretMessage.
    void start_auth() override;
    // Runs the whole flow (the argument is not used). kSuccess "OK" with the token and the
    // profile; kCancelled kTimedOutMessage when no answer came in time or `cancel` fired; kError
    // with the failure's text for everything else (no browser, consent denied, refused state,
    // token exchange failed, network).
    using BaseAuthProvider::handle_callback;
    AuthResult handle_callback(std::string_view url, const CancelProbe& cancel) override;
    // Always kError "Use handle_callback() instead".
    AuthResult verify_identity(std::string_view code) override;
    // GET the user-information endpoint with the access token (10 s). The reply object, or an
    // empty object when there is no access token or the request fails in any way (logged).
    Json extract_profile(const AuthToken& token) override;

    // The authorization address for the given values (exposed for tests).
    std::string authorization_url(const std::string& redirect_uri, const std::string& state,
                                  const std::string& code_challenge) const;
    // URL-safe Base64 without padding of SHA-256(verifier).
    static std::string code_challenge_for(const std::string& verifier);

  private:
    AuthResult run_flow(const CancelProbe& cancel);
    AuthResult exchange_code(const std::string& code, const std::string& verifier,
                             const std::string& redirect_uri);

    std::string client_id_;
    std::string client_secret_;
    GoogleAuthOptions options_;
};

}  // namespace quillsong
