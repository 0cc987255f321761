// The true-peak limiter: holds peaks between samples under its ceiling, leaves the rest alone and
// keeps the signal's length.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "quillsong/infrastructure/audio/loudness_meter.h"
#include "quillsong/infrastructure/audio/true_peak_limiter.h"

namespace quillsong {
namespace {

std::vector<double> tone(double hz, double amplitude, double seconds, double phase = 0.0) {
    std::vector<double> out(static_cast<std::size_t>(seconds * 24000));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = amplitude * std::sin(2 * std::numbers::pi * hz * i / 24000.0 + phase);
    }
    return out;
}

// Runs the limiter over `in` in blocks of `block` samples.
std::vector<double> limit(const std::vector<double>& in, double ceiling_db, std::size_t block,
                          TruePeakLimiter** out_limiter = nullptr) {
    static thread_local std::unique_ptr<TruePeakLimiter> kept;
    kept = std::make_unique<TruePeakLimiter>(24000, 1, std::pow(10.0, ceiling_db / 20.0));
    std::vector<double> out;
    for (std::size_t i = 0; i < in.size(); i += block) {
        kept->process(std::span(in).subspan(i, std::min(block, in.size() - i)), out);
    }
    kept->flush(out);
    if (out_limiter != nullptr) {
        *out_limiter = kept.get();
    }
    return out;
}

LoudnessFigures measure(const std::vector<double>& samples) {
    std::vector<float> f(samples.begin(), samples.end());
    LoudnessMeter meter(24000, 1);
    meter.add(std::span<const float>(f));
    return meter.figures();
}

TEST(TruePeakLimiter, TurnsDownOnlyAroundTheLoudBurst) {
    // Quiet speech level, a loud burst in the middle, quiet again.
    std::vector<double> in = tone(300, 0.05, 2.0);
    const std::vector<double> burst = tone(300, 0.7, 0.2);
    in.insert(in.end(), burst.begin(), burst.end());
    const std::vector<double> tail = tone(300, 0.05, 2.0);
    in.insert(in.end(), tail.begin(), tail.end());

    TruePeakLimiter* limiter = nullptr;
    const auto out = limit(in, -10.0, 4096, &limiter);
    ASSERT_EQ(out.size(), in.size());
    EXPECT_LE(measure(out).true_peak_dbtp, -10.0 + 0.05);
    // A tenth of a second away from the burst nothing changed.
    const std::size_t burst_start = 48000;
    const std::size_t burst_end = 48000 + 4800;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (i + 2400 < burst_start || i > burst_end + 2400 * 3) {
            ASSERT_EQ(out[i], in[i]) << "sample " << i;
        }
    }
    EXPECT_GT(limiter->limited_frames(), 4800U);
    EXPECT_NEAR(20 * std::log10(limiter->min_gain()), -10.0 - 20 * std::log10(0.7), 0.3);
}

TEST(TruePeakLimiter, CatchesPeaksBetweenSamples) {
    // A quarter-rate sine at 45 degrees: every sample sits 3 dB under the wave's crest.
    const auto in = tone(6000, 0.9, 1.0, std::numbers::pi / 4);
    const LoudnessFigures before = measure(in);
    ASSERT_NEAR(before.sample_peak_dbfs, 20 * std::log10(0.9 * std::sqrt(0.5)), 0.01);
    ASSERT_GT(before.true_peak_dbtp, -1.2);
    const auto out = limit(in, -3.0, 1000);
    const LoudnessFigures after = measure(out);
    EXPECT_LE(after.true_peak_dbtp, -3.0 + 0.1);
}

TEST(TruePeakLimiter, QuietSignalPassesUnchangedWhateverTheBlocks) {
    const auto in = tone(440, 0.3, 1.5);
    for (const std::size_t block : {1UL, 7UL, 4096UL, 100000UL}) {
        SCOPED_TRACE(block);
        EXPECT_EQ(limit(in, -6.0, block), in);
    }
}

}  // namespace
}  // namespace quillsong
