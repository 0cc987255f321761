/*
 * Carries out one HTTP request on the calling thread and reports how it ended, as an answer or as
 * a named kind of failure with a text cleared of secrets. The request borrows a pair of curl
 * handles from a mutex-guarded pool, so connections left open can serve later requests and several
 * threads can share one client. A loop drives libcurl in short steps and asks for cancellation and
 * silence between them, while C callbacks pass headers and body to a per-call state object. Those
 * callbacks can only make libcurl abort, so they leave the reason in that state, and it is read
 * before libcurl's own code. Broken preconditions and exceptions from the receiver are thrown;
 * network failures are returned.
 */
#include "quillsong/infrastructure/http/http_client.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/platform.h"
#include "quillsong/infrastructure/http/redaction.h"
#include "quillsong/infrastructure/http/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>

namespace quillsong::http {

namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for socket activity lasts before the probe and the stall watch are asked.
constexpr int kPollIntervalMs = 100;

constexpr const char* kCannotStart = "Cannot start an HTTP request";

// curl_global_init once per process, before the first handle (it is not thread-safe itself).
void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Changes A to Z alone, whatever the locale, and leaves other bytes as they are. Header names are
// stored in this form, which makes their lookup independent of the case the server used.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Returns a view into the argument, so the result must not outlive the text behind it. Text of
// nothing but blanks gives an empty view. The line ending that libcurl leaves on each header line
// goes here too.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Everything one transfer's callbacks share with the loop that drives it.
struct Transfer {
    const HttpRequest& request;
    // Null means that the body is collected in response.body, up to the request's limit. With a
    // receiver the body is not kept and that limit is not applied.
    const BodyReceiver* receiver = nullptr;
    CURL* curl = nullptr;
    std::FILE* body_file = nullptr;

    HttpResponse response;
    bool head_delivered = false;
    // Set once the first request is about to go out and not cleared by later redirects. It
    // separates a connect time-out from a later one and arms the stall watch.
    bool connected = false;
    bool too_large = false;
    bool stopped_by_receiver = false;
    bool body_source_failed = false;
    // Being non-empty is itself the sign that a redirect was refused; there is no separate flag.
    std::string refused_redirect;  // the address a redirect led to, when the rule refused it
    // An exception must not unwind through libcurl's C frames, so the callbacks park it here and
    // perform() throws it again once the loop has ended.
    std::exception_ptr error;
    // The last time a header, body data or upload progress was seen, or a request was about to go
    // out. A steady clock keeps changes of the system time from faking or hiding a stall.
    Clock::time_point last_move = Clock::now();

    // Completes the head from libcurl's view of the final answer and hands it to the receiver.
    // False stops the transfer.
    bool deliver_head() {
        // Set before the receiver is called, so the head is not offered a second time, neither
        // with later data nor by the check at the end of perform().
        head_delivered = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
        // Stays -1 when the server named no length. Callers can thus tell an unknown length from
        // an empty body, whose length is 0.
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        response.content_length = static_cast<std::int64_t>(length);
        const char* effective = nullptr;
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
        response.url = effective != nullptr ? effective : request.url;
        if (receiver != nullptr && receiver->on_head && !receiver->on_head(response)) {
            stopped_by_receiver = true;
            return false;
        }
        return true;
    }

    bool receive(const char* data, std::size_t size) {
        last_move = Clock::now();
        // The head waits for the first body byte because header lines arrive for redirects and
        // interim answers as well; by now libcurl has settled on the final answer.
        if (!head_delivered && !deliver_head()) {
            return false;
        }
        if (receiver != nullptr) {
            // A receiver without on_data counts the bytes as taken and drops them. Returning false
            // here would abort the transfer.
            if (receiver->on_data && !receiver->on_data(std::string_view(data, size))) {
                stopped_by_receiver = true;
                return false;
            }
            return true;
        }
        // Checked before appending, so the body never grows past the limit. With a limit of 1000
        // and 990 bytes held, 10 more are accepted, while 11 end the transfer and none of them is
        // added.
        if (response.body.size() + size > request.max_body_bytes) {
            too_large = true;
            return false;
        }
        response.body.append(data, size);
        return true;
    }

