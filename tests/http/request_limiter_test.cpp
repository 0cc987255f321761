// The request limiter: concurrency that halves on a burst of 429s and grows back after runs of
// successes, the pause a 429 asks for, the per-minute cap, and a stop while waiting.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "quillsong/common/errors.h"
#include "quillsong/infrastructure/http/request_limiter.h"

namespace quillsong::http {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(RequestLimiter, ABurstOfThrottledAnswersHalvesOnceAndPausesForTheDelay) {
    RequestLimiter limiter({.max_concurrency = 8});
    std::vector<RequestLimiter::Slot> slots;
    for (int i = 0; i < 8; ++i) {
        slots.push_back(limiter.acquire());
    }
    EXPECT_EQ(limiter.in_flight(), 8);
    // Three requests of the same burst come back 429: one halving, not three.
    for (int i = 0; i < 3; ++i) {
        slots[static_cast<std::size_t>(i)].throttled(0.2);
    }
    EXPECT_EQ(limiter.limit(), 4);
    EXPECT_EQ(limiter.throttled_count(), 3);
    for (auto& slot : slots) {
        slot.release();
    }
    const auto start = Clock::now();
    RequestLimiter::Slot next = limiter.acquire();
    EXPECT_GE(seconds_since(start), 0.15);  // nothing starts before the delay has passed

    // A 429 of a request sent after the limit fell halves it again.
    next.throttled(std::nullopt);
    EXPECT_EQ(limiter.limit(), 2);
    const auto history = limiter.history();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].limit, 8);
    EXPECT_EQ(history[1].limit, 4);
    EXPECT_EQ(history[2].limit, 2);
}

TEST(RequestLimiter, RunsOfSuccessesGrowTheLimitBackByOne) {
    RequestLimiter limiter({.max_concurrency = 4});
    limiter.acquire().throttled(std::nullopt);
    limiter.acquire().throttled(std::nullopt);
    ASSERT_EQ(limiter.limit(), 1);
    // A run as long as the limit, at least 2, adds one; a throttled answer starts the run again.
    const std::vector<int> expected = {1, 2, 2, 3, 3, 3, 4, 4, 4, 4, 4};
    for (const int limit : expected) {
        limiter.acquire().succeeded();
        EXPECT_EQ(limiter.limit(), limit);
    }
    // Only the limit's slots are handed out at once.
    std::vector<RequestLimiter::Slot> slots;
    for (int i = 0; i < 4; ++i) {
        slots.push_back(limiter.acquire());
    }
    bool stop = false;
    int asked = 0;
    EXPECT_THROW(limiter.acquire([&] { return ++asked > 2 || stop; }), CancelledError);
}

TEST(RequestLimiter, APerMinuteCapHoldsTheNextStartAndAStopEndsTheWait) {
    RequestLimiter limiter({.max_concurrency = 8, .max_per_minute = 3});
    for (int i = 0; i < 3; ++i) {
        limiter.acquire().succeeded();
    }
    const auto start = Clock::now();
    try {
        limiter.acquire([&] { return seconds_since(start) > 0.2; });
        ADD_FAILURE() << "a fourth start within the minute";
    } catch (const CancelledError& error) {
        EXPECT_STREQ(error.what(), kLimiterCancelledMessage);
    }
    EXPECT_LT(seconds_since(start), 0.35);  // the probe is asked every 50 ms
    EXPECT_EQ(limiter.in_flight(), 0);
}

}  // namespace
}  // namespace quillsong::http
