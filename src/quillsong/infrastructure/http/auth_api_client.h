#pragma once

// The account server's HTTP API: sign-in with a Google ID token, the profile check, token
// refresh, sign-out and the session heartbeat. Every call returns the HTTP status and the reply
// object; network trouble never raises:
//
//   - no connection (unreachable, refused, unknown name, TLS failure, time-out while connecting,
//     connection broken): status 0, {"detail": "Cannot reach authentication server."}
//   - connected, but no answer within the time-out: status 0,
//     {"detail": "Authentication server timed out."}
//   - a reply body that is not a JSON object: the status as sent,
//     {"detail": "Invalid server response."}
//
// Both status-0 cases are logged at error level with the address. The base address must be
// "https://", or plain "http://" to this machine (127.0.0.1, localhost): any other address throws
// InvalidArgumentError at the first request, as an unusable address does. Requests go to the base
// address (trailing slashes removed) + the path, with the time-out covering the whole request; POST
// bodies are JSON objects ("Content-Type: application/json"); signed-in calls carry "Authorization:
// Bearer <access token>". Token values are never logged.
//
// Requests go through the HTTP layer (http_client.h); a client keeps its connection to the server
// open between calls (the heartbeat reuses it while the server keeps it alive). Copies share it.
//
// Threads: calls may run on any thread at once.

#include "quillsong/common/json.h"

#include <memory>
#include <string>
#include <string_view>

namespace quillsong {

namespace http {
class HttpClient;
}

// (status, reply object). Status 0 means the server could not be reached or did not answer.
struct AuthApiReply {
    int status = 0;
    Json body = Json::object();
};

class AuthApiClient {
  public:
    static constexpr int kDefaultTimeoutSeconds = 10;

    static constexpr const char* SIGN_IN_PATH = "/api/auth/google/";
    static constexpr const char* ME_PATH = "/api/auth/me/";
    static constexpr const char* REFRESH_PATH = "/api/auth/refresh/";
    static constexpr const char* LOGOUT_PATH = "/api/auth/logout/";
    static constexpr const char* HEARTBEAT_PATH = "/api/auth/heartbeat/";

    static constexpr const char* kCannotReachDetail = "Cannot reach authentication server.";
    static constexpr const char* kTimedOutDetail = "Authentication server timed out.";
    static constexpr const char* kInvalidResponseDetail = "Invalid server response.";

    // The user messages by category ("_ERROR_MESSAGES").
    static constexpr const char* kTimeoutMessage =
        "Server is taking too long to respond. Please try again later.";
    static constexpr const char* kConnectionErrorMessage =
        "Server temporarily unavailable. Please check your internet connection and try again.";
    static constexpr const char* kUnauthorizedMessage = "Session expired. Please sign in again.";
    static constexpr const char* kServerErrorMessage =
        "Authentication server encountered an error. Please try again later.";

    // A time-out below one second is raised to one second (0 would mean "wait forever").
    explicit AuthApiClient(std::string base_url, int timeout_seconds = kDefaultTimeoutSeconds);

    const std::string& base_url() const { return base_url_; }
    int timeout_seconds() const { return timeout_seconds_; }

    // POST "/api/auth/google/" {"id_token": ...}
    AuthApiReply sign_in_with_google(const std::string& id_token) const;
    // GET "/api/auth/me/" with the bearer token.
    AuthApiReply get_me(const std::string& access_token) const;
    // POST "/api/auth/refresh/" {"refresh_token": ...}
    AuthApiReply refresh(const std::string& refresh_token) const;
    // POST "/api/auth/logout/" {"refresh_token": ...}
    AuthApiReply logout(const std::string& refresh_token) const;
    // POST "/api/auth/heartbeat/" with the bearer token and `payload` ({"machine_hash",
    // "app_version"}).
    AuthApiReply heartbeat(const std::string& access_token, const Json& payload) const;

    // The message for the user of a failed request:
    //   status 0      -> the "timeout" message when "detail" contains "timed out" (any case),
    //                    else the "connection_error" message
    //   status 401    -> the "unauthorized" message
    //   status >= 500 -> the "server_error" message
    //   otherwise     -> the reply's "detail", else its "error", else the reply written out as
    //                    JSON text (with the values of token,
    //                    secret and password fields replaced by "***")
    static std::string normalize_error(int status, const Json& body);
    // "timeout", "connection_error", "unauthorized", "server_error" or "unknown", by the same
    // rules.
    static std::string error_category(int status, const Json& body);

  private:
    AuthApiReply send(const char* method, const char* path, const Json* body,
                      const std::string* bearer) const;

    std::string base_url_;
    int timeout_seconds_;
    std::shared_ptr<http::HttpClient> http_;
};

// The text of a reply field as the user should read it: strings as they are, null or missing as
// empty, anything else written out as JSON.
std::string reply_text(const Json& body, const char* key);

// `value` written out as compact JSON, with the values of keys that name tokens ("access_token",
// "refresh_token", "id_token", "token", ...) replaced by "***", at any depth.
std::string redacted_json_text(const Json& value);

}  // namespace quillsong
