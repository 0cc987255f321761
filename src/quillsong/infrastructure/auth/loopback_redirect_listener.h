#pragma once

// The loopback end of the OAuth installed-application flow: a tiny HTTP server bound to
// 127.0.0.1 on a port the system picks, waiting for the browser to be sent back with the
// authorization answer. The first request to the redirect path "/" is the answer: it is checked
// against the expected `state` (compared in constant time), the browser gets a short page, and
// the listener stops taking answers. Requests to other paths (a browser's "/favicon.ico") get 404
// and are ignored.
//
// An answer whose `state` does not match is refused (the browser sees "400" and a refusal page)
// and reported as kStateMismatch: its code is never handed out.
//
// Threads: the server runs on its own threads from construction to destruction; wait() blocks
// the calling thread. One listener serves one sign-in.

#include "quillsong/common/cancel.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quillsong {

struct RedirectAnswer {
    enum class Kind {
        kCode,           // "code" present and the state matches
        kProviderError,  // the provider sent "error" (consent denied, ...) with a matching state
        kStateMismatch,  // missing or wrong state: refused
        kMissingCode,    // matching state but neither "code" nor "error"
    };
    Kind kind = Kind::kMissingCode;
    std::string code;   // for kCode
    std::string error;  // for kProviderError: the provider's error tag, cleaned to [A-Za-z0-9_.-]
};

class LoopbackRedirectListener {
  public:
    // Binds 127.0.0.1 on a free port and starts serving. Throws RuntimeError "Cannot open the
    // local sign-in listener" when that fails.
    explicit LoopbackRedirectListener(std::string expected_state);
    // Stops the server and joins its threads.
    ~LoopbackRedirectListener();
    LoopbackRedirectListener(const LoopbackRedirectListener&) = delete;
    LoopbackRedirectListener& operator=(const LoopbackRedirectListener&) = delete;

    int port() const;
    // "http://127.0.0.1:<port>/"
    std::string redirect_uri() const;

    // Waits for the answer; nullopt when `timeout` passed or `cancel` answered true first (the
    // probe is asked about every 100 ms).
    std::optional<RedirectAnswer> wait(std::chrono::milliseconds timeout,
                                       const CancelProbe& cancel);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillsong
