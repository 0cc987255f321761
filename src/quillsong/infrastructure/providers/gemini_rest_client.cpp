/*
 * Builds Gemini API requests as JSON, sends them through libcurl with retries and maps the answers
 * to plain structs. A client method checks its input, fills an HttpRequest and calls perform,
 * which repeats GeminiTransport::perform_once until a 2xx answer, a final error or a cancellation.
 * Transport failures become GeminiAnswerError or RuntimeError there, and error statuses pass
 * through parse_error_answer, which removes the key from the text, and api_error. The parse
 * functions then read the body of a good answer. An upload needs two requests in order, because
 * the second goes to the address returned by the first.
 */
#include "quillsong/infrastructure/providers/gemini_rest_client.h"

#include "quillsong/common/json.h"
#include "quillsong/common/logging.h"
#include "quillsong/infrastructure/http/curl_common.h"
#include "quillsong/infrastructure/providers/base64.h"
#include "quillsong/presets/models.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <thread>

namespace quillsong {

namespace {

using nlohmann::json;

const Logger kLog("quillsong.gemini");

// A generous cap on one answer (a long speech chunk is a few MB of Base64).
constexpr std::size_t kMaxAnswerBytes = 512u * 1024u * 1024u;
// How often a running transfer or a retry wait asks the cancellation probe.
constexpr int kProbeIntervalMs = 100;

// Works on ASCII letters alone and ignores the locale, so the bytes of UTF-8 characters pass
// unchanged.
std::string to_lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Text made up of whitespace alone gives an empty string, so callers can test for "nothing there"
// with empty().
std::string trim_ascii(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// ---- Addresses ----

struct Origin {
    std::string scheme;  // "http" or "https"
    std::string host;    // lower case, without port
    std::string origin;  // scheme://host[:port]
};

// Parses scheme://host[:port][/path]; nullopt for anything else (user info, query, spaces).
std::optional<Origin> parse_origin(const std::string& url) {
    const auto sep = url.find("://");
    if (sep == std::string::npos) {
        return std::nullopt;
    }
    Origin o;
    o.scheme = to_lower_ascii(url.substr(0, sep));
    if (o.scheme != "http" && o.scheme != "https") {
        return std::nullopt;
    }
    const auto rest_start = sep + 3;
    auto authority_end = url.find('/', rest_start);
    if (authority_end == std::string::npos) {
        authority_end = url.size();
    }
    const std::string authority = url.substr(rest_start, authority_end - rest_start);
    // Text before an '@' is user information, so accepting it would make the host read below
    // differ from the one contacted.
    if (authority.empty() || authority.find_first_of("@ \t\r\n") != std::string::npos) {
        return std::nullopt;
    }
    // The colons of an IPv6 address are not port separators, so the host runs to the bracket:
    // "[::1]:8080" gives the host "[::1]".
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        o.host = to_lower_ascii(authority.substr(0, close + 1));
    } else {
        o.host = to_lower_ascii(authority.substr(0, authority.find(':')));
    }
    o.origin = o.scheme + "://" + to_lower_ascii(authority);
    return o;
}

bool is_loopback_host(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// True when the key may be sent to this address: https anywhere, plain http only on loopback.
bool is_safe_address(const Origin& origin) {
    return origin.scheme == "https" || is_loopback_host(origin.host);
}

std::string normalise_base_url(std::string url) {
    url = trim_ascii(url);
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    const auto origin = parse_origin(url);
    // parse_origin does not look into the path, so a query, fragment or blank there has to be
    // caught here; anything appended after a '?' would land in the query.
    if (!origin || url.find_first_of("?# \t") != std::string::npos) {
        throw InvalidArgumentError("GEMINI_API_BASE_URL is not a usable address: " + url);
    }
    if (!is_safe_address(*origin)) {
        throw InvalidArgumentError(
            "GEMINI_API_BASE_URL must be an https:// address (plain http:// is allowed only for "
            "127.0.0.1 or localhost): " +
            url);
    }
    return url;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

// The model id as it goes into the path; refuses anything that could change the path.
std::string model_path_id(const std::string& model) {
    std::string id = trim_ascii(model);
    if (id.rfind("models/", 0) == 0) {
        id = id.substr(7);
    }
    // "." and ".." consist of allowed characters but would move within the path, hence their own
    // test. A slash, '?' or '%' fails is_name_char, so "models/abc" gives "abc" while "a/b"
    // throws.
    if (id.empty() || id == "." || id == ".." || !std::all_of(id.begin(), id.end(), is_name_char)) {
        throw InvalidArgumentError("Invalid Gemini model name: \"" + model + "\"");
    }
    return id;
}

// "files/<id>" for a file name given with or without its prefix.
std::string file_resource_name(const std::string& name) {
    std::string id = trim_ascii(name);
    if (id.rfind("files/", 0) == 0) {
        id = id.substr(6);
    }
    // The same rule as for model ids: what follows the prefix must be a single path segment.
    if (id.empty() || id == "." || id == ".." || !std::all_of(id.begin(), id.end(), is_name_char)) {
        throw InvalidArgumentError("Invalid Gemini file name: \"" + name + "\"");
    }
    return "files/" + id;
}

// ---- One HTTP exchange ----

struct CurlMultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
// unique_ptr calls its deleter for non-null pointers only, so a failed fopen does not reach
// fclose.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Describes a request apart from its attempts: perform passes the same object to each attempt, so
// sending must not use anything up.
struct HttpRequest {
    std::string method = "GET";  // GET, POST, DELETE
    std::string url;
    std::vector<std::string> headers;
    std::string body;
    std::optional<std::filesystem::path> body_file;  // streamed instead of `body`
    long long body_file_size = 0;
    bool send_key = true;
    bool is_upload = false;  // stall limit instead of a whole-request limit
};

struct HttpAnswer {
    long status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

// A transport failure (no HTTP answer): whether it is worth another attempt, and the text.
struct TransportFailure {
    bool retryable = false;
    std::string message;
    bool answer_fault = false;  // the answer came broken or not at all (GeminiAnswerError)
};

// Links the libcurl callbacks to the answer that perform_once holds on its stack.
struct TransferState {
    HttpAnswer* answer = nullptr;
    bool too_large = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<TransferState*>(user);
    const size_t bytes = size * count;
    // Tested before the append, so the stored body stays within the cap. The flag lets
    // describe_failure tell this stop from other write errors.
    if (state->answer->body.size() + bytes > kMaxAnswerBytes) {
        state->too_large = true;
        return 0;  // aborts the transfer
    }
    state->answer->body.append(data, bytes);
    return bytes;
}

// libcurl calls this with one complete header line at a time. "Retry-After: 5" is stored as
// "retry-after" with the value "5"; for a repeated name the last value wins, and the blank line
// that ends the headers has no colon and is skipped.
size_t write_header(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<TransferState*>(user);
    const size_t bytes = size * count;
    const std::string line(data, bytes);
    if (line.rfind("HTTP/", 0) == 0) {
        state->answer->headers.clear();  // a new status line (after 100 Continue, say)
        return bytes;
    }
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        state->answer->headers[to_lower_ascii(trim_ascii(line.substr(0, colon)))] =
            trim_ascii(line.substr(colon + 1));
    }
    return bytes;
}

size_t read_file_body(char* buffer, size_t size, size_t count, void* user) {
    auto* file = static_cast<std::FILE*>(user);
    const size_t read = std::fread(buffer, 1, size * count, file);
    // fread returns 0 both at the end of the file and on an error. Only the error may abort, since
    // 0 tells libcurl that the body is complete.
    if (read == 0 && std::ferror(file)) {
        return CURL_READFUNC_ABORT;
    }
    return read;
}

class GeminiTransport {
  public:
    // Keeps references, not copies, so the key, address and options must outlive the transport.
    // The client methods pass their own members and use the transport within one call.
    GeminiTransport(const std::string& api_key, const std::string& base_url,
                    const GeminiClientOptions& options)
        : api_key_(api_key), base_url_(base_url), options_(options) {}

    // One attempt. Returns the HTTP answer (any status) or throws TransportFailure,
    // CancelledError or RuntimeError.
    HttpAnswer perform_once(const HttpRequest& request, const CancelProbe& cancelled) const {
        http::ensure_curl_initialised();
        http::CurlHandle easy(curl_easy_init());
        std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
        if (!easy || !multi) {
            throw RuntimeError("Could not start an HTTP request to the Gemini API.");
        }
        CURL* h = easy.get();
        HttpAnswer answer;
        // The callbacks append to answer through this pointer, so both objects must stay in place
        // until the transfer is over.
        TransferState state{&answer};
        char error_buffer[CURL_ERROR_SIZE] = {0};

        curl_slist* raw_headers = nullptr;
        auto add_header = [&raw_headers](const std::string& header) {
            // Appending returns the list head, or null on failure while the old list still stands;
            // the result is therefore checked before it replaces raw_headers.
            curl_slist* next = curl_slist_append(raw_headers, header.c_str());
            if (next == nullptr) {
                throw RuntimeError("Could not start an HTTP request to the Gemini API.");
            }
            raw_headers = next;
        };
        http::SlistHandle header_guard;
        if (request.send_key) {
            add_header("x-goog-api-key: " + api_key_);
        }
        for (const auto& header : request.headers) {
            add_header(header);
        }
        add_header("Expect:");  // no 100-continue round trip before bodies
        // libcurl does not copy the list, so the guard keeps it alive until the attempt ends and
        // then frees it.
        header_guard.reset(raw_headers);

        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        http::set_safe_transfer_options(h);
        // A redirect comes back as an ordinary answer with its 3xx status, which perform treats as
        // an error. The key header therefore does not travel on to another address.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, raw_headers);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, write_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
        curl_easy_setopt(h, CURLOPT_USERAGENT, "quillsong");
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options_.connect_timeout_sec * 1000.0));
        // An upload may take any length of time as long as it moves: it is dropped when the speed
        // stays below 1 byte per second for the stall time. That time is in whole seconds and at
        // least 1, because 0 would switch the check off; 0.4 rounds to 0 and is raised to 1.
        if (request.is_upload) {
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(
                h, CURLOPT_LOW_SPEED_TIME,
                std::max(1L, static_cast<long>(std::lround(options_.upload_stall_timeout_sec))));
        } else if (options_.request_timeout_sec > 0) {
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                             static_cast<long>(options_.request_timeout_sec * 1000.0));
        }

        // Opened anew in each attempt, so a retry reads the file from its first byte. Declared
        // before the detach guard below, so the file closes after the transfer has let go of it.
        std::unique_ptr<std::FILE, FileCloser> body_file;
        if (request.method == "POST") {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            if (request.body_file) {
                body_file.reset(std::fopen(request.body_file->c_str(), "rb"));
                if (!body_file) {
                    throw RuntimeError("Cannot read the file to upload: " +
                                       request.body_file->string());
                }
                curl_easy_setopt(h, CURLOPT_READFUNCTION, read_file_body);
                curl_easy_setopt(h, CURLOPT_READDATA, body_file.get());
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(request.body_file_size));
            } else {
                // libcurl keeps this pointer without copying, so the request must live until the
                // transfer ends. The explicit size lets the body hold zero bytes.
                curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                 static_cast<curl_off_t>(request.body.size()));
            }
        } else if (request.method == "DELETE") {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
        }