    void header_line(std::string_view line) {
        last_move = Clock::now();
        if (line.size() >= 5 && lower_ascii(line.substr(0, 5)) == "http/") {
            // "HTTP/1.1 404 Not Found": a new response begins (after a redirect or a 100).
            response.status = 0;
            response.reason.clear();
            // Without this, headers of a redirect, such as its location or content length, would
            // mix with those of the final answer.
            response.headers.clear();
            const std::string_view status_line = trim(line);
            const auto first = status_line.find(' ');
            if (first != std::string_view::npos) {
                // For "HTTP/1.1 404 Not Found" the first space is at 8, so the code is the three
                // characters from 9, "404". The next space is at 12 and the reason is the rest,
                // "Not Found". A line such as "HTTP/2 200" has no second space and leaves the
                // reason empty.
                const std::string_view code = status_line.substr(first + 1, 3);
                response.status = std::strtol(std::string(code).c_str(), nullptr, 10);
                const auto second = status_line.find(' ', first + 1);
                if (second != std::string_view::npos) {
                    response.reason = std::string(trim(status_line.substr(second + 1)));
                }
            }
            return;
        }
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            // A header that comes twice keeps its last value. Only the first colon splits the
            // line, so a value may hold colons itself, as an address does. The blank line that
            // ends the headers has no colon and is skipped.
            response.headers[lower_ascii(trim(line.substr(0, colon)))] =
                std::string(trim(line.substr(colon + 1)));
        }
    }
};

// libcurl takes a return value other than the number of bytes offered as an order to abort. The
// resulting code says only that writing failed; the flags in Transfer or the parked exception tell
// why.
std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    try {
        return transfer->receive(data, size * count) ? size * count : 0;
    } catch (...) {
        transfer->error = std::current_exception();
        return 0;  // aborts the transfer
    }
}

std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    try {
        transfer->header_line(std::string_view(data, size * count));
    } catch (...) {
        transfer->error = std::current_exception();
        return 0;
    }
    return size * count;
}

std::size_t read_callback(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t read = std::fread(buffer, 1, size * count, transfer->body_file);
    // A count of 0 alone means the end of the file and ends the upload normally. Only ferror tells
    // a failed read from that, and then the request must be aborted rather than sent short.
    if (read == 0 && std::ferror(transfer->body_file)) {
        transfer->body_source_failed = true;
        return CURL_READFUNC_ABORT;
    }
    return read;
}

// libcurl rewinds the body when it sends the request again (a kept-alive connection that the
// server had closed meanwhile, say).
int seek_callback(void* user, curl_off_t offset, int origin) {
    // The origin is one of the SEEK_ values that fseek knows, so it is passed on unchanged.
    // Without this callback a body already partly read could not be sent again from its start.
    auto* transfer = static_cast<Transfer*>(user);
    return std::fseek(transfer->body_file, static_cast<long>(offset), origin) == 0
               ? CURL_SEEKFUNC_OK
               : CURL_SEEKFUNC_CANTSEEK;
}

// Called once a connection stands (new or reused), right before a request goes out on it, also
// after each redirect: the last point at which a request to a refused address can be held back.
int prereq_callback(void* user, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(user);
    const char* effective = nullptr;
    curl_easy_getinfo(transfer->curl, CURLINFO_EFFECTIVE_URL, &effective);
    // perform() has checked the first address already, so a refusal here comes from a redirect.
    // Aborting at this point means the request is not sent to that address.
    if (effective != nullptr && !is_allowed_address(effective)) {
        transfer->refused_redirect = effective;
        return CURL_PREREQFUNC_ABORT;
    }
    transfer->connected = true;
    // Starts the silence count afresh, so that time spent on name lookup, connecting and the TLS
    // handshake is not taken for a stall.
    transfer->last_move = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// Gathers the texts to be blanked out of failure details: those the caller named, then the values
// of secret headers. For a secret header with the value "Bearer abc" both "Bearer abc" and "abc"
// are added. perform() also relies on the list growing only through such headers.
std::vector<std::string> secrets_of(const HttpRequest& request) {
    std::vector<std::string> secrets = request.secrets;
    for (const std::string& header : request.headers) {
        const auto colon = header.find(':');
        if (colon != std::string::npos && is_secret_header(header.substr(0, colon))) {
            const std::string_view value = trim(std::string_view(header).substr(colon + 1));
            // An empty secret is left out: it would hide nothing, and it would make perform() see
            // a secret header where there is no value to protect.
            if (!value.empty()) {
                secrets.emplace_back(value);
            }
            // "Bearer <token>": the token alone as well, should it appear on its own.
            if (const auto space = value.find(' '); space != std::string_view::npos) {
                secrets.emplace_back(trim(value.substr(space + 1)));
            }
        }
    }
    return secrets;
}

// The %g format drops needless zeros: 30000 ms gives "30" and 1500 ms gives "1.5".
std::string seconds_text(std::chrono::milliseconds duration) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", std::chrono::duration<double>(duration).count());
    return text;
}

