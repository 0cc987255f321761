#pragma once

// Speed and time-left estimate of a download, from the last few progress reports.
//
// The engine keeps a window of at most 5 samples (time, bytes downloaded so far); the speed is
// averaged over the span of the window, that is over the last four intervals between reports.
// Not thread-safe: one engine belongs to one download and is fed from its thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>

namespace quillsong {

struct EtaReading {
    double speed = 0.0;    // bytes per second, never negative
    std::int64_t eta = 0;  // whole seconds left; 0 when unknown
    int percent = 0;       // downloaded * 100 / total rounded down; 0 when the total is unknown
};

class EtaEngine {
  public:
    static constexpr std::size_t WINDOW_SIZE = 5;

    // Seconds on a steady clock; tests pass a clock they control.
    using Clock = std::function<double()>;

    EtaEngine();
    explicit EtaEngine(Clock clock) : clock_(std::move(clock)) {}

    // Adds the sample (now, downloaded) and returns the estimate. With fewer than two samples
    // the speed and eta are 0 (the first report of a download always reads 0 and 0).
    EtaReading update(std::int64_t downloaded, std::int64_t total);
    // Empties the window (a new download starts its estimate afresh).
    void reset() { samples_.clear(); }

  private:
    Clock clock_;
    std::deque<std::pair<double, std::int64_t>> samples_;
};

// "Time left: --:--:--" for seconds <= 0; otherwise "Time left: HH:MM:SS", each field with at
// least two digits (hours may grow past 99): 3725 gives "Time left: 01:02:05".
std::string format_time_left(std::int64_t seconds);

}  // namespace quillsong