        // The multi interface lets this thread ask the probe between short waits, so a
        // cancelled request stops within about 0.1 s even while the server says nothing.
        curl_multi_add_handle(multi.get(), h);
        // Declared after the handles and therefore destroyed first: the easy handle leaves the
        // multi handle before either is cleaned up, also when an exception ends the loop.
        struct Detach {
            CURLM* multi;
            CURL* easy;
            ~Detach() { curl_multi_remove_handle(multi, easy); }
        } detach{multi.get(), h};

        // A request (not an upload, which has curl's own stall limit) in which no byte moves
        // either way for the stall time is abandoned: a server that holds a request open without
        // answering would otherwise keep it for the whole-request limit.
        const bool watch_stall = !request.is_upload && options_.stall_timeout_sec > 0;
        // The byte total cannot be negative, so -1 makes the first pass count as movement and
        // start the stall clock.
        curl_off_t moved = -1;
        auto last_move = std::chrono::steady_clock::now();
        int running = 1;
        while (true) {
            // Asked before the first step too, so a request that is already cancelled sends
            // nothing.
            if (is_cancelled(cancelled)) {
                throw CancelledError(kGeminiCancelledMessage);
            }
            // Does what can be done without blocking and returns. An error here concerns the multi
            // handle itself; a failed transfer ends with running at 0 and reports its own code
            // further down.
            const CURLMcode mc = curl_multi_perform(multi.get(), &running);
            if (mc != CURLM_OK) {
                throw RuntimeError(std::string("HTTP transfer to the Gemini API failed: ") +
                                   curl_multi_strerror(mc));
            }
            if (running == 0) {
                break;
            }
            if (watch_stall) {
                curl_off_t down = 0;
                curl_off_t up = 0;
                curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &down);
                curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &up);
                const auto now = std::chrono::steady_clock::now();
                // Bytes in both directions count, so a slow request body also keeps the transfer
                // alive. With a stall time of 30 s and the last byte at 12 s, the request is
                // abandoned at about 42 s.
                if (down + up != moved) {
                    moved = down + up;
                    last_move = now;
                } else if (std::chrono::duration<double>(now - last_move).count() >=
                           options_.stall_timeout_sec) {
                    // Not retryable, since the server may still be working on the request, but
                    // marked as a fault of the answer so that callers receive GeminiAnswerError.
                    throw TransportFailure{
                        false,
                        "The Gemini API sent nothing for " +
                            std::to_string(std::lround(options_.stall_timeout_sec)) +
                            " s; the request was abandoned.",
                        true};
                }
            }
            // Returns early when the socket has something to do, so the interval limits the wait
            // for the probe without slowing the data.
            curl_multi_poll(multi.get(), nullptr, 0, kProbeIntervalMs, nullptr);
        }

        CURLcode result = CURLE_OK;
        int queued = 0;
        // The multi handle holds a single transfer, so the one finished message carries the result
        // for this request.
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
            }
        }
        if (result != CURLE_OK) {
            throw describe_failure(h, result, error_buffer, state, request);
        }
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
        return answer;
    }

  private:
    // Turns a libcurl result into a message and a decision about retrying. The error buffer is
    // preferred because it names details such as the host; the general text for the code stands in
    // when the buffer is empty.
    TransportFailure describe_failure(CURL* h, CURLcode result, const char* error_buffer,
                                      const TransferState& state,
                                      const HttpRequest& request) const {
        const std::string detail = error_buffer[0] != '\0'
                                       ? std::string(error_buffer)
                                       : std::string(curl_easy_strerror(result));
        // Comes before the switch, because the callback's stop would otherwise be reported as a
        // general write error.
        if (state.too_large) {
            return {false, "The Gemini API answer is too large to read."};
        }
        curl_off_t connect_time = 0;
        curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_time);
        switch (result) {
            case CURLE_OPERATION_TIMEDOUT: {
                // A connect time of 0 means that the connection never stood. The request was not
                // sent in that case, so trying again cannot run it twice.
                if (connect_time == 0) {
                    return {true, "Could not connect to the Gemini API at " + base_url_ +
                                      " in time: " + detail};
                }
                // With a connection in place, a time-out during an upload comes from the low-speed
                // limit; for other requests it is the whole-request limit, hence the different
                // texts.
                if (request.is_upload) {
                    return {false, "The upload to the Gemini API stalled: " + detail};
                }
                return {false,
                        "The Gemini API did not answer within " +
                            std::to_string(std::lround(options_.request_timeout_sec)) + " s.",
                        true};
            }
            // Network trouble that may pass, so it is worth another attempt. answer_fault stays
            // false, which makes the final exception a plain RuntimeError.
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_CONNECT:
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR:
            case CURLE_GOT_NOTHING:
                return {true, "Could not reach the Gemini API at " + base_url_ + ": " + detail};
            // The answer had begun and then broke off: retryable, but if the retries run out it
            // surfaces as GeminiAnswerError.
            case CURLE_PARTIAL_FILE:
                return {true,
                        "The connection to the Gemini API broke off before the answer was "
                        "complete: " +
                            detail,
                        true};
            case CURLE_PEER_FAILED_VERIFICATION:
                return {false, "The Gemini API's TLS certificate could not be verified: " + detail};
            case CURLE_READ_ERROR:
            case CURLE_ABORTED_BY_CALLBACK:
                return {false, "Reading the file to upload failed: " + detail};
            default:
                return {false, "The request to the Gemini API failed: " + detail};
        }
    }

    const std::string& api_key_;
    const std::string& base_url_;
    const GeminiClientOptions& options_;
};

