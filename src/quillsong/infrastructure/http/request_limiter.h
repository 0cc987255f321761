#pragma once

// RequestLimiter: keeps a run's requests to one service within what the service allows - at most
// `max_concurrency` at once, at most `max_per_minute` started in any 60 s (0: no cap) - and
// adapts when the service says it is too much.
//
// Every request takes a slot (acquire) before it goes out and gives it back with what happened:
// - throttled (HTTP 429 with a retry delay, or none): the limit is halved (at least 1) and no
//   new request starts until the delay has passed. Requests that were already out when the limit
//   fell and come back throttled too halve it no further: one burst of 429s halves it once.
// - success: after a run of successes as long as the current limit (at least 2) the limit grows
//   by one, up to `max_concurrency`.
// - anything else: the slot is given back and nothing changes.
// A slot dropped without an outcome counts as "anything else".
//
//   RequestLimiter limiter({.max_concurrency = 8, .max_per_minute = 60});
//   RequestLimiter::Slot slot = limiter.acquire(probe);   // waits; CancelledError on a stop
//   ... send ...
//   slot.throttled(2.0);                                  // or slot.succeeded()
//
// Threads: every operation may be called from any thread at once. acquire() asks the probe
// every 50 ms while it waits; the probe runs on the calling thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "quillsong/common/cancel.h"

namespace quillsong::http {

inline constexpr const char* kLimiterCancelledMessage = "Request cancelled by user while waiting";

struct RequestLimiterOptions {
    int max_concurrency = 4;  // 1 or more
    int max_per_minute = 0;   // 0: no cap
};

class RequestLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    // One change of the limit: when (seconds since the limiter was made) and to what.
    struct LimitChange {
        double at_sec = 0.0;
        int limit = 0;
    };

    class Slot {
      public:
        Slot() = default;
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();

        void succeeded();
        // `delay_sec`: the wait the service asked for; none: the limit still halves.
        void throttled(std::optional<double> delay_sec);
        // Gives the slot back without an outcome.
        void release();

      private:
        friend class RequestLimiter;
        Slot(RequestLimiter* owner, long generation) : owner_(owner), generation_(generation) {}
        RequestLimiter* owner_ = nullptr;
        long generation_ = 0;
    };

    explicit RequestLimiter(RequestLimiterOptions options);

    // Waits until a request may start, then counts it as in flight and as started now. Throws
    // CancelledError(kLimiterCancelledMessage) once the probe answers true.
    Slot acquire(const CancelProbe& cancelled = {});

    int limit() const;
    int in_flight() const;
    int max_concurrency() const { return options_.max_concurrency; }
    int throttled_count() const;  // outcomes reported as throttled
    // The limit at the start and every change since, in order.
    std::vector<LimitChange> history() const;

  private:
    enum class Outcome { kNone, kSuccess, kThrottled };
    void finish(long generation, Outcome outcome, std::optional<double> delay_sec);
    void set_limit_locked(int limit);

    const RequestLimiterOptions options_;
    const Clock::time_point created_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int limit_;
    int in_flight_ = 0;
    int successes_in_row_ = 0;
    int throttled_ = 0;
    long generation_ = 0;  // grows whenever the limit falls
    Clock::time_point paused_until_{};
    std::deque<Clock::time_point> recent_starts_;  // within the last minute, with a cap only
    std::vector<LimitChange> history_;
};

}  // namespace quillsong::http
