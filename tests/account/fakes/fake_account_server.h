#pragma once

// A loopback stand-in for the account server, for the sign-in tests and for driving the desktop's
// sign-in window by hand or in tests. It behaves like a small real server: it issues access and
// refresh tokens for a Google ID token, answers the profile check, refreshes, signs out and
// answers heartbeats, and it can be told to misbehave:
//
//   - expire_access_tokens(), revoke_refresh_tokens(): tokens stop being accepted (401)
//   - refuse_sign_in(403, {"detail": "inactive"}): sign-in refused
//   - revoke_sessions(): the next heartbeat answers SESSION_REVOKED
//   - require_update({...}): heartbeats answer UPDATE_REQUIRED with these fields
//   - script(path, reply): one-shot canned replies (any status, any body text, an answer delay
//     for read time-outs), consumed in order before the normal behaviour
//
// Every request is recorded (method, path, Authorization header, JSON body). Point the program at
// it with AUTH_API_BASE_URL=base_url(). Thread-safe; the server runs on its own threads.

#include "quillsong/common/json.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quillsong::testing {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string authorization;  // the whole header value, "" when absent
    Json body;                  // the parsed JSON body (null when none or not JSON)
};

class FakeAccountServer {
  public:
    struct Reply {
        int status = 200;
        std::string body;                    // sent as is (need not be JSON)
        std::chrono::milliseconds delay{0};  // wait this long before answering
    };

    struct Session {
        std::string access_token;
        std::string refresh_token;
    };

    FakeAccountServer();
    ~FakeAccountServer();
    FakeAccountServer(const FakeAccountServer&) = delete;
    FakeAccountServer& operator=(const FakeAccountServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string base_url() const;
    // An address on which nothing listens (a port that was just freed): connections are refused.
    static std::string refused_base_url();

    // The customer returned by sign-in, the profile check and refresh.
    void set_customer(Json customer);
    Json customer() const;
    // Answer sign-ins with this status and body instead of issuing tokens; nullopt accepts again.
    void refuse_sign_in(std::optional<std::pair<int, Json>> refusal);
    // Whether refresh replies carry a new refresh token (default true).
    void set_rotate_refresh_tokens(bool rotate);
    // Whether sign-in and refresh replies carry "customer" (default true).
    void set_send_customer(bool send);

    // Issues a fresh pair of valid tokens as a sign-in would (without a request).
    Session issue_session();
    void expire_access_tokens();
    void revoke_refresh_tokens();
    // Heartbeats of current sessions answer SESSION_REVOKED once each, and their tokens die.
    void revoke_sessions();
    // Heartbeats answer UPDATE_REQUIRED with {"ok": false, "code": "UPDATE_REQUIRED", "detail":
    // ...} plus these fields; nullopt turns it off.
    void require_update(std::optional<Json> fields);

    // One-shot replies for a path ("/api/auth/me/"), used in the order given.
    void script(const std::string& path, Reply reply);
    // Lets delayed answers go at once (the destructor does this too).
    void release();

    std::vector<RecordedRequest> requests() const;
    // "GET /api/auth/me/", ... in order.
    std::vector<std::string> calls() const;
    void clear_requests();

    bool is_valid_access_token(const std::string& token) const;
    bool is_valid_refresh_token(const std::string& token) const;

  private:
    void handle(const httplib::Request& request, httplib::Response& response);
    Reply answer(const RecordedRequest& request);
    std::string new_token(const char* prefix);
    Json session_reply(const Session& session, bool with_refresh);

    mutable std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::uint64_t counter_ = 0;
    std::string salt_;
    Json customer_;
    std::optional<std::pair<int, Json>> sign_in_refusal_;
    bool rotate_refresh_ = true;
    bool send_customer_ = true;
    std::set<std::string> access_tokens_;
    std::set<std::string> refresh_tokens_;
    std::set<std::string> revoked_access_tokens_;
    std::optional<Json> update_fields_;
    std::map<std::string, std::deque<Reply>> scripted_;
    std::vector<RecordedRequest> requests_;

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace quillsong::testing