// ---- Error answers ----

struct ErrorInfo {
    int code = 0;
    std::string status;
    std::string message;
    std::optional<double> retry_delay_sec;  // RetryInfo.retryDelay
    bool daily_quota = false;
    bool invalid_key = false;
};

// "53s", "0.200s", "1.5s" -> seconds.
std::optional<double> parse_duration(const std::string& text) {
    // The unit is required, so a bare "53" is refused.
    if (text.empty() || text.back() != 's') {
        return std::nullopt;
    }
    char* end = nullptr;
    const std::string number = text.substr(0, text.size() - 1);
    const double value = std::strtod(number.c_str(), &end);
    // The whole text before the unit must be a number: "1.5ms" leaves an "m" behind and is
    // refused, as are "s" alone, negative values and infinity. The caller then falls back to
    // another delay.
    if (end == number.c_str() || *end != '\0' || !std::isfinite(value) || value < 0) {
        return std::nullopt;
    }
    return value;
}

// Prepares server text for messages. The key is replaced before the text is shortened; the other
// way round, a cut through the key would leave its first part unrecognised.
std::string scrub(std::string text, const std::string& api_key) {
    if (!api_key.empty()) {
        for (auto pos = text.find(api_key); pos != std::string::npos;
             pos = text.find(api_key, pos)) {
            text.replace(pos, api_key.size(), "***");
        }
    }
    // Line breaks and other control characters become spaces, so a message stays on one line.
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20) {
            c = ' ';
        }
    }
    if (text.size() > 600) {
        text = text.substr(0, 600) + "...";
    }
    return trim_ascii(text);
}

