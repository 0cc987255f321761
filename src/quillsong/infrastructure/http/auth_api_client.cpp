/*
 * Sends the account server's requests and turns each outcome into a status and a JSON object. The
 * public calls choose method, path, body and bearer token, and all meet in send(), which replaces
 * a missing or unreadable reply with a "detail" text of its own. normalize_error() turns such a
 * pair into a message for the user by way of error_category(). That function recognises a time-out
 * by the wording send() wrote, so the two must change together.
 */
#include "quillsong/infrastructure/http/auth_api_client.h"

#include "quillsong/common/logging.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/http/http_client.h"
#include "quillsong/infrastructure/http/url.h"

#include <algorithm>
#include <chrono>

namespace quillsong {

namespace {

const Logger kLog("quillsong.auth");

// A reply above this is not one of the server's small JSON objects.
constexpr std::size_t kMaxReplyBytes = 4u * 1024u * 1024u;

// The paths begin with '/', so a base of "host//" has to become "host" to give "host/api/auth/me/"
// without doubled slashes.
std::string trim_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

// Matches by substring and ignores case, so it hides too much sooner than too little:
// "Access_Token" matches, and so does "token_type".
bool is_token_key(const std::string& key) {
    const std::string lower = utf8::to_lower(key);
    return lower.find("token") != std::string::npos || lower.find("secret") != std::string::npos ||
           lower.find("password") != std::string::npos;
}

Json redact(const Json& value) {
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [key, item] : value.items()) {
            // A matching key hides its whole value, even a nested object. Null stays null, so the
            // text still shows that a token was absent. Strings under other keys are copied
            // unchanged, since the test looks at keys and not at contents.
            out[key] = is_token_key(key) && !item.is_null() ? Json("***") : redact(item);
        }
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& item : value) {
            out.push_back(redact(item));
        }
        return out;
    }
    return value;
}

}  // namespace

std::string reply_text(const Json& body, const char* key) {
    if (!body.is_object() || !body.contains(key)) {
        return {};
    }
    const Json& value = body.at(key);
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_null()) {
        return {};
    }
    return redacted_json_text(value);
}

std::string redacted_json_text(const Json& value) {
    // Invalid UTF-8 is written as the replacement character; the default handler would throw while
    // an error message is being built.
    return redact(value).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Blanks are trimmed before slashes, because a trailing space would otherwise hide the slash in
// "host/ ".
AuthApiClient::AuthApiClient(std::string base_url, int timeout_seconds)
    : base_url_(trim_trailing_slashes(utf8::trim(base_url))),
      timeout_seconds_(std::max(1, timeout_seconds)),
      http_(std::make_shared<http::HttpClient>()) {}

AuthApiReply AuthApiClient::sign_in_with_google(const std::string& id_token) const {
    const Json body = {{"id_token", id_token}};
    return send("POST", SIGN_IN_PATH, &body, nullptr);
}

AuthApiReply AuthApiClient::get_me(const std::string& access_token) const {
    return send("GET", ME_PATH, nullptr, &access_token);
}

// The refresh token travels in the body with no bearer header, so the call does not depend on a
// valid access token.
AuthApiReply AuthApiClient::refresh(const std::string& refresh_token) const {
    const Json body = {{"refresh_token", refresh_token}};
    return send("POST", REFRESH_PATH, &body, nullptr);
}

AuthApiReply AuthApiClient::logout(const std::string& refresh_token) const {
    const Json body = {{"refresh_token", refresh_token}};
    return send("POST", LOGOUT_PATH, &body, nullptr);
}

AuthApiReply AuthApiClient::heartbeat(const std::string& access_token, const Json& payload) const {
    return send("POST", HEARTBEAT_PATH, &payload, &access_token);
}

// A null body or bearer leaves out the matching headers. There is no try block, so an exception
// from the HTTP layer, as for an unusable base address, reaches the caller.
AuthApiReply AuthApiClient::send(const char* method, const char* path, const Json* body,
                                 const std::string* bearer) const {
    http::HttpRequest request;
    request.method = method;
    request.url = base_url_ + path;
    request.connect_timeout = std::chrono::seconds(timeout_seconds_);
    request.timeout = std::chrono::seconds(timeout_seconds_);
    request.max_body_bytes = kMaxReplyBytes;
    request.headers.emplace_back("Accept: application/json");
    if (bearer != nullptr) {
        request.headers.push_back("Authorization: Bearer " + *bearer);
    }
    if (body != nullptr) {
        request.headers.emplace_back("Content-Type: application/json");
        request.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
    }

    const http::HttpResult result = http_->perform(request);
    const std::string address = http::address_for_log(request.url);
    AuthApiReply reply;
    // Both early returns leave the status at 0, which error_category() takes as "no answer".
    if (result.failure == http::HttpFailure::kTimedOut ||
        result.failure == http::HttpFailure::kStalled) {
        kLog.error("%s %s: the authentication server timed out after %d s", method, address.c_str(),
                   timeout_seconds_);
        reply.body = {{"detail", kTimedOutDetail}};
        return reply;
    }
    // An oversized reply is not a connection failure: it goes on with its real status and is
    // rejected below as an invalid response.
    if (!result.answered() && result.failure != http::HttpFailure::kTooLarge) {
        kLog.error("%s %s: cannot reach the authentication server (%s)", method, address.c_str(),
                   result.detail.c_str());
        reply.body = {{"detail", kCannotReachDetail}};
        return reply;
    }

    reply.status = static_cast<int>(result.response.status);
    Json parsed = Json::parse(result.response.body, nullptr, /*allow_exceptions=*/false);
    // At this point an unanswered result can only be the oversized one, so it is refused even if
    // the part received happens to parse.
    if (!result.answered() || parsed.is_discarded() || !parsed.is_object()) {
        kLog.warning("%s %s: status %d with a reply that is not a JSON object", method,
                     address.c_str(), reply.status);
        reply.body = {{"detail", kInvalidResponseDetail}};
        return reply;
    }
    reply.body = std::move(parsed);
    kLog.debug("%s %s: status %d", method, address.c_str(), reply.status);
    return reply;
}

std::string AuthApiClient::error_category(int status, const Json& body) {
    if (status == 0) {
        const std::string detail = utf8::to_lower(reply_text(body, "detail"));
        // "Authentication server timed out." gives "timeout"; "Cannot reach authentication
        // server." gives "connection_error", as does a body without a detail.
        return detail.find("timed out") != std::string::npos ? "timeout" : "connection_error";
    }
    if (status == 401) {
        return "unauthorized";
    }
    if (status >= 500) {
        return "server_error";
    }
    return "unknown";
}

std::string AuthApiClient::normalize_error(int status, const Json& body) {
    const std::string category = error_category(status, body);
    if (category == "timeout") {
        return kTimeoutMessage;
    }
    if (category == "connection_error") {
        return kConnectionErrorMessage;
    }
    if (category == "unauthorized") {
        return kUnauthorizedMessage;
    }
    if (category == "server_error") {
        return kServerErrorMessage;
    }
    // Reached for statuses such as 400 or 404. An empty field counts as missing: {"detail": "",
    // "error": "bad_request"} gives "bad_request". A 404 with an HTML page shows "Invalid server
    // response.", the detail send() put in its place.
    if (std::string detail = reply_text(body, "detail"); !detail.empty()) {
        return detail;
    }
    if (std::string error = reply_text(body, "error"); !error.empty()) {
        return error;
    }
    return redacted_json_text(body);
}

}  // namespace quillsong
