// Loudness figures of known signals against their published values: ITU-R BS.1770-4 (a 997 Hz
// sine at 0 dBFS in one front channel reads -3.01 LKFS, so at -20 dBFS -23.01), EBU Tech 3341
// case 1 (a stereo 1 kHz sine at -23 dBFS reads -23.0 LUFS), and the silence and noise cases.

#include <gtest/gtest.h>

#include <cmath>

#include "delivery/signals.h"
#include "quillsong/common/files.h"
#include "quillsong/infrastructure/audio/loudness_meter.h"

namespace quillsong {
namespace {

using testing::sine;
using testing::white_noise;

struct KnownSignal {
    const char* name;
    std::vector<std::int16_t> samples;
    int rate;
    int channels;
    double integrated_lufs;
    double true_peak_dbtp;
    double rms_dbfs;
};

TEST(LoudnessMeter, KnownSinesReadTheirPublishedValues) {
    const std::vector<KnownSignal> cases = {
        {"997 Hz at -20 dBFS, mono 48 kHz", sine(997, -20, 20, 48000), 48000, 1, -23.01, -20.0,
         -23.01},
        {"997 Hz at -20 dBFS, mono 24 kHz", sine(997, -20, 20, 24000), 24000, 1, -23.01, -20.0,
         -23.01},
        {"1 kHz at -23 dBFS, stereo 48 kHz", sine(1000, -23, 20, 48000, 2), 48000, 2, -23.0, -23.0,
         -26.01},
    };
    for (const KnownSignal& c : cases) {
        SCOPED_TRACE(c.name);
        LoudnessMeter meter(c.rate, c.channels);
        meter.add(c.samples);
        const LoudnessFigures f = meter.figures();
        EXPECT_NEAR(f.integrated_lufs, c.integrated_lufs, 0.05);
        EXPECT_NEAR(f.true_peak_dbtp, c.true_peak_dbtp, 0.1);
        EXPECT_NEAR(f.sample_peak_dbfs, c.true_peak_dbtp, 0.1);
        EXPECT_NEAR(f.rms_dbfs, c.rms_dbfs, 0.02);
        EXPECT_NEAR(f.noise_floor_dbfs, c.rms_dbfs, 0.05);  // a steady tone has no quieter part
        EXPECT_NEAR(f.loudness_range_lu, 0.0, 0.1);
        EXPECT_NEAR(f.duration_sec, 20.0, 1e-9);
    }
}

TEST(LoudnessMeter, SilenceHasNoMeasurableLevel) {
    LoudnessMeter meter(24000, 1);
    meter.add(std::vector<std::int16_t>(24000 * 5, 0));
    const LoudnessFigures f = meter.figures();
    EXPECT_TRUE(std::isinf(f.integrated_lufs) && f.integrated_lufs < 0);
    EXPECT_TRUE(std::isinf(f.true_peak_dbtp) && f.true_peak_dbtp < 0);
    EXPECT_TRUE(std::isinf(f.rms_dbfs) && f.rms_dbfs < 0);
    EXPECT_TRUE(std::isinf(f.noise_floor_dbfs) && f.noise_floor_dbfs < 0);
    EXPECT_EQ(f.loudness_range_lu, 0.0);
}

TEST(LoudnessMeter, SteadyNoiseReadsItsLevelEverywhere) {
    LoudnessMeter meter(24000, 1);
    meter.add(white_noise(-30.0, 10.0));
    const LoudnessFigures f = meter.figures();
    EXPECT_NEAR(f.rms_dbfs, -30.0, 0.05);
    // White noise is steady: its quietest windows sit within a decibel of its RMS.
    EXPECT_NEAR(f.noise_floor_dbfs, -30.0, 1.0);
    EXPECT_LT(f.loudness_range_lu, 1.0);
    // K-weighting lifts the highs, where white noise has most of its power.
    EXPECT_GT(f.integrated_lufs, -30.0);
    EXPECT_LT(f.integrated_lufs, -26.0);
}

TEST(LoudnessMeter, NoiseFloorIsTheQuietestPauses) {
    // Speech at the studio level, the pauses filled with noise at -70 dBFS.
    const auto samples = testing::speech_like(30.0, -70.0);
    LoudnessMeter meter(24000, 1);
    meter.add(samples);
    const LoudnessFigures f = meter.figures();
    EXPECT_NEAR(f.rms_dbfs, 20 * std::log10(1600.0 / 32768.0), 0.05);
    EXPECT_NEAR(f.noise_floor_dbfs, -70.0, 1.5);
}

// Told the length up front, the meter keeps only the quietest windows for the noise floor: the
// same figures as keeping every window, mono and stereo, added in one block or in pieces.
TEST(LoudnessMeter, KnownLengthKeepsOnlyTheQuietestWindows) {
    for (const int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        std::vector<std::int16_t> samples;
        for (const std::int16_t s : testing::speech_like(40.0, -62.0)) {
            samples.insert(samples.end(), static_cast<std::size_t>(channels), s);
        }
        LoudnessMeter all(24000, channels);
        all.add(samples);
        LoudnessMeter told(24000, channels);
        told.expect_frames(samples.size() / static_cast<std::size_t>(channels));
        for (std::size_t i = 0; i < samples.size(); i += 7000) {
            told.add(
                std::span(samples).subspan(i, std::min<std::size_t>(7000, samples.size() - i)));
        }
        const LoudnessFigures a = all.figures();
        const LoudnessFigures b = told.figures();
        EXPECT_NEAR(b.noise_floor_dbfs, a.noise_floor_dbfs, 1e-9);
        EXPECT_NEAR(b.rms_dbfs, a.rms_dbfs, 1e-9);
        EXPECT_DOUBLE_EQ(b.integrated_lufs, a.integrated_lufs);
        EXPECT_DOUBLE_EQ(b.loudness_range_lu, a.loudness_range_lu);
    }
}

TEST(LoudnessMeter, BlocksSplitInsideFramesMeasureAsOne) {
    const auto stereo = sine(440, -12, 3, 24000, 2);
    LoudnessMeter whole(24000, 2);
    whole.add(stereo);
    LoudnessMeter pieces(24000, 2);
    for (std::size_t i = 0; i < stereo.size(); i += 1001) {  // odd blocks split frames
        pieces.add(std::span(stereo).subspan(i, std::min<std::size_t>(1001, stereo.size() - i)));
    }
    EXPECT_DOUBLE_EQ(whole.figures().integrated_lufs, pieces.figures().integrated_lufs);
    EXPECT_DOUBLE_EQ(whole.figures().rms_dbfs, pieces.figures().rms_dbfs);
}

TEST(LoudnessMeter, MeasuresWavFilesInBlocks) {
    TempDir dir;
    const auto samples = sine(997, -20, 12, 24000);
    testing::write_test_wav(dir.path() / "tone.wav", samples);
    const LoudnessFigures f = measure_wav_loudness(dir.path() / "tone.wav");
    EXPECT_NEAR(f.integrated_lufs, -23.01, 0.05);
    EXPECT_EQ(f.sample_rate, 24000);
    EXPECT_EQ(f.channels, 1);
    EXPECT_NEAR(f.duration_sec, 12.0, 1e-9);
}

}  // namespace
}  // namespace quillsong