ErrorInfo parse_error_answer(const HttpAnswer& answer, const std::string& api_key) {
    ErrorInfo info;
    info.code = static_cast<int>(answer.status);
    // Parses without exceptions; a body that is not JSON is no object and ends in the branch that
    // uses the raw text as the message.
    const json doc = json::parse(answer.body, nullptr, false);
    if (doc.is_object() && doc.contains("error") && doc["error"].is_object()) {
        const json& error = doc["error"];
        info.status = error.value("status", "");
        info.message = error.value("message", "");
        if (error.contains("details") && error["details"].is_array()) {
            for (const json& detail : error["details"]) {
                if (!detail.is_object()) {
                    continue;
                }
                const std::string type = detail.value("@type", "");
                // The type is matched by a part of its name because it arrives with a prefix. An
                // unreadable delay leaves the field unset, and perform then looks at the
                // Retry-After header.
                if (type.find("RetryInfo") != std::string::npos && detail.contains("retryDelay") &&
                    detail["retryDelay"].is_string()) {
                    info.retry_delay_sec = parse_duration(detail["retryDelay"].get<std::string>());
                }
                if (type.find("QuotaFailure") != std::string::npos &&
                    detail.contains("violations") && detail["violations"].is_array()) {
                    // One violation of a daily quota among several is enough, since waiting for a
                    // per-minute limit would not lift it.
                    for (const json& violation : detail["violations"]) {
                        if (violation.is_object() &&
                            violation.value("quotaId", "").find("PerDay") != std::string::npos) {
                            info.daily_quota = true;
                        }
                    }
                }
                if (type.find("ErrorInfo") != std::string::npos &&
                    detail.value("reason", "") == "API_KEY_INVALID") {
                    info.invalid_key = true;
                }
            }
        }
    } else {
        // An answer from a proxy, for example, may be HTML or plain text; scrub below shortens it
        // and clears the key before it reaches a message.
        info.message = answer.body;
    }
    // A second sign of a bad key, for answers whose details do not carry the reason.
    if (info.message.find("API key not valid") != std::string::npos) {
        info.invalid_key = true;
    }
    info.message = scrub(info.message, api_key);
    return info;
}

// Retry-After in seconds (the date form is not used by this API and is ignored).
std::optional<double> retry_after_header(const HttpAnswer& answer) {
    // write_header stores names in lower case, so this lookup fits whatever spelling the server
    // used.
    const auto it = answer.headers.find("retry-after");
    if (it == answer.headers.end()) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double value = std::strtod(it->second.c_str(), &end);
    // The whole value must be a number; a date stops strtod early and gives nullopt.
    if (end == it->second.c_str() || *end != '\0' || !std::isfinite(value) || value < 0) {
        return std::nullopt;
    }
    return value;
}

// These statuses can clear up by themselves. For 429 and for a rejected key perform looks further
// before it repeats a request.
bool is_retryable_status(long status) {
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
           status == 504;
}

// What the request was about, for error texts.
struct RequestContext {
    std::string model;      // generateContent
    std::string file_name;  // file store
    bool speech = false;    // a request for audio
    std::string model_setting;
};

// Builds text such as "HTTP 429 RESOURCE_EXHAUSTED: message" and leaves out the parts that are
// empty.
std::string status_text(const ErrorInfo& info) {
    std::string text = "HTTP " + std::to_string(info.code);
    if (!info.status.empty()) {
        text += " " + info.status;
    }
    if (!info.message.empty()) {
        text += ": " + info.message;
    }
    return text;
}

std::string format_seconds(double seconds) {
    char buffer[32];
    // Rounds to whole seconds: 12.6 gives "13".
    std::snprintf(buffer, sizeof buffer, "%.0f", seconds);
    return buffer;
}

