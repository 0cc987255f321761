#pragma once

// How far a narration run has come and how long it still needs: the figures the command-line
// bar and the desktop's progress bar show, from the run's "chunk i of n is about to start" calls.
//
// The time left is the mean time of the chunks finished so far times the chunks still to make;
// it is unknown until the first chunk has finished.
//
//   RunProgressClock clock;
//   const RunProgress p = clock.on_chunk(3, 12);  // before chunk 3
//   p.percent;                 // 16: two of twelve chunks finished
//   clock_text(*p.left_sec);   // "0:45"
//
// A clock belongs to one run and one thread; it keeps only the run's start.

#include <chrono>
#include <optional>
#include <string>

namespace quillsong {

struct RunProgress {
    int chunk = 0;  // 1-based, the chunk about to start
    int total = 0;
    int percent = 0;                 // chunks finished of the total, 0 to 100
    double elapsed_sec = 0.0;        // since the first chunk started
    std::optional<double> left_sec;  // absent until a chunk has finished
};

class RunProgressClock {
  public:
    using Clock = std::chrono::steady_clock;

    // Chunk `chunk` of `total` is about to start at `now`; the first call starts the clock.
    RunProgress on_chunk(int chunk, int total, Clock::time_point now = Clock::now());

    // Seconds since the first chunk started; 0 before it.
    double elapsed_sec(Clock::time_point now = Clock::now()) const;

  private:
    std::optional<Clock::time_point> started_;
};

// A duration in whole seconds (rounded) as "m:ss", or "h:mm:ss" from one hour on.
std::string clock_text(double seconds);

}  // namespace quillsong
