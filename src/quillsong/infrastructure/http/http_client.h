#pragma once

// The studio's one HTTP(S) layer, over libcurl. The Gemini client, the account server client, the
// Google sign-in exchange and the update download all send their requests through an HttpClient;
// nothing else in the studio links libcurl.
//
// What every request gets:
// - The address rule of url.h: "https://", or plain "http://" only to 127.0.0.1, localhost or
//   [::1]. An address that breaks it is refused before anything is sent (InvalidArgumentError),
//   and so is a redirect to one (HttpFailure::kRedirectRefused; the connection may have been
//   opened, but no request goes out on it). TLS peer and host name are always verified.
// - Time-outs: connecting; optionally the whole request; optionally a stall limit, the longest
//   time without a byte moving either way once the connection stands (a server that accepts a
//   request and then says nothing is given up after that, not after the whole-request limit).
// - Cancellation: the probe is asked before anything is sent and then about every 0.1 s while the
//   transfer runs; a true answer aborts the transfer (HttpFailure::kCancelled), so a stop takes
//   effect within about 0.1 s even while the server is silent.
// - Bodies: the answer is collected in memory up to a size limit, or handed piece by piece to a
//   BodyReceiver (a download streams to its file that way). A request body is a string or is
//   streamed from a file.
// - Messages: failure details (HttpResult::detail) never hold a secret. Values of secret headers
//   (redaction.h) and the request's own `secrets` are replaced by "***", and addresses lose their
//   user information, query and fragment.
// - Connections are kept open and reused: a client holds one curl handle per request running at
//   once, and each keeps its connections alive between requests. N requests one after another to
//   the same origin travel over one connection; C requests at once use C connections.
//
// Nothing here logs.
//
// Threads: perform() may run on several threads at once; each call takes a handle of its own from
// the client's pool and gives it back when it returns. Callbacks (receiver, probe) run on the
// calling thread. A client must outlive its calls.

#include "quillsong/common/cancel.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong::http {

struct HttpRequest {
    std::string method = "GET";  // "GET", "POST" or "DELETE"
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;                  // sent with POST
    // Sent with POST instead of `body`, read from disk in pieces (uploads).
    std::optional<std::filesystem::path> body_file;
    // Texts that must never appear in a failure detail, besides the secret headers' values.
    std::vector<std::string> secrets;

    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds timeout{0};        // the whole request; 0: no limit
    std::chrono::milliseconds stall_timeout{0};  // no byte moving once connected; 0: no limit
    // Then at most `max_redirects`, each under the rule. Not with secret headers, which would
    // travel along to the new address.
    bool follow_redirects = false;
    long max_redirects = 10;
    std::int64_t range_from = -1;  // 0 or more: ask for the bytes from there on ("Range")
    // A collected body above this ends the request with kTooLarge (receivers have no limit).
    std::size_t max_body_bytes = 16u * 1024u * 1024u;
};

// The final answer (after redirects). Header names are lower case; a repeated header keeps its
// last value.
struct HttpResponse {
    long status = 0;
    std::string reason;  // "Not Found"; empty when the status line has none (HTTP/2)
    std::map<std::string, std::string> headers;
    std::int64_t content_length = -1;  // -1 when not announced
    std::string url;                   // the address that answered, after redirects
    std::string body;                  // empty when a receiver took it

    // The header's value, or empty; `name` in lower case.
    std::string header(const std::string& name) const;
};

enum class HttpFailure {
    kNone,               // an HTTP answer arrived, whatever its status
    kCancelled,          // the probe answered true
    kCannotConnect,      // unknown name, refused, unreachable, or the TLS handshake failed
    kConnectTimedOut,    // the time-out struck before the connection stood
    kTlsNotVerified,     // the peer's certificate or name did not verify
    kTimedOut,           // connected, but the whole-request time-out struck
    kStalled,            // connected, but nothing moved for the stall time-out
    kBroken,             // the connection broke while sending or receiving
    kCutOff,             // the answer ended before the length it announced
    kTooLarge,           // the collected body passed max_body_bytes
    kStoppedByReceiver,  // the receiver answered false
    kBodySourceFailed,   // the body file could not be read
    kRedirectRefused,    // a redirect led to an address the rule refuses, or to another scheme
    kOther,              // any other transport failure (detail says which)
};

struct HttpResult {
    HttpFailure failure = HttpFailure::kNone;
    // With kNone the answer; otherwise the status line and headers that had arrived (status 0
    // when none did).
    HttpResponse response;
    std::string detail;      // for a failure: what went wrong, redacted; empty otherwise
    bool connected = false;  // a connection stood and the request went out

    bool answered() const { return failure == HttpFailure::kNone; }
};

// Takes the final answer's body piece by piece instead of collecting it. `on_head` is called
// once, with the status and headers, before the first piece (or at the end of an answer without
// a body); `on_data` with each piece in order. Either may return false to end the request
// (kStoppedByReceiver). An exception thrown by either ends the request and leaves perform()
// unchanged. Either may be empty.
struct BodyReceiver {
    std::function<bool(const HttpResponse& head)> on_head;
    std::function<bool(std::string_view piece)> on_data;
};

class HttpClient {
  public:
    // `user_agent` goes with every request.
    explicit HttpClient(std::string user_agent = "Quillsong");
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Runs the request. Transport trouble never throws: the result says what happened. Throws
    // InvalidArgumentError "Invalid address (https:// is required; plain http:// only for
    // 127.0.0.1 and localhost): <address>" for an address the rule refuses, and for
    // follow_redirects with a secret header; RuntimeError "Cannot
    // start an HTTP request" when libcurl cannot; the receiver's exceptions unchanged.
    HttpResult perform(const HttpRequest& request, const CancelProbe& cancelled = {},
                       const BodyReceiver* receiver = nullptr) const;

  private:
    struct Pool;
    std::string user_agent_;
    std::unique_ptr<Pool> pool_;
};

// "none", "cancelled", "cannot_connect", ...: the failure's name for log lines and tests.
const char* to_text(HttpFailure failure);

}  // namespace quillsong::http
