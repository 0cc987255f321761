#pragma once

// TruePeakLimiter: holds the true peak of a signal under a ceiling, touching only the stretches
// that would exceed it. For every frame it estimates the peak between samples with a 4x
// oversampling interpolator, works out the gain that frame needs (1 where it is under the
// ceiling), and applies the smallest gain needed within a short look-ahead, ramped in over the
// look-ahead and released afterwards at a steady 10 dB per release time, so it returns to
// exactly 1. The ramp is built so that each frame gets at most
// the gain it needs: the limiter never lets a peak through and never acts where no peak is near.
//
// Streaming: feed blocks of interleaved samples in −1..1 scale; each call hands back as many
// limited samples as are ready (the output runs a fixed delay behind the input), and flush() the
// rest, so the output has exactly the input's length.
//
//   TruePeakLimiter limiter(24000, 1, std::pow(10.0, -3.5 / 20.0));
//   limiter.process(block, out);   // appends to out
//   limiter.flush(out);
//
// One thread per limiter.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace quillsong {

class TruePeakLimiter {
  public:
    // `ceiling` is linear (1.0 = full scale). Look-ahead 5 ms; release 80 ms per 10 dB.
    TruePeakLimiter(int sample_rate, int channels, double ceiling, double lookahead_ms = 5.0,
                    double release_ms = 80.0);

    void process(std::span<const double> samples, std::vector<double>& out);
    // Hands back the rest; the limiter takes no more input afterwards.
    void flush(std::vector<double>& out);

    // Frames the limiter turned down, and the deepest reduction (linear gain, 1.0 for none).
    std::uint64_t limited_frames() const { return limited_frames_; }
    double min_gain() const { return min_gain_; }

  private:
    void push_frame(const double* frame, std::vector<double>& out);

    int channels_;
    double ceiling_;
    std::size_t lookahead_;  // frames
    double release_step_;    // per frame, so the gain rises 10 dB per release time

    std::uint64_t frames_in_ = 0;
    std::uint64_t frames_out_ = 0;
    std::deque<double> history_;  // the last frames, interleaved, for the interpolator
    std::deque<double> delayed_;  // frames waiting for their gain, interleaved
    // The sliding minimum of the needed gains over the look-ahead: (frame number, gain).
    std::deque<std::pair<std::uint64_t, double>> minimum_;
    double released_ = 1.0;
    std::deque<double> ramp_;  // the last lookahead + 1 released gains
    double ramp_sum_ = 0.0;
    std::size_t ramp_below_one_ = 0;
    std::uint64_t limited_frames_ = 0;
    double min_gain_ = 1.0;
};

}  // namespace quillsong