// The flags come first because an abort from a callback reaches this point only as a general code,
// such as a write error, which would otherwise end up as kOther. The code decides only when no
// callback gave a reason.
HttpFailure classify(CURLcode code, const Transfer& transfer) {
    if (transfer.too_large) {
        return HttpFailure::kTooLarge;
    }
    if (transfer.stopped_by_receiver) {
        return HttpFailure::kStoppedByReceiver;
    }
    if (transfer.body_source_failed) {
        return HttpFailure::kBodySourceFailed;
    }
    if (!transfer.refused_redirect.empty()) {
        return HttpFailure::kRedirectRefused;
    }
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            // libcurl uses one code for the connect limit and for the whole-request limit. Whether
            // a request was ready to go out tells them apart.
            return transfer.connected ? HttpFailure::kTimedOut : HttpFailure::kConnectTimedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
            return HttpFailure::kCannotConnect;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            return HttpFailure::kTlsNotVerified;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            return HttpFailure::kBroken;
        // The connection closed before the announced length had arrived, unlike the broken cases
        // above, where sending or receiving itself failed.
        case CURLE_PARTIAL_FILE:
            return HttpFailure::kCutOff;
        case CURLE_READ_ERROR:
            return HttpFailure::kBodySourceFailed;
        case CURLE_UNSUPPORTED_PROTOCOL:
            // The first address passed the rule, so this is where a redirect led.
            return HttpFailure::kRedirectRefused;
        default:
            return HttpFailure::kOther;
    }
}

}  // namespace

// The name must be given in lower case, as in "content-range", because the keys are stored that
// way and the lookup is exact. A missing header and one with an empty value both give an empty
// string.
std::string HttpResponse::header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

// The switch has no default, so compilers can warn when a new enumerator is left out. The return
// after it covers values outside the enumeration.
const char* to_text(HttpFailure failure) {
    switch (failure) {
        case HttpFailure::kNone:
            return "none";
        case HttpFailure::kCancelled:
            return "cancelled";
        case HttpFailure::kCannotConnect:
            return "cannot_connect";
        case HttpFailure::kConnectTimedOut:
            return "connect_timed_out";
        case HttpFailure::kTlsNotVerified:
            return "tls_not_verified";
        case HttpFailure::kTimedOut:
            return "timed_out";
        case HttpFailure::kStalled:
            return "stalled";
        case HttpFailure::kBroken:
            return "broken";
        case HttpFailure::kCutOff:
            return "cut_off";
        case HttpFailure::kTooLarge:
            return "too_large";
        case HttpFailure::kStoppedByReceiver:
            return "stopped_by_receiver";
        case HttpFailure::kBodySourceFailed:
            return "body_source_failed";
        case HttpFailure::kRedirectRefused:
            return "redirect_refused";
        case HttpFailure::kOther:
            return "other";
    }
    return "other";
}

// One curl easy handle in its own multi handle. The multi handle owns the connection cache, so
// the connections a request leaves open are there for the next request on this pair.
struct Connection {
    // A pair serves one request at a time: it is either in the idle list or held by a single
    // perform() call, so the handles need no lock of their own.
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<CURLM, MultiDeleter> multi;
};

// Holds the pairs not in use. It starts empty and grows only when a request finds no idle pair, so
// its size follows the largest number of requests that ran at once.
struct HttpClient::Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<Connection>> idle;

    std::unique_ptr<Connection> take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                // The pair returned last is taken first, as its connections are the likeliest to
                // be still open.
                std::unique_ptr<Connection> connection = std::move(idle.back());
                idle.pop_back();
                return connection;
            }
        }
        // Creating the handles happens outside the lock, so other threads can take or return pairs
        // meanwhile. If either handle cannot be made, both are released and nothing enters the
        // pool.
        auto connection = std::make_unique<Connection>();
        connection->easy.reset(curl_easy_init());
        connection->multi.reset(curl_multi_init());
        if (!connection->easy || !connection->multi) {
            throw RuntimeError(kCannotStart);
        }
        return connection;
    }

    void give_back(std::unique_ptr<Connection> connection) {
        std::lock_guard lock(mutex);
        idle.push_back(std::move(connection));
    }
};