// Picks the text by the first case that fits, so the order matters: a rejected key comes before
// its status code, and the daily quota before the general 429. A 404 without a model or file name,
// as in the first upload step, falls through to the last text. The code and status are passed on
// unchanged for callers that test them.
GeminiApiError api_error(const ErrorInfo& info, const RequestContext& context, int attempts) {
    const std::string what = status_text(info);
    std::string message;
    if (info.invalid_key) {
        message =
            "The Gemini API rejected the API key (" + what + "). Please check the key in Settings.";
    } else if (info.code == 429 && info.daily_quota) {
        message = "The daily Gemini API quota of this key is used up (" + what +
                  "). Try again tomorrow or use another API key.";
    } else if (info.code == 429) {
        message = "The Gemini API quota or rate limit of this key is exceeded (" + what + ")";
        // A single attempt is not worth naming, so the count appears only after a retry.
        if (attempts > 1) {
            message += " after " + std::to_string(attempts) + " attempts";
        }
        message += ". Try again later.";
    } else if (info.code == 401 || info.code == 403) {
        message = "The Gemini API refused access (" + what +
                  "). Check that the API key is valid and may use this model.";
    } else if (info.code == 404 && !context.model.empty()) {
        message = context.speech ? presets::models::unavailable_speech_model_message(context.model)
                                 : presets::models::unavailable_text_model_message(
                                       context.model, context.model_setting.empty()
                                                          ? std::string_view("TEXT_MODEL")
                                                          : context.model_setting);
    } else if (info.code == 404 && !context.file_name.empty()) {
        message = "The Gemini file \"" + context.file_name + "\" was not found (" + what + ").";
    } else if (info.code == 400) {
        message = "The Gemini API rejected the request (" + what + ").";
    } else if (info.code >= 500) {
        message = "The Gemini API is unavailable (" + what + ")";
        if (attempts > 1) {
            message += " after " + std::to_string(attempts) + " attempts";
        }
        message += ". Try again later.";
    } else {
        message = "The Gemini API request failed (" + what + ").";
    }
    return GeminiApiError(message, info.code, info.status);
}

// One engine per thread, because a generator shared between threads would need a lock.
thread_local std::mt19937 jitter_engine{std::random_device{}()};

double backoff_delay(const GeminiRetryPolicy& policy, int attempt) {
    // The wait doubles with each attempt up to the cap. With a start of 1 s and a cap of 8 s,
    // attempt 3 gives 4 s and attempt 5 gives 8 s instead of 16.
    const double base =
        std::min(policy.max_backoff_sec, policy.initial_backoff_sec * std::pow(2.0, attempt - 1));
    // The factor shortens the wait to between half and all of it, so 4 s becomes 2 to 4 s. Clients
    // that failed together do not all return at the same moment, and the cap still holds.
    std::uniform_real_distribution<double> jitter(0.5, 1.0);
    return base * jitter(jitter_engine);
}

// Waits in slices so that a cancellation takes effect within about one probe interval. The steady
// clock keeps the wait right when the system time is changed.
void sleep_with_probe(double seconds, const CancelProbe& cancelled) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
    while (true) {
        if (is_cancelled(cancelled)) {
            throw CancelledError(kGeminiCancelledMessage);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) {
            return;
        }
        // The last slice is cut to the time left, so the wait does not overrun by a whole
        // interval.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - now, std::chrono::milliseconds(kProbeIntervalMs)));
    }
}

// Sends the request with the retry policy; returns a 2xx answer or throws.
HttpAnswer perform(const GeminiTransport& transport, const HttpRequest& request,
                   const GeminiClientOptions& options, const std::string& api_key,
                   const RequestContext& context, const CancelProbe& cancelled) {
    const GeminiRetryPolicy& policy = options.retry;
    // A policy of 0 or fewer attempts still sends the request once.
    const int max_attempts = std::max(1, policy.max_attempts);
    double waited = 0.0;
    for (int attempt = 1;; ++attempt) {
        double delay = 0.0;
        std::string reason;
        try {
            // CancelledError and RuntimeError from the attempt are not caught below and end the
            // loop at once; so do the API errors thrown inside this block.
            HttpAnswer answer = transport.perform_once(request, cancelled);
            if (answer.status >= 200 && answer.status < 300) {
                return answer;
            }
            const ErrorInfo info = parse_error_answer(answer, api_key);
            // A rejected key stays rejected, even if it comes with a status that is otherwise
            // repeated.
            if (!is_retryable_status(answer.status) || info.invalid_key) {
                throw api_error(info, context, attempt);
            }
            // A used-up daily quota does not return within any wait this loop would make.
            if (answer.status == 429 && info.daily_quota) {
                throw api_error(info, context, attempt);
            }
            // The delay in the error body takes precedence over the Retry-After header.
            const std::optional<double> server_delay =
                info.retry_delay_sec ? info.retry_delay_sec : retry_after_header(answer);
            // A longer wait than the policy allows is handed to the caller with its length.
            // Retrying earlier than the server asked would only meet the same refusal.
            if (server_delay && *server_delay > policy.max_server_delay_sec) {
                GeminiApiError base = api_error(info, context, attempt);
                throw GeminiApiError(std::string(base.what()) + " The API asks to wait " +
                                         format_seconds(*server_delay) + " s before retrying.",
                                     info.code, info.status);
            }
            // A delay named by the server is used as it is; the random factor applies only to the
            // loop's own backoff.
            delay = server_delay ? *server_delay : backoff_delay(policy, attempt);
            // Checks the coming wait before it starts. With a limit of 60 s and 50 s already
            // waited, a delay of 12 s makes 62 and ends the loop. Only the waits count, not the
            // time spent in the transfers.
            if (attempt >= max_attempts || waited + delay > policy.max_total_wait_sec) {
                throw api_error(info, context, attempt);
            }
            reason = "an HTTP " + std::to_string(answer.status) + " answer";
        } catch (const TransportFailure& failure) {
            delay = backoff_delay(policy, attempt);
            // The same limits as for error answers, with the backoff as the only source of a
            // delay, since no answer arrived to name one.
            if (!failure.retryable || attempt >= max_attempts ||
                waited + delay > policy.max_total_wait_sec) {
                std::string message = failure.message;
                if (failure.retryable && attempt > 1) {
                    message += " (after " + std::to_string(attempt) + " attempts)";
                }
                // Lets callers tell a broken or absent answer from a connection that could not be
                // made.
                if (failure.answer_fault) {
                    throw GeminiAnswerError(message);
                }
                throw RuntimeError(message);
            }
            reason = "a connection failure";
        }
        // Names the attempt that is about to start, hence the + 1.
        kLog.warning("Gemini API request met %s; retrying in %.1f s (attempt %d of %d)",
                     reason.c_str(), delay, attempt + 1, max_attempts);
        sleep_with_probe(delay, cancelled);
        waited += delay;
    }
}

