/*
 * Receives the browser's redirect on a server thread and hands it to the thread blocked in wait().
 * The constructor binds the port, starts the thread and returns once the server runs; handle()
 * then classifies the first request, stores it as the answer and wakes the waiter. The stored
 * answer is the state both sides share, and Impl's mutex guards it. The destructor stops the
 * server and joins the thread before Impl is released, because the handler works on Impl through a
 * raw pointer.
 */
#include "quillsong/infrastructure/auth/loopback_redirect_listener.h"

#include "quillsong/common/errors.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillsong {

namespace {

constexpr const char* kSuccessPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quillsong</title></head>"
    "<body><h3>Sign-in complete.</h3><p>You can close this window and return to Quillsong.</p>"
    "</body></html>";
constexpr const char* kFailurePage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quillsong</title></head>"
    "<body><h3>Sign-in was not completed.</h3><p>You can close this window and return to "
    "Quillsong.</p></body></html>";
constexpr const char* kRefusedPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quillsong</title></head>"
    "<body><h3>Sign-in refused.</h3><p>This answer does not belong to the sign-in that "
    "Quillsong started. You can close this window.</p></body></html>";
constexpr const char* kFinishedPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quillsong</title></head>"
    "<body><p>This sign-in has already finished. You can close this window.</p></body></html>";

// The sizes are compared first because CRYPTO_memcmp() reads the same number of bytes from both.
// Two empty strings do not match, so a request without a state is refused even if the expected
// state were empty.
bool same_secret(const std::string& a, const std::string& b) {
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The provider's error tag as a short, harmless word for messages and logs.
std::string clean_tag(const std::string& tag) {
    std::string out;
    for (char c : tag) {
        if (out.size() >= 64) {
            break;
        }
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (safe) {
            out.push_back(c);
        }
    }
    // A tag with nothing left still gives a word, so the message built from it does not end blank.
    // "access_denied" passes unchanged, while "<>" becomes "unknown_error".
    return out.empty() ? std::string("unknown_error") : out;
}

}  // namespace

struct LoopbackRedirectListener::Impl {
    std::string expected_state;
    httplib::Server server;
    int port = 0;
    std::thread thread;
    // Atomic because the server thread sets it while the constructor polls it without taking the
    // mutex.
    std::atomic<bool> listen_returned{false};

    std::mutex mutex;
    std::condition_variable answered;
    // Set once by handle() and not cleared afterwards; its presence is what marks the sign-in as
    // finished.
    std::optional<RedirectAnswer> answer;

    void handle(const httplib::Request& request, httplib::Response& response) {
        response.set_header("Connection", "close");
        // The address of this page carries the authorization code, so the browser is told not to
        // keep the response.
        response.set_header("Cache-Control", "no-store");
        // Held from the test to the store, so of two requests arriving together one becomes the
        // answer and the other gets 409.
        std::lock_guard lock(mutex);
        if (answer) {
            response.status = 409;
            response.set_content(kFinishedPage, "text/html; charset=utf-8");
            return;
        }
        RedirectAnswer result;
        // A missing parameter reads as "", which same_secret() rejects. The state is tested before
        // anything else, so even an "error" with a wrong state is reported as a mismatch; with a
        // matching state, "error" takes precedence over "code".
        const std::string state = request.get_param_value("state");
        if (!same_secret(state, expected_state)) {
            result.kind = RedirectAnswer::Kind::kStateMismatch;
        } else if (request.has_param("error")) {
            result.kind = RedirectAnswer::Kind::kProviderError;
            result.error = clean_tag(request.get_param_value("error"));
        } else if (!request.get_param_value("code").empty()) {
            result.kind = RedirectAnswer::Kind::kCode;
            result.code = request.get_param_value("code");
        } else {
            result.kind = RedirectAnswer::Kind::kMissingCode;
        }
        switch (result.kind) {
            case RedirectAnswer::Kind::kCode:
                response.status = 200;
                response.set_content(kSuccessPage, "text/html; charset=utf-8");
                break;
            case RedirectAnswer::Kind::kStateMismatch:
                response.status = 400;
                response.set_content(kRefusedPage, "text/html; charset=utf-8");
                break;
            default:
                response.status = 200;
                response.set_content(kFailurePage, "text/html; charset=utf-8");
                break;
        }
        // The page is sent only after this handler returns, so wait() may return before the
        // browser has received it.
        answer = std::move(result);
        answered.notify_all();
    }
};

LoopbackRedirectListener::LoopbackRedirectListener(std::string expected_state)
    : impl_(std::make_unique<Impl>()) {
    impl_->expected_state = std::move(expected_state);
    Impl* impl = impl_.get();
    impl->server.Get("/", [impl](const httplib::Request& request, httplib::Response& response) {
        impl->handle(request, response);
    });
    // One request per connection and short time-outs keep an idle or silent browser connection
    // from holding up the join in the destructor for long.
    impl->server.set_keep_alive_max_count(1);
    impl->server.set_read_timeout(5, 0);
    impl->server.set_write_timeout(5, 0);
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    // Throwing is possible here without cleanup because the thread has not been started yet.
    if (impl->port <= 0) {
        throw RuntimeError("Cannot open the local sign-in listener");
    }
    // listen_after_bind() blocks until stop(), hence the separate thread. The flag set afterwards
    // ends the polling loop below if serving fails at once; without it the constructor would wait
    // forever.
    impl->thread = std::thread([impl] {
        impl->server.listen_after_bind();
        impl->listen_returned = true;
    });
    // cpp-httplib 0.11 has no wait_until_ready(): wait until it runs (or gave up).
    while (!impl->server.is_running() && !impl->listen_returned) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (impl->listen_returned) {
        // A constructor that throws does not run its destructor, so the thread is joined here.
        // Destroying a joinable std::thread would terminate the program.
        impl->thread.join();
        throw RuntimeError("Cannot open the local sign-in listener");
    }
}

LoopbackRedirectListener::~LoopbackRedirectListener() {
    impl_->server.stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

int LoopbackRedirectListener::port() const {
    return impl_->port;
}

std::string LoopbackRedirectListener::redirect_uri() const {
    // Uses the numeric address the server is bound to, since "localhost" may resolve to IPv6. The
    // final slash matches the "/" route.
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

std::optional<RedirectAnswer> LoopbackRedirectListener::wait(std::chrono::milliseconds timeout,
                                                             const CancelProbe& cancel) {
    // The steady clock keeps the limit right when the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(impl_->mutex);
    // The answer is tested before cancellation and time, so one that has already arrived is
    // returned even with a timeout of zero.
    while (!impl_->answer) {
        // The probe runs with the mutex held, so a slow probe also delays handle().
        if (is_cancelled(cancel)) {
            return std::nullopt;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return std::nullopt;
        }
        // Releases the mutex while sleeping, which lets handle() store the answer. The slice is
        // the smaller of the time left and 100 ms: with 30 ms left it sleeps at most about 30 ms.
        impl_->answered.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                           deadline - now, std::chrono::milliseconds(100)));
    }
    // Returns a copy, so the answer stays set: later requests still get 409, and a second wait()
    // returns the same answer at once.
    return impl_->answer;
}

}  // namespace quillsong