HttpClient::HttpClient(std::string user_agent)
    : user_agent_(std::move(user_agent)), pool_(std::make_unique<Pool>()) {
    ensure_curl_initialised();
}

// Defined here, where Pool is a complete type, because destroying the unique_ptr needs its full
// definition. No perform() may still be running then, since it gives its pair back to this pool.
HttpClient::~HttpClient() = default;

HttpResult HttpClient::perform(const HttpRequest& request, const CancelProbe& cancelled,
                               const BodyReceiver* receiver) const {
    // A refused address is a caller's mistake and throws, before a handle is taken or anything is
    // sent. The address goes into the message in its form for logs.
    if (!is_allowed_address(request.url)) {
        throw InvalidArgumentError(
            "Invalid address (https:// is required; plain http:// only "
            "for 127.0.0.1 and localhost): " +
            address_for_log(request.url));
    }
    HttpResult result;
    const std::vector<std::string> secrets = secrets_of(request);
    // libcurl sends custom headers to wherever a redirect leads; a key must not go along.
    if (request.follow_redirects && secrets.size() > request.secrets.size()) {
        throw InvalidArgumentError("Redirects are not followed for a request with secret headers");
    }
    if (is_cancelled(cancelled)) {
        result.failure = HttpFailure::kCancelled;
        result.detail = "cancelled before the request was sent";
        return result;
    }

    std::unique_ptr<Connection> connection = pool_->take();
    // The pair goes back to the pool however this call ends.
    struct Return {
        Pool& pool;
        std::unique_ptr<Connection>& connection;
        ~Return() { pool.give_back(std::move(connection)); }
    } give_back{*pool_, connection};
    CURL* h = connection->easy.get();
    CURLM* multi = connection->multi.get();
    // Clears the previous request's options; the open connections stay in the multi handle.
    curl_easy_reset(h);

    Transfer transfer{request, receiver, h};
    curl_slist* raw_headers = nullptr;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    // curl_slist_append returns the head of the list, usually the same pointer as before. The
    // owner must therefore let go first: a plain reset with that pointer would free the list it is
    // meant to keep. When appending fails, the old list still belongs to the owner and is freed as
    // the exception leaves.
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(raw_headers, line.c_str());
        if (next == nullptr) {
            throw RuntimeError(kCannotStart);
        }
        headers.release();
        raw_headers = next;
        headers.reset(raw_headers);
    };
    for (const std::string& header : request.headers) {
        add_header(header);
    }
    // libcurl would otherwise add "Expect: 100-continue" to larger bodies and wait for it.
    add_header("Expect:");

    // libcurl keeps the pointer and writes to it during the transfer, so the buffer has to live
    // until Detach has reset the handle. An empty first byte means that libcurl gave no text of
    // its own.
    char error_buffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // transfers run on worker threads
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent_.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, raw_headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_callback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, prereq_callback);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
    // At least one millisecond: libcurl reads 0 as "no time-out at all".
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     std::max<long>(1, static_cast<long>(request.connect_timeout.count())));
    // Zero or less sets no limit for the whole request; the connect limit and the stall watch
    // still apply.
    if (request.timeout.count() > 0) {
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    }
    // An offset of 5000 gives "5000-", everything from byte 5000 on. A negative offset means no
    // range, and the text built from it is not used.
    const std::string range = std::to_string(request.range_from) + "-";
    if (request.range_from >= 0) {
        curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    }

    std::unique_ptr<std::FILE, FileCloser> body_file;
    if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        if (request.body_file) {
            std::error_code error;
            const auto size = std::filesystem::file_size(*request.body_file, error);
            // The size is taken first because it is announced to the server as the body's length.
            // A failure in either step ends the call before anything is sent, and the pair still
            // returns to the pool.
            body_file.reset(error ? nullptr : open_file(*request.body_file, "rb"));
            if (!body_file) {
                result.failure = HttpFailure::kBodySourceFailed;
                result.detail = "cannot read " + request.body_file->filename().string();
                return result;
            }
            transfer.body_file = body_file.get();
            curl_easy_setopt(h, CURLOPT_READFUNCTION, read_callback);
            curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
            curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seek_callback);
            curl_easy_setopt(h, CURLOPT_SEEKDATA, &transfer);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
        } else {
            // libcurl does not copy this body, so the request must stay unchanged until the call
            // returns. The explicit size lets it hold zero bytes.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
        }
    } else if (request.method == "DELETE") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    // The multi interface lets this thread ask the probe and the stall watch between short waits,
    // where curl_easy_perform would only call back about once a second on a silent connection.
    if (curl_multi_add_handle(multi, h) != CURLM_OK) {
        throw RuntimeError(kCannotStart);
    }
    // Declared last so that it is destroyed first: the handle is detached and reset before the
    // file, error buffer, header list and Transfer go away, and before the pair returns to the
    // pool, where another thread may take it at once.
    struct Detach {
        CURLM* multi;
        CURL* easy;
        // Removing an unfinished transfer closes its connection; a finished one stays cached.
        // The reset drops the pointers to this call's buffers, callbacks and header list.
        ~Detach() {
            curl_multi_remove_handle(multi, easy);
            curl_easy_reset(easy);
        }
    } detach{multi, h};

    curl_off_t uploaded = 0;
    CURLcode code = CURLE_OK;
    while (true) {
        if (is_cancelled(cancelled)) {
            result.failure = HttpFailure::kCancelled;
            result.detail = "cancelled";
            break;
        }
        int running = 0;
        // Does what can be done without waiting and runs the callbacks on this thread, so Transfer
        // needs no lock.
        const CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            result.failure = HttpFailure::kOther;
            result.detail = curl_multi_strerror(mc);
            break;
        }
        if (running == 0) {
            int queued = 0;
            // A finished transfer leaves its result code only in this message queue. The multi
            // handle holds a single transfer, so there is one code to find.
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE) {
                    code = message->data.result;
                }
            }
            break;
        }
        // Read after curl_multi_perform, so that a last_move set by a callback in this round is
        // not later than now.
        const auto now = Clock::now();
        curl_off_t sent = 0;
        curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sent);
        // A long upload brings no headers or body for a while, so sent bytes have to count as
        // movement. Any change counts, also a smaller number.
        if (sent != uploaded) {
            uploaded = sent;
            transfer.last_move = now;
        }
        if (request.stall_timeout.count() > 0 && transfer.connected &&
            now - transfer.last_move >= request.stall_timeout) {
            result.failure = HttpFailure::kStalled;
            result.detail = "nothing moved for " + seconds_text(request.stall_timeout) + " s";
            break;
        }
        // Returns early on socket activity and otherwise after 100 ms, which bounds how long a
        // silent connection delays the cancel and stall checks.
        curl_multi_poll(multi, nullptr, 0, kPollIntervalMs, nullptr);
    }

    // Comes before the other outcomes: the callback that parked the exception also made libcurl
    // fail, and that failure would hide the real cause.
    if (transfer.error) {
        std::rethrow_exception(transfer.error);
    }
    result.connected = transfer.connected;
    if (result.failure != HttpFailure::kNone) {
        // The status and headers seen so far are kept for the caller, while a partly received body
        // is dropped so that it cannot pass for a whole one.
        result.response = std::move(transfer.response);
        result.response.body.clear();
        result.detail = redact_message(result.detail, secrets);
        return result;
    }
    if (code == CURLE_OK) {
        // An answer without a body: its head reaches the receiver now.
        if (!transfer.head_delivered && !transfer.deliver_head()) {
            result.failure = HttpFailure::kStoppedByReceiver;
            result.detail = "the receiver stopped the transfer";
        }
        result.response = std::move(transfer.response);
        return result;
    }

    result.failure = classify(code, transfer);
    result.response = std::move(transfer.response);
    result.response.body.clear();
    if (result.failure == HttpFailure::kRedirectRefused && !transfer.refused_redirect.empty()) {
        result.detail = "redirect to a refused address: " + transfer.refused_redirect;
    } else if (result.failure == HttpFailure::kTooLarge) {
        result.detail =
            "the answer is larger than " + std::to_string(request.max_body_bytes) + " bytes";
    } else if (result.failure == HttpFailure::kStoppedByReceiver) {
        result.detail = "the receiver stopped the transfer";
    } else {
        // The buffer holds details of this very failure, such as the host name; the fixed text for
        // the code is the fallback.
        result.detail = error_buffer[0] != '\0' ? std::string(error_buffer)
                                                : std::string(curl_easy_strerror(code));
    }
    // libcurl's text and a redirect's address can repeat parts of the request, so the detail is
    // cleaned last, whichever branch wrote it.
    result.detail = redact_message(result.detail, secrets);
    return result;
}

}  // namespace quillsong::http