// ---- JSON mapping ----

const json* field(const json& object, const char* camel, const char* snake) {
    if (!object.is_object()) {
        return nullptr;
    }
    // Accepts both spellings, camelCase first. A null counts as absent, and a null under the first
    // spelling is not followed by a look at the second.
    auto it = object.find(camel);
    if (it == object.end()) {
        it = object.find(snake);
    }
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    // Points into the given object, so the result is valid only while that object lives unchanged.
    return &*it;
}

// An absent value and one of another type both give an empty string, so callers need no separate
// type check. Names of a single word leave out the second spelling.
std::string string_field(const json& object, const char* camel, const char* snake = nullptr) {
    const json* value = field(object, camel, snake ? snake : camel);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Accepts a JSON integer or its decimal text, so 42 and "42" both give 42. Everything else,
// fractions included, gives 0.
long long int_field(const json& object, const char* camel) {
    const json* value = field(object, camel, camel);
    if (!value) {
        return 0;
    }
    if (value->is_number_integer()) {
        return value->get<long long>();
    }
    if (value->is_string()) {
        return std::strtoll(value->get<std::string>().c_str(), nullptr, 10);  // int64 as text
    }
    return 0;
}

// Requests are built in the API's own key order (ordered JSON) so that logs and tests read well.
Json part_json(const GeminiPart& part) {
    // Writes the fields that are set and leaves out the rest, so an empty part becomes an empty
    // object. The thought mark of a received part is not sent back.
    Json out = Json::object();
    if (part.text) {
        out["text"] = *part.text;
    }
    if (part.inline_data) {
        // The data is held as raw bytes and becomes Base64 only here; parse_part does the reverse.
        out["inlineData"] = Json{{"mimeType", part.inline_data->mime_type},
                                 {"data", base64_encode(part.inline_data->data)}};
    }
    if (part.file_data) {
        out["fileData"] =
            Json{{"mimeType", part.file_data->mime_type}, {"fileUri", part.file_data->file_uri}};
    }
    if (part.speech_style) {
        out["speech_metadata"] = Json{{"style", *part.speech_style}};
    }
    return out;
}

// Fields of an unexpected type are left unset instead of failing the answer; undecodable inline
// data is the exception and throws.
GeminiPart parse_part(const json& object) {
    GeminiPart part;
    if (const json* text = field(object, "text", "text"); text && text->is_string()) {
        part.text = text->get<std::string>();
    }
    if (const json* thought = field(object, "thought", "thought");
        thought && thought->is_boolean()) {
        part.thought = thought->get<bool>();
    }
    if (const json* blob = field(object, "inlineData", "inline_data"); blob && blob->is_object()) {
        GeminiBlob data;
        data.mime_type = string_field(*blob, "mimeType", "mime_type");
        const std::string encoded = string_field(*blob, "data");
        const auto decoded = base64_decode(encoded);
        // A missing data field reads as an empty string, which decodes to no bytes, so it does not
        // end up here.
        if (!decoded) {
            throw GeminiAnswerError(
                "The Gemini API answer holds inline data that is not valid Base64.");
        }
        data.data = *decoded;
        part.inline_data = std::move(data);
    }
    if (const json* file = field(object, "fileData", "file_data"); file && file->is_object()) {
        part.file_data = GeminiFileData{string_field(*file, "mimeType", "mime_type"),
                                        string_field(*file, "fileUri", "file_uri")};
    }
    return part;
}

// Missing fields become empty strings or 0, so the caller has to look at name and state to know
// what it received.
GeminiFile parse_file(const json& object) {
    GeminiFile file;
    file.name = string_field(object, "name");
    file.display_name = string_field(object, "displayName", "display_name");
    file.uri = string_field(object, "uri");
    file.mime_type = string_field(object, "mimeType", "mime_type");
    file.size_bytes = int_field(object, "sizeBytes");
    file.state = string_field(object, "state");
    if (const json* error = field(object, "error", "error"); error && error->is_object()) {
        file.error_message = string_field(*error, "message");
    }
    return file;
}

json parse_json_object(const std::string& body, const char* what) {
    json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        // Gives the size of the body but not its content, which keeps the answer out of messages
        // and logs.
        throw RuntimeError(std::string("The Gemini API returned an unreadable answer to ") + what +
                           " (" + std::to_string(body.size()) + " bytes).");
    }
    return doc;
}

}  // namespace

// ---- Public helpers ----

