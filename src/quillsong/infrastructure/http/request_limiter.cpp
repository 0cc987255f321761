/*
 * Decides when a request may start and adapts the number allowed in flight to the reported
 * results. acquire() waits on a condition variable and hands out a Slot stamped with the current
 * generation; the Slot returns its place through finish(), which updates the counters, limit and
 * pause under the mutex and wakes the waiters. A Slot points back to its limiter, so the limiter
 * must outlive every Slot still holding a place.
 */
#include "quillsong/infrastructure/http/request_limiter.h"

#include <algorithm>
#include <utility>

#include "quillsong/common/errors.h"

namespace quillsong::http {

namespace {

constexpr auto kProbeInterval = std::chrono::milliseconds(50);
constexpr auto kMinute = std::chrono::seconds(60);

}  // namespace

// The source loses its owner, so a place is given back by one Slot only.
RequestLimiter::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), generation_(other.generation_) {}

RequestLimiter::Slot& RequestLimiter::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        generation_ = other.generation_;
    }
    return *this;
}

RequestLimiter::Slot::~Slot() {
    release();
}

// Clearing the owner first makes the first outcome final: later calls and the destructor then do
// nothing.
void RequestLimiter::Slot::succeeded() {
    if (RequestLimiter* owner = std::exchange(owner_, nullptr)) {
        owner->finish(generation_, Outcome::kSuccess, std::nullopt);
    }
}

void RequestLimiter::Slot::throttled(std::optional<double> delay_sec) {
    if (RequestLimiter* owner = std::exchange(owner_, nullptr)) {
        owner->finish(generation_, Outcome::kThrottled, delay_sec);
    }
}

void RequestLimiter::Slot::release() {
    if (RequestLimiter* owner = std::exchange(owner_, nullptr)) {
        owner->finish(generation_, Outcome::kNone, std::nullopt);
    }
}

RequestLimiter::RequestLimiter(RequestLimiterOptions options)
    : options_{std::max(1, options.max_concurrency), std::max(0, options.max_per_minute)},
      created_(Clock::now()),
      limit_(options_.max_concurrency) {
    history_.push_back({0.0, limit_});
}

RequestLimiter::Slot RequestLimiter::acquire(const CancelProbe& cancelled) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        const Clock::time_point now = Clock::now();
        Clock::time_point ready = now;
        if (paused_until_ > now) {
            ready = paused_until_;
        }
        if (options_.max_per_minute > 0) {
            while (!recent_starts_.empty() && recent_starts_.front() + kMinute <= now) {
                recent_starts_.pop_front();
            }
            // With a cap of 2 and starts at 0 s and 10 s, the third may start at 60 s, when the
            // oldest leaves the window.
            if (static_cast<int>(recent_starts_.size()) >= options_.max_per_minute) {
                ready = std::max(ready, recent_starts_.front() + kMinute);
            }
        }
        if (in_flight_ < limit_ && ready <= now) {
            ++in_flight_;
            if (options_.max_per_minute > 0) {
                recent_starts_.push_back(now);
            }
            return Slot(this, generation_);
        }
        // The probe runs without the mutex, so a slow one blocks no other thread. A wake-up sent
        // in this gap can be missed; the bounded wait below keeps that delay to about 50 ms.
        lock.unlock();
        if (is_cancelled(cancelled)) {
            throw CancelledError(kLimiterCancelledMessage);
        }
        lock.lock();
        // Woken early by a released slot; otherwise the probe is asked again.
        const Clock::time_point until =
            ready > now ? std::min(ready, now + kProbeInterval) : now + kProbeInterval;
        changed_.wait_until(lock, until);
    }
}

void RequestLimiter::finish(long generation, Outcome outcome, std::optional<double> delay_sec) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The count may exceed a freshly cut limit: with 8 out and a limit of 4, acquire() starts
        // nothing until five have returned.
        --in_flight_;
        if (outcome == Outcome::kThrottled) {
            ++throttled_;
            successes_in_row_ = 0;
            // With limit 8 and three throttled Slots of generation 0, the first sets limit 4 and
            // generation 1; the other two no longer match.
            if (generation == generation_) {
                ++generation_;
                set_limit_locked(std::max(1, limit_ / 2));
            }
            if (delay_sec && *delay_sec > 0.0) {
                const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(*delay_sec));
                // A later, shorter delay must not cut a longer pause short.
                paused_until_ = std::max(paused_until_, until);
            }
        } else if (outcome == Outcome::kSuccess) {
            ++successes_in_row_;
            // At limit 4, four successes in a row give 5, then five more give 6.
            if (limit_ < options_.max_concurrency && successes_in_row_ >= std::max(2, limit_)) {
                successes_in_row_ = 0;
                set_limit_locked(limit_ + 1);
            }
        }
    }
    changed_.notify_all();
}

// Call with mutex_ held. Halving a limit of 1 leaves it at 1 and adds no history entry.
void RequestLimiter::set_limit_locked(int limit) {
    if (limit == limit_) {
        return;
    }
    limit_ = limit;
    history_.push_back({std::chrono::duration<double>(Clock::now() - created_).count(), limit_});
}

int RequestLimiter::limit() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return limit_;
}

int RequestLimiter::in_flight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_flight_;
}

int RequestLimiter::throttled_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return throttled_;
}

std::vector<RequestLimiter::LimitChange> RequestLimiter::history() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return history_;
}

}  // namespace quillsong::http
