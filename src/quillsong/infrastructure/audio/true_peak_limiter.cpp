#include "quillsong/infrastructure/audio/true_peak_limiter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace quillsong {

namespace {

// The interpolator: 12 taps around each point between two samples, frames c-5 .. c+6 for the
// points at c + 1/4, c + 1/2 and c + 3/4 (a Hann-windowed sinc, each phase summing to 1).
constexpr int kTaps = 12;
constexpr int kBefore = 5;                   // taps before the frame
constexpr int kAfter = kTaps - kBefore - 1;  // taps after it: the estimate's delay in frames
constexpr int kPhases = 3;

using Phase = std::array<double, kTaps>;

const std::array<Phase, kPhases>& interpolator() {
    static const std::array<Phase, kPhases> phases = [] {
        std::array<Phase, kPhases> out{};
        for (int p = 0; p < kPhases; ++p) {
            const double frac = (p + 1) / 4.0;
            double sum = 0.0;
            for (int t = 0; t < kTaps; ++t) {
                const double x = frac - (t - kBefore);  // distance from tap to the point
                const double sinc =
                    x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
                const double w = 0.5 + 0.5 * std::cos(std::numbers::pi * x / (kTaps / 2.0));
                out[p][t] = sinc * w;
                sum += out[p][t];
            }
            for (double& c : out[p]) {
                c /= sum;
            }
        }
        return out;
    }();
    return phases;
}

}  // namespace

TruePeakLimiter::TruePeakLimiter(int sample_rate, int channels, double ceiling, double lookahead_ms,
                                 double release_ms)
    : channels_(std::max(1, channels)),
      ceiling_(ceiling),
      lookahead_(
          std::max<std::size_t>(1, static_cast<std::size_t>(sample_rate * lookahead_ms / 1000.0))),
      release_step_(std::pow(10.0, 0.5 / std::max(1.0, sample_rate * release_ms / 1000.0))) {
    const auto ch = static_cast<std::size_t>(channels_);
    // The interpolator sees silence before the first frame.
    history_.assign((kTaps - 1) * ch, 0.0);
    // Look-ahead frames of silence run first: their gains ramp in any reduction the opening
    // frames need, and their output is dropped.
    std::vector<double> ignored;
    const std::vector<double> silence(ch, 0.0);
    for (std::size_t i = 0; i < lookahead_; ++i) {
        push_frame(silence.data(), ignored);
    }
}

void TruePeakLimiter::process(std::span<const double> samples, std::vector<double>& out) {
    const auto ch = static_cast<std::size_t>(channels_);
    for (std::size_t i = 0; i + ch <= samples.size(); i += ch) {
        push_frame(samples.data() + i, out);
    }
}

void TruePeakLimiter::flush(std::vector<double>& out) {
    const std::vector<double> silence(static_cast<std::size_t>(channels_), 0.0);
    const std::uint64_t real_frames = frames_in_ - lookahead_;
    while (frames_out_ < real_frames + lookahead_) {
        push_frame(silence.data(), out);
    }
    // The silence pushed in counts as input but its output is not wanted.
    frames_in_ = frames_out_;
}

void TruePeakLimiter::push_frame(const double* frame, std::vector<double>& out) {
    const auto ch = static_cast<std::size_t>(channels_);
    const auto L = lookahead_;
    for (std::size_t c = 0; c < ch; ++c) {
        history_.push_back(frame[c]);
        delayed_.push_back(frame[c]);
    }
    while (history_.size() > kTaps * ch) {
        history_.pop_front();
    }
    ++frames_in_;

    // The frame whose neighbourhood is now complete: its peak between samples and needed gain.
    if (frames_in_ <= static_cast<std::uint64_t>(kAfter)) {
        return;
    }
    const std::uint64_t c_index = frames_in_ - 1 - kAfter;
    double peak = 0.0;
    for (std::size_t c = 0; c < ch; ++c) {
        peak = std::max(peak, std::abs(history_[kBefore * ch + c]));
        for (const Phase& phase : interpolator()) {
            double value = 0.0;
            for (int t = 0; t < kTaps; ++t) {
                value += phase[static_cast<std::size_t>(t)] *
                         history_[static_cast<std::size_t>(t) * ch + c];
            }
            peak = std::max(peak, std::abs(value));
        }
    }
    const double need = peak > ceiling_ ? ceiling_ / peak : 1.0;
    while (!minimum_.empty() && minimum_.back().second >= need) {
        minimum_.pop_back();
    }
    minimum_.emplace_back(c_index, need);

    // The frame whose whole look-ahead is known: the least gain it or the frames up to L after it
    // need, released smoothly, then averaged over the last L + 1 frames. Every frame of that
    // average looked ahead over this frame, so none of them exceeds this frame's need.
    if (c_index < L) {
        return;
    }
    const std::uint64_t j = c_index - L;
    while (minimum_.front().first < j) {
        minimum_.pop_front();
    }
    const double lowest = minimum_.front().second;
    released_ = std::min({lowest, released_ * release_step_, 1.0});
    ramp_.push_back(released_);
    ramp_sum_ += released_;
    ramp_below_one_ += released_ < 1.0 ? 1 : 0;
    if (ramp_.size() > L + 1) {
        ramp_sum_ -= ramp_.front();
        ramp_below_one_ -= ramp_.front() < 1.0 ? 1 : 0;
        ramp_.pop_front();
    }
    if (ramp_below_one_ == 0) {
        ramp_sum_ = static_cast<double>(ramp_.size());  // exact again: no rounding drift
    }
    // Before L + 1 gains exist the average runs over the leading silence's gains, which are 1
    // only when nothing near the start needs less.
    double gain = ramp_below_one_ == 0 ? 1.0 : ramp_sum_ / static_cast<double>(ramp_.size());
    if (ramp_.size() <= L) {
        gain = std::min(gain, lowest);
    }
    gain = std::min(gain, 1.0);

    const bool wanted = frames_out_ >= L;  // the leading silence's output is dropped
    if (wanted) {
        if (gain < 1.0 - 1e-12) {
            ++limited_frames_;
            min_gain_ = std::min(min_gain_, gain);
        }
        for (std::size_t c = 0; c < ch; ++c) {
            out.push_back(delayed_[c] * gain);
        }
    }
    for (std::size_t c = 0; c < ch; ++c) {
        delayed_.pop_front();
    }
    ++frames_out_;
}

}  // namespace quillsong