std::string gemini_base_url_from_env() {
    // An unset variable and one with nothing but whitespace both select the default address. The
    // value is not checked here; the client's constructor does that through normalise_base_url.
    const char* value = std::getenv("GEMINI_API_BASE_URL");
    std::string url = value ? trim_ascii(value) : std::string();
    if (url.empty()) {
        url = kGeminiDefaultBaseUrl;
    }
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

GeminiPart GeminiPart::from_text(std::string text) {
    GeminiPart part;
    part.text = std::move(text);
    return part;
}

GeminiPart GeminiPart::from_inline_data(std::string mime_type, std::string bytes) {
    GeminiPart part;
    part.inline_data = GeminiBlob{std::move(mime_type), std::move(bytes)};
    return part;
}

GeminiPart GeminiPart::from_file(std::string mime_type, std::string file_uri) {
    GeminiPart part;
    part.file_data = GeminiFileData{std::move(mime_type), std::move(file_uri)};
    return part;
}

// Builds a conversation with a single "user" turn, which speech extends with a configuration.
GeminiGenerateRequest GeminiGenerateRequest::text_prompt(std::string model, std::string prompt) {
    GeminiGenerateRequest request;
    request.model = std::move(model);
    request.contents.push_back(
        GeminiContent{"user", std::vector<GeminiPart>{GeminiPart::from_text(std::move(prompt))}});
    return request;
}

GeminiGenerateRequest GeminiGenerateRequest::speech(std::string model, std::string prompt,
                                                    std::string voice_name) {
    GeminiGenerateRequest request = text_prompt(std::move(model), std::move(prompt));
    // Both settings belong together: the modality asks for audio and the speech configuration
    // names the voice. generate_content takes the presence of speech_config as the sign of a
    // speech request.
    request.config = GeminiGenerationConfig{{"AUDIO"}, GeminiSpeechConfig{std::move(voice_name)}};
    return request;
}

// Joins the text parts of the first candidate without a separator and skips those marked as
// thought. A blocked or empty answer gives an empty string, so the reason has to be read from the
// other fields.
std::string GeminiGenerateResponse::text() const {
    std::string out;
    if (!candidates || candidates->empty()) {
        return out;
    }
    const auto& content = candidates->front().content;
    if (!content || !content->parts) {
        return out;
    }
    for (const auto& part : *content->parts) {
        if (part.text && !part.thought) {
            out += *part.text;
        }
    }
    return out;
}

GeminiApiError::GeminiApiError(const std::string& message, int http_status, std::string status)
    : RuntimeError(message), http_status_(http_status), status_(std::move(status)) {}

std::string gemini_request_json(const GeminiGenerateRequest& request) {
    Json body = Json::object();
    Json contents = Json::array();
    for (const auto& content : request.contents) {
        Json item = Json::object();
        // An empty role is left out instead of being sent as an empty string.
        if (!content.role.empty()) {
            item["role"] = content.role;
        }
        Json parts = Json::array();
        // Unset parts are sent as an empty array, so the key is present in each entry.
        if (content.parts) {
            for (const auto& part : *content.parts) {
                parts.push_back(part_json(part));
            }
        }
        item["parts"] = std::move(parts);
        contents.push_back(std::move(item));
    }
    body["contents"] = std::move(contents);
    if (request.config) {
        Json config = Json::object();
        if (!request.config->response_modalities.empty()) {
            config["responseModalities"] = request.config->response_modalities;
        }
        // voice_field selects one of two shapes for the same name: a "voice" value directly, or a
        // "voiceName" inside "prebuiltVoiceConfig".
        if (const auto& speech = request.config->speech_config) {
            config["speechConfig"] =
                speech->voice_field
                    ? Json{{"voiceConfig", Json{{"voice", speech->voice_name}}}}
                    : Json{{"voiceConfig", Json{{"prebuiltVoiceConfig",
                                                 Json{{"voiceName", speech->voice_name}}}}}};
        }
        body["generationConfig"] = std::move(config);
    }
    // Compact output with UTF-8 kept as it is. Invalid UTF-8 in a prompt becomes the replacement
    // character; the default handler would throw.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Separates three cases: an empty body or JSON null gives nullopt, anything else that is not an
// object throws, and an object is read as far as its fields have the expected types.
std::optional<GeminiGenerateResponse> parse_gemini_response(const std::string& body) {
    if (trim_ascii(body).empty()) {
        return std::nullopt;
    }
    const json doc = json::parse(body, nullptr, false);
    // A failed parse gives a discarded value, which is not null, so broken JSON goes on to the
    // check below.
    if (doc.is_null()) {
        return std::nullopt;
    }
    if (doc.is_discarded() || !doc.is_object()) {
        throw GeminiAnswerError(
            "The Gemini API returned an unreadable answer to generateContent (" +
            std::to_string(body.size()) + " bytes).");
    }
    GeminiGenerateResponse response;
    if (const json* candidates = field(doc, "candidates", "candidates");
        candidates && candidates->is_array()) {
        // The optional lists keep "absent" apart from "present but empty": without a "candidates"
        // array the field stays unset, while [] sets an empty list. The same holds for the parts
        // below.
        std::vector<GeminiCandidate> list;
        for (const json& item : *candidates) {
            GeminiCandidate candidate;
            candidate.finish_reason = string_field(item, "finishReason", "finish_reason");
            if (const json* content = field(item, "content", "content");
                content && content->is_object()) {
                GeminiContent parsed;
                parsed.role = string_field(*content, "role");
                if (const json* parts = field(*content, "parts", "parts");
                    parts && parts->is_array()) {
                    std::vector<GeminiPart> part_list;
                    for (const json& part : *parts) {
                        part_list.push_back(parse_part(part));
                    }
                    parsed.parts = std::move(part_list);
                }
                candidate.content = std::move(parsed);
            }
            // A candidate without content is kept, since its finish reason may explain why there
            // is none.
            list.push_back(std::move(candidate));
        }
        response.candidates = std::move(list);
    }
    if (const json* feedback = field(doc, "promptFeedback", "prompt_feedback");
        feedback && feedback->is_object()) {
        response.block_reason = string_field(*feedback, "blockReason", "block_reason");
    }
    response.model_version = string_field(doc, "modelVersion", "model_version");
    response.response_id = string_field(doc, "responseId", "response_id");
    if (const json* usage = field(doc, "usageMetadata", "usage_metadata");
        usage && usage->is_object()) {
        response.usage.prompt_token_count = int_field(*usage, "promptTokenCount");
        response.usage.candidates_token_count = int_field(*usage, "candidatesTokenCount");
        response.usage.total_token_count = int_field(*usage, "totalTokenCount");
    }
    return response;
}

// ---- The client ----

GeminiRestClient::GeminiRestClient(std::string api_key, GeminiClientOptions options)
    : api_key_(trim_ascii(api_key)), options_(std::move(options)) {
    // The key goes into a header line, where a line break would begin another header. Breaks at
    // either end were already trimmed, so this refuses those inside.
    if (api_key_.empty() || api_key_.find_first_of("\r\n") != std::string::npos) {
        throw InvalidArgumentError("The Gemini API key is empty or malformed.");
    }
    // An address in the options takes precedence over the environment. Both pass the same check
    // here, so the methods can rely on base_url_ having a valid origin.
    base_url_ = normalise_base_url(options_.base_url.empty() ? gemini_base_url_from_env()
                                                             : options_.base_url);
    // Written back so that the options show the address in use.
    options_.base_url = base_url_;
}

std::optional<GeminiGenerateResponse> GeminiRestClient::generate_content(
    const GeminiGenerateRequest& request, const CancelProbe& cancelled) const {
    // Checked before anything is sent, so a bad name costs no request.
    const std::string model = model_path_id(request.model);
    HttpRequest http;
    http.method = "POST";
    http.url = base_url_ + "/v1beta/models/" + model + ":generateContent";
    http.headers = {"Content-Type: application/json"};
    http.body = gemini_request_json(request);
    kLog.debug("POST /v1beta/models/%s:generateContent (%zu bytes)", model.c_str(),
               http.body.size());
    const GeminiTransport transport(api_key_, base_url_, options_);
    const HttpAnswer answer = perform(
        transport, http, options_, api_key_,
        RequestContext{
            model, {}, request.config && request.config->speech_config, request.model_setting},
        cancelled);
    // An answer without content gives nullopt, which is a separate case from a response without
    // candidates.
    return parse_gemini_response(answer.body);
}

GeminiFile GeminiRestClient::upload_file(const std::filesystem::path& path,
                                         const std::string& mime_type,
                                         const std::string& display_name,
                                         const CancelProbe& cancelled) const {
    std::error_code error;
    // The size is measured once and announced in both requests, so the two agree.
    const auto size = std::filesystem::file_size(path, error);
    if (error || !std::filesystem::is_regular_file(path, error)) {
        throw RuntimeError("Cannot read the file to upload: " + path.string());
    }
    const std::string name = display_name.empty() ? path.filename().string() : display_name;
    const GeminiTransport transport(api_key_, base_url_, options_);

    HttpRequest start;
    start.method = "POST";
    start.url = base_url_ + "/upload/v1beta/files";
    start.headers = {"Content-Type: application/json", "X-Goog-Upload-Protocol: resumable",
                     "X-Goog-Upload-Command: start",
                     "X-Goog-Upload-Header-Content-Length: " + std::to_string(size),
                     "X-Goog-Upload-Header-Content-Type: " + mime_type};
    // Invalid UTF-8 in a file name is replaced instead of making the dump throw.
    start.body = json{{"file", {{"displayName", name}}}}.dump(-1, ' ', false,
                                                              json::error_handler_t::replace);
    kLog.debug("POST /upload/v1beta/files (start, %llu bytes)",
               static_cast<unsigned long long>(size));
    const HttpAnswer started = perform(transport, start, options_, api_key_, {}, cancelled);
    // The address for the content comes in a header, not in the body; the map holds names in lower
    // case.
    const auto header = started.headers.find("x-goog-upload-url");
    if (header == started.headers.end() || header->second.empty()) {
        throw RuntimeError("The Gemini API did not return an upload address for the file.");
    }
    const std::string upload_url = header->second;
    const auto upload_origin = parse_origin(upload_url);
    // The address comes from the server, so it must meet the same rule as the base address before
    // the file is sent there: https, or http on this machine.
    if (!upload_origin || !is_safe_address(*upload_origin) ||
        upload_url.find_first_of(" \t\r\n") != std::string::npos) {
        throw RuntimeError("The Gemini API returned an unusable upload address.");
    }

    HttpRequest send;
    send.method = "POST";
    send.url = upload_url;
    send.headers = {"X-Goog-Upload-Offset: 0", "X-Goog-Upload-Command: upload, finalize",
                    "Content-Type: " + mime_type};
    // The path is handed on, not the content, so even a large file is streamed from disk; each
    // attempt opens it again.
    send.body_file = path;
    send.body_file_size = static_cast<long long>(size);
    send.is_upload = true;
    // The upload address carries its own authorisation; the key goes only to the API's origin.
    send.send_key = parse_origin(base_url_)->origin == upload_origin->origin;
    kLog.debug("POST upload (upload, finalize)");
    const HttpAnswer finished = perform(transport, send, options_, api_key_, {}, cancelled);
    const json doc = parse_json_object(finished.body, "the file upload");
    const json* file = field(doc, "file", "file");
    // The description may be wrapped in a "file" object or be the answer itself, and both are
    // read.
    return parse_file(file ? *file : doc);
}

GeminiFile GeminiRestClient::get_file(const std::string& name, const CancelProbe& cancelled) const {
    // Brings "abc" and "files/abc" to the same resource name, which also appears in the text for a
    // 404.
    const std::string resource = file_resource_name(name);
    HttpRequest http;
    http.url = base_url_ + "/v1beta/" + resource;
    kLog.debug("GET /v1beta/%s", resource.c_str());
    const GeminiTransport transport(api_key_, base_url_, options_);
    // The method keeps its default, GET. The state is returned as the server gives it; waiting for
    // a file to become ready is left to the caller.
    const HttpAnswer answer =
        perform(transport, http, options_, api_key_, RequestContext{{}, resource}, cancelled);
    return parse_file(parse_json_object(answer.body, "a file state request"));
}

void GeminiRestClient::delete_file(const std::string& name, const CancelProbe& cancelled) const {
    const std::string resource = file_resource_name(name);
    HttpRequest http;
    http.method = "DELETE";
    http.url = base_url_ + "/v1beta/" + resource;
    kLog.debug("DELETE /v1beta/%s", resource.c_str());
    const GeminiTransport transport(api_key_, base_url_, options_);
    // The answer's body is not read: any 2xx status counts as deleted, and an unknown file throws
    // GeminiApiError with code 404.
    perform(transport, http, options_, api_key_, RequestContext{{}, resource}, cancelled);
}

}  // namespace quillsong
