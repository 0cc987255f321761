#pragma once

// Addresses as the HTTP layer reads them: the one parser, the one rule for where requests may go,
// the form that may appear in logs and messages, and percent-encoding for queries and form bodies.
//
// The rule: "https://" to any host, or plain "http://" only to this machine (127.0.0.1, localhost
// or [::1]). Keys and tokens travel in headers and bodies, so a plain-text connection must never
// leave the machine; the local exception serves fakes and local servers.
//
// Everything here is pure text work: no I/O, no state, callable from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillsong::http {

// The parts of "scheme://[user@]host[:port][/path][?query][#fragment]".
struct Url {
    std::string scheme;     // lower case: "http", "https", ...
    std::string user_info;  // before '@', empty when none
    std::string host;       // lower case; an IPv6 literal keeps its brackets ("[::1]")
    std::string port;       // digits as written, empty when none
    std::string path;       // from the first '/', empty when none
    std::string query;      // after '?', without it
    std::string fragment;   // after '#', without it
    bool has_query = false;
    bool has_fragment = false;

    // "scheme://host[:port]", lower case: what decides whether two addresses share an origin.
    std::string origin() const;
};

// Parses an absolute address. nullopt when there is no "://", the scheme is empty or not made of
// letters, digits, '+', '-', '.', the host is empty, an IPv6 literal is not closed, the port is not
// 1 to 5 digits below 65536, or the text holds spaces or control characters.
std::optional<Url> parse_url(std::string_view text);

// 127.0.0.1, localhost or [::1], in any case.
bool is_loopback_host(std::string_view host);

// The rule above: true for a parsable "https://" address, or a parsable "http://" address whose
// host is a loopback host; false for everything else (other schemes, unparsable text).
bool is_allowed_address(std::string_view url);

// The address without user information, query and fragment, for log lines and messages (signed
// addresses carry their credentials there). Text without "://" is cut the same way.
std::string address_for_log(std::string_view url);

// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string percent_encode(std::string_view text);
// "a=1&b=2" with both sides percent-encoded, for query strings and form bodies.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace quillsong::http
