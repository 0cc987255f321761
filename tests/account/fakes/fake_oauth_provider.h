#pragma once

// A loopback stand-in for Google's OAuth 2.0 endpoints, for the sign-in tests and for driving the
// desktop's sign-in window:
//
//   GET  /o/oauth2/auth   the consent page: checks the request (client id, loopback redirect
//                         address, PKCE S256 challenge, state, "openid" scope) and answers 302 to
//                         the redirect address with a code and the state, as a browser would be
//                         sent back after the user agreed (or with error=access_denied, or with a
//                         forged state, as set by set_consent)
//   POST /token           exchanges a code once, checking the client secret, the redirect address
//                         and the PKCE verifier; answers access, refresh and ID tokens
//   GET  /v1/userinfo     the profile for a valid access token
//
// Point the program at it with endpoints() (or the GOOGLE_AUTH_URI, GOOGLE_TOKEN_URI and
// GOOGLE_USERINFO_URI settings) and GOOGLE_CLIENT_ID / GOOGLE_CLIENT_SECRET = client_id() /
// client_secret(). Thread-safe.

#include "quillsong/common/json.h"
#include "quillsong/infrastructure/auth/google_auth_provider.h"

#include <httplib.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace quillsong::testing {

class FakeOAuthProvider {
  public:
    enum class Consent {
        kGrant,       // redirect with a code and the right state
        kDeny,        // redirect with error=access_denied
        kWrongState,  // redirect with a code and a forged state
    };

    FakeOAuthProvider();
    ~FakeOAuthProvider();
    FakeOAuthProvider(const FakeOAuthProvider&) = delete;
    FakeOAuthProvider& operator=(const FakeOAuthProvider&) = delete;

    std::string base_url() const;
    GoogleOAuthEndpoints endpoints() const;
    std::string client_id() const { return "quillsong-test.apps.example"; }
    std::string client_secret() const { return "test-client-secret"; }

    void set_consent(Consent consent);
    // Whether the token answer carries an ID token (default true).
    void set_send_id_token(bool send);
    // The token endpoint answers with this status and an error body instead (0: normal).
    void set_token_status(int status);
    void set_profile(Json profile);

    // What happened so far.
    std::map<std::string, std::string> last_authorization_params() const;
    int token_requests() const;
    std::string last_id_token() const;      // the ID token issued last
    std::string last_access_token() const;  // the access token issued last

  private:
    void authorize(const httplib::Request& request, httplib::Response& response);
    void token(const httplib::Request& request, httplib::Response& response);
    void userinfo(const httplib::Request& request, httplib::Response& response);

    struct PendingCode {
        std::string challenge;
        std::string redirect_uri;
    };

    mutable std::mutex mutex_;
    Consent consent_ = Consent::kGrant;
    bool send_id_token_ = true;
    int token_status_ = 0;
    Json profile_;
    std::uint64_t counter_ = 0;
    std::map<std::string, PendingCode> codes_;
    std::set<std::string> access_tokens_;
    std::map<std::string, std::string> last_params_;
    int token_requests_ = 0;
    std::string last_id_token_;
    std::string last_access_token_;

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace quillsong::testing
