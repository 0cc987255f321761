/*
 * Estimates download speed, remaining time and percentage from a sliding window of timed byte
 * counts, and formats the remaining time for display. Each update adds one sample and drops the
 * oldest beyond the window, so reset must come between two downloads that share an engine.
 */
#include "quillsong/application/services/eta_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

namespace quillsong {

EtaEngine::EtaEngine()
    : clock_([] {
          return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
      }) {}

EtaReading EtaEngine::update(std::int64_t downloaded, std::int64_t total) {
    samples_.emplace_back(clock_(), downloaded);
    while (samples_.size() > WINDOW_SIZE) {
        samples_.pop_front();
    }

    EtaReading reading;
    // Set before the early return below, so the first report already shows a percentage. It passes
    // 100 when downloaded exceeds total.
    if (total > 0 && downloaded > 0) {
        // Whole-number arithmetic rounds down exactly; the first form cannot overflow.
        const std::int64_t percent = downloaded <= std::numeric_limits<std::int64_t>::max() / 100
                                         ? downloaded * 100 / total
                                         : downloaded / total * 100;
        reading.percent =
            static_cast<int>(std::min<std::int64_t>(percent, std::numeric_limits<int>::max()));
    }
    if (samples_.size() < 2) {
        return reading;
    }

    const auto& [oldest_time, oldest_bytes] = samples_.front();
    const auto& [newest_time, newest_bytes] = samples_.back();
    // The floor of one millisecond avoids a division by zero when reports share a clock reading.
    const double elapsed = std::max(newest_time - oldest_time, 0.001);
    // A byte count that went backwards reads as speed 0, which leaves eta at 0.
    reading.speed = std::max(static_cast<double>(newest_bytes - oldest_bytes) / elapsed, 0.0);
    const std::int64_t remaining = std::max<std::int64_t>(total - downloaded, 0);
    if (reading.speed > 0) {
        reading.eta =
            static_cast<std::int64_t>(std::floor(static_cast<double>(remaining) / reading.speed));
    }
    return reading;
}

std::string format_time_left(std::int64_t seconds) {
    if (seconds <= 0) {
        return "Time left: --:--:--";
    }
    char text[64];
    std::snprintf(text, sizeof text, "Time left: %02lld:%02lld:%02lld",
                  static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds % 3600 / 60),
                  static_cast<long long>(seconds % 60));
    return text;
}

}  // namespace quillsong
