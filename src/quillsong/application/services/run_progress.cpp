/*
 * Turns the start of each chunk into progress figures and formats durations. The first on_chunk
 * call fixes the start time that elapsed_sec measures from.
 */
#include "quillsong/application/services/run_progress.h"

#include <algorithm>
#include <cstdio>

namespace quillsong {

RunProgress RunProgressClock::on_chunk(int chunk, int total, Clock::time_point now) {
    if (!started_) {
        started_ = now;
    }
    RunProgress progress;
    progress.chunk = chunk;
    progress.total = total;
    progress.elapsed_sec = elapsed_sec(now);
    // The chunk about to start is not finished, hence the minus one: chunk 3 of 12 gives 2 done
    // and 16 percent.
    const int done = std::clamp(chunk - 1, 0, std::max(total, 0));
    progress.percent = total > 0 ? done * 100 / total : 0;
    if (done > 0) {
        progress.left_sec = progress.elapsed_sec / done * (total - done);
    }
    return progress;
}

double RunProgressClock::elapsed_sec(Clock::time_point now) const {
    if (!started_) {
        return 0.0;
    }
    return std::max(0.0, std::chrono::duration<double>(now - *started_).count());
}

std::string clock_text(double seconds) {
    // Rounding before the split carries over properly: 59.6 becomes 60 and prints "1:00".
    const long long total = static_cast<long long>(std::max(0.0, seconds) + 0.5);
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, (total / 60) % 60,
                      total % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    }
    return text;
}

}  // namespace quillsong
