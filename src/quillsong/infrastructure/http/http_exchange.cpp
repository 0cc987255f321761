/*
 * Checks an address, runs one blocking libcurl transfer and sorts the result into an answered
 * exchange, a transport failure or an exception. Two callbacks write into a Transfer on perform's
 * stack: one collects the body and stops at the limit, the other notes that the connection stands.
 * When the transfer ends, perform reads both flags to choose the outcome. The address check comes
 * before any libcurl handle is made. The encoding and logging helpers keep no state, and perform
 * uses the log form of an address in its exception messages.
 */
#include "quillsong/infrastructure/http/http_exchange.h"

#include "quillsong/common/errors.h"
#include "quillsong/infrastructure/http/curl_common.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace quillsong::http {

namespace {

// Lives on the stack of perform for the whole transfer; libcurl hands its address back to both
// callbacks as the user pointer.
struct Transfer {
    std::size_t max_body_bytes = 0;
    std::string body;
    bool too_large = false;
    // Set once the connection stands and the request is about to go out.
    bool connected = false;
};

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // Tested before the append, so the body cannot grow past the limit, while a body of exactly
    // the limit passes. With a limit of 10, 8 bytes held and a block of 4, 12 > 10 stops the
    // transfer.
    if (transfer->body.size() + bytes > transfer->max_body_bytes) {
        transfer->too_large = true;
        return 0;  // aborts the transfer
    }
    transfer->body.append(data, bytes);
    return bytes;
}

int prereq_callback(void* user, char*, char*, int, int) {
    static_cast<Transfer*>(user)->connected = true;
    return CURL_PREREQFUNC_OK;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        // Unsigned, so that a byte above 0x7F shifts to an index from 0 to 15: 0xC3 gives "%C3".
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
        // Each field adds at least "=", so the text is empty only before the first field.
        if (!out.empty()) {
            out.push_back('&');
        }
        out += percent_encode(key) + "=" + percent_encode(value);
    }
    return out;
}

std::string address_for_log(std::string_view url) {
    std::string_view rest = url;
    std::string scheme;
    if (const auto pos = rest.find("://"); pos != std::string_view::npos) {
        scheme = std::string(rest.substr(0, pos + 3));
        rest.remove_prefix(pos + 3);
    }
    // The query goes first, so an '@' inside it cannot be taken for the end of user information.
    if (const auto end = rest.find_first_of("?#"); end != std::string_view::npos) {
        rest = rest.substr(0, end);
    }
    const std::string_view authority = rest.substr(0, rest.find('/'));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        rest.remove_prefix(at + 1);
    }
    return scheme + std::string(rest);
}

bool is_allowed_address(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        return false;
    }
    std::string scheme(url.substr(0, scheme_end));
    for (char& c : scheme) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (scheme == "https") {
        return true;
    }
    if (scheme != "http") {
        return false;
    }
    // The host: after any user information, up to the port, path, query or fragment.
    std::string_view rest = url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        rest.remove_prefix(at + 1);
    }
    std::string host;
    // An IPv6 host holds colons itself, so it ends at the bracket: "[::1]:8080" gives "[::1]".
    // Without a closing bracket, npos + 1 wraps to 0 and the empty host is refused.
    if (!rest.empty() && rest.front() == '[') {
        host = std::string(rest.substr(0, rest.find(']') + 1));
    } else {
        host = std::string(rest.substr(0, rest.find(':')));
    }
    for (char& c : host) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

HttpExchange perform(const HttpRequest& request) {
    if (!is_allowed_address(request.url)) {
        throw InvalidArgumentError(
            "Invalid address (https:// is required; plain http:// only "
            "for 127.0.0.1 and localhost): " +
            address_for_log(request.url));
    }
    ensure_curl_initialised();
    CurlHandle curl(curl_easy_init());
    if (!curl) {
        throw RuntimeError("Cannot start an HTTP request");
    }
    Transfer transfer;
    transfer.max_body_bytes = request.max_body_bytes;

    SlistHandle headers;
    for (const std::string& header : request.headers) {
        curl_slist* appended = curl_slist_append(headers.get(), header.c_str());
        if (appended == nullptr) {
            throw RuntimeError("Cannot start an HTTP request");
        }
        // Appending to a non-empty list returns the same head, so the handle must let go of it
        // first; a plain reset would free the list it is about to hold.
        headers.release();
        headers.reset(appended);
    }
    // libcurl would otherwise add "Expect: 100-continue" to larger bodies and wait for it.
    curl_slist* appended = curl_slist_append(headers.get(), "Expect:");
    if (appended == nullptr) {
        throw RuntimeError("Cannot start an HTTP request");
    }
    headers.release();
    headers.reset(appended);

    // At least one millisecond: libcurl reads 0 as "no time-out at all".
    const long timeout_ms = std::max<long>(1, static_cast<long>(request.timeout.count()));
    char error_buffer[CURL_ERROR_SIZE] = {0};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    set_safe_transfer_options(h);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Quillsong");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, prereq_callback);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
    // Any other method text is sent as GET, and the body is then ignored.
    if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        // libcurl keeps this pointer instead of copying the body, so the request must outlive the
        // transfer. The size set above lets the body hold zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode code = curl_easy_perform(h);

    HttpExchange exchange;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &exchange.status);
    // Stopping at the size limit shows up as a write error, yet the server did answer: the status
    // is kept and the partial body dropped.
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.too_large)) {
        exchange.outcome = HttpOutcome::kAnswered;
        exchange.body_too_large = transfer.too_large;
        exchange.body = transfer.too_large ? std::string() : std::move(transfer.body);
        return exchange;
    }
    if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
        throw InvalidArgumentError("Invalid address: " + address_for_log(request.url));
    }
    // A transfer can fail after its status line was read; a caller must not take that status for a
    // complete answer.
    exchange.status = 0;
    exchange.transport_error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    // A time-out counts as kTimedOut only if prereq_callback ran; one that strikes during name
    // lookup or the TLS handshake is reported as kCannotConnect.
    exchange.outcome = code == CURLE_OPERATION_TIMEDOUT && transfer.connected
                           ? HttpOutcome::kTimedOut
                           : HttpOutcome::kCannotConnect;
    return exchange;
}

}  // namespace quillsong::http
