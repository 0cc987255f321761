#pragma once

// One small HTTP(S) request over libcurl for the sign-in code (account server, Google's token
// and user-information endpoints): the answer's status and body, or how the transport failed.
//
// Only "https" addresses are used, and plain "http" to the local machine (fakes, a local server);
// redirects are not followed (a bearer token must
// never travel to another address); TLS certificates are always verified. The time-out covers the
// whole request, connecting included. A body above the size limit is cut off and flagged.
//
// Nothing here logs; callers log addresses (address_for_log) and statuses, never headers or
// bodies, which carry tokens.
//
// Threads: perform() may run on any thread at once; it keeps no state between calls.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillsong::http {

struct HttpRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;                  // sent with POST
    std::chrono::milliseconds timeout{std::chrono::seconds(10)};
    std::size_t max_body_bytes = 4 * 1024 * 1024;
};

enum class HttpOutcome {
    kAnswered,       // an HTTP answer arrived (any status)
    kCannotConnect,  // no connection: unreachable, refused, name unknown, TLS failure, or the
                     // time-out struck before the connection stood; also a connection that broke
    kTimedOut,       // connected, but the answer did not arrive within the time-out
};

struct HttpExchange {
    HttpOutcome outcome = HttpOutcome::kCannotConnect;
    long status = 0;
    std::string body;
    bool body_too_large = false;
    std::string transport_error;  // libcurl's text for a failed transport (no secrets in it)
};

// Runs the request. Never throws for network trouble (see HttpOutcome). Throws
// InvalidArgumentError for an address that must not be used: plain "http://" to any host but
// 127.0.0.1, localhost or [::1] (tokens would travel in the clear), another scheme, or one libcurl
// cannot parse; the message names the address without user information or query.
HttpExchange perform(const HttpRequest& request);

// "https://" anything, or "http://" to 127.0.0.1, localhost or [::1].
bool is_allowed_address(std::string_view url);

// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string percent_encode(std::string_view text);
// "a=1&b=2" with both sides percent-encoded, for query strings and form bodies.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// The address without user information, query and fragment, for log lines and messages.
std::string address_for_log(std::string_view url);

}  // namespace quillsong::http
