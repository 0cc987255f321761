/*
 * Splits absolute addresses into parts, decides which of them a request may go to, shortens them
 * for logs and percent-encodes text for queries and form bodies. parse_url is the strict reader,
 * and is_allowed_address works on its result, so text that does not parse is refused.
 * address_for_log makes its own cuts instead and therefore also returns something for text the
 * parser rejects.
 */
#include "quillsong/infrastructure/http/url.h"

#include <algorithm>

namespace quillsong::http {

namespace {

// Spelled out for ASCII so the result does not depend on the C locale; bytes above 0x7F pass
// unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string to_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '+' ||
           c == '-' || c == '.';
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string Url::origin() const {
    return scheme + "://" + host + (port.empty() ? std::string() : ":" + port);
}

std::optional<Url> parse_url(std::string_view text) {
    // Refusing these bytes up front keeps line breaks out of every part, which are copied verbatim
    // below. The cast matters: where char is signed, UTF-8 bytes are negative and would count as
    // control characters.
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; })) {
        return std::nullopt;
    }
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0 ||
        !std::all_of(text.begin(), text.begin() + static_cast<long>(scheme_end), is_scheme_char)) {
        return std::nullopt;
    }
    Url url;
    url.scheme = to_lower(text.substr(0, scheme_end));
    std::string_view rest = text.substr(scheme_end + 3);

    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        url.has_fragment = true;
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        url.has_query = true;
        rest = rest.substr(0, question);
    }
    // Query and fragment are gone by now, so a '/' inside them cannot end the authority. Without
    // any '/' the authority is all of rest and the path stays empty.
    std::string_view authority = rest.substr(0, rest.find('/'));
    if (authority.size() < rest.size()) {
        url.path = std::string(rest.substr(authority.size()));
    }
    // The last '@' ends the user information: "a@b@host" gives user_info "a@b" and host "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        url.user_info = std::string(authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }

    std::string_view port;
    // An IPv6 literal contains colons, so its host ends at ']' and not at the first ':'.
    // "[::1]:8080" gives host "[::1]" and port "8080".
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        url.host = to_lower(authority.substr(0, close + 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::nullopt;
            }
            port = after.substr(1);
        }
    } else {
        // A second colon lands in the port and fails the digit check below: "a:1:2" yields the
        // port "1:2".
        const auto colon = authority.find(':');
        url.host = to_lower(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
        }
    }
    if (url.host.empty() || url.host == "[]") {
        return std::nullopt;
    }
    if (!port.empty()) {
        // The length and digit tests come first, so std::stol sees at most 99999 and cannot throw.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit) ||
            std::stol(std::string(port)) > 65535) {
            return std::nullopt;
        }
        url.port = std::string(port);
    } else if (authority.size() > url.host.size()) {
        return std::nullopt;  // "host:" with nothing after the colon
    }
    return url;
}

bool is_loopback_host(std::string_view host) {
    const std::string name = to_lower(host);
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

bool is_allowed_address(std::string_view url) {
    const std::optional<Url> parsed = parse_url(url);
    if (!parsed) {
        return false;
    }
    return parsed->scheme == "https" ||
           (parsed->scheme == "http" && is_loopback_host(parsed->host));
}

std::string address_for_log(std::string_view url) {
    std::string_view rest = url;
    std::string scheme;
    if (const auto pos = rest.find("://"); pos != std::string_view::npos) {
        scheme = std::string(rest.substr(0, pos + 3));
        rest.remove_prefix(pos + 3);
    }
    if (const auto end = rest.find_first_of("?#"); end != std::string_view::npos) {
        rest = rest.substr(0, end);
    }
    const std::string_view authority = rest.substr(0, rest.find('/'));
    // The authority starts where rest starts, so an offset found in one is valid in the other, and
    // the path stays in place.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        rest.remove_prefix(at + 1);
    }
    return scheme + std::string(rest);
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        // Unsigned, because a negative char would give an index outside kHex. Byte 0xE9 becomes
        // "%E9".
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [key, value] : fields) {
        // Works even when the first key and value are both empty, since the '=' already makes out
        // non-empty.
        if (!out.empty()) {
            out.push_back('&');
        }
        out += percent_encode(key) + "=" + percent_encode(value);
    }
    return out;
}

}  // namespace quillsong::http
