/*
 * Checks how a chunk of audio is measured, scored and judged. analyze turns PCM into a
 * ChunkResult, quality_score weighs its numbers, and diagnose compares them with the thresholds
 * and returns the reasons in a fixed order. Some tests build a ChunkResult by hand to isolate the
 * scoring or the message text; the others start from small buffers whose measurements can be
 * worked out on paper. The default analyzer expects 24000 mono samples of two bytes per second.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "audio_test_util.h"
#include "quillsong/application/services/audio_quality_analyzer.h"
#include "quillsong/common/decimal_text.h"
#include "quillsong/common/errors.h"

namespace quillsong {
namespace {

using testing::constant_pcm;
using testing::pcm_of;

// Builds a result without audio, so that the score depends on these four values alone. The peak is
// chosen to agree with the clipping flag.
ChunkResult measured(double loudness, double silence, bool clipping, double energy_std) {
    return ChunkResult(1, nullptr, 1.0, loudness, silence, clipping, clipping ? 32767 : 1000,
                       energy_std);
}

// The sign flips between each two neighbours, which gives the highest possible crossing rate while
// the RMS equals the amplitude.
std::string alternating(std::size_t n, int amplitude) {
    std::vector<int> samples(n);
    for (std::size_t i = 0; i < n; ++i) {
        samples[i] = i % 2 == 0 ? amplitude : -amplitude;
    }
    return pcm_of(samples);
}

TEST(ChunkResult, QualityScoreAndDecibels) {
    // The full score is 0.3 for loudness, 0.3 for little silence, 0.2 for no clipping and 0.2 for
    // energy variation. Loudness 1600 and deviation 400 earn their full parts.
    EXPECT_DOUBLE_EQ(measured(1600, 0, false, 400).quality_score(), 1.0);
    EXPECT_DOUBLE_EQ(round_to(measured(3200, 0, false, 400).quality_score(), 4), 0.91);
    // Half the ideal loudness earns half its part, 0.15. Too loud also costs: 3200 loses 0.09
    // above, and 7000 loses the whole 0.3 below.
    EXPECT_DOUBLE_EQ(measured(800, 0, false, 400).quality_score(), 0.3 + 0.15 + 0.2 + 0.2);
    EXPECT_DOUBLE_EQ(measured(7000, 0, false, 400).quality_score(), 0.3 + 0.2 + 0.2);
    EXPECT_DOUBLE_EQ(measured(1600, 0, true, 400).quality_score(), 0.8);
    // No energy variation measured: E = 0.5; far from the ideal: E = 0.
    EXPECT_DOUBLE_EQ(measured(1600, 0, false, 0).quality_score(), 0.9);
    EXPECT_DOUBLE_EQ(measured(1600, 0, false, 3400).quality_score(), 0.8);
    // 1900 is 1500 away from the ideal 400, half the distance at which 3400 reaches zero, so E =
    // 0.5 and adds 0.1.
    EXPECT_DOUBLE_EQ(measured(1600, 0, false, 1900).quality_score(), 0.3 + 0.3 + 0.2 + 0.1);
    // The logarithm of zero has no finite value, so silence is reported at a floor of -96 dB. Full
    // scale, 32768, is 0 dB.
    EXPECT_DOUBLE_EQ(measured(0, 0, false, 0).loudness_db(), -96.0);
    EXPECT_DOUBLE_EQ(measured(32768, 0, false, 0).loudness_db(), 0.0);
    EXPECT_NEAR(measured(1600, 0, false, 0).loudness_db(), -26.2266, 1e-4);
    EXPECT_EQ(measured(1, 0, false, 0).audio_bytes(), "");
}

TEST(AudioQualityAnalyzer, EmptyBufferFailsWithThreeReasons) {
    const AudioQualityAnalyzer analyzer;
    const auto r = analyzer.analyze(std::string(), 4);
    EXPECT_EQ(r.chunk_index, 4);
    EXPECT_EQ(r.duration, 0.0);
    EXPECT_EQ(r.loudness, 0.0);
    EXPECT_EQ(r.peak, 0);
    EXPECT_EQ(r.silence_ratio, 0.0);
    EXPECT_EQ(r.energy_std, 0.0);
    EXPECT_EQ(r.speech_presence_prob, 0.0);
    // 0 for loudness + 0.3 + 0.2 + 0.1. That is above the 0.55 limit, so the score is not among
    // the reasons, and acceptance cannot rest on the score alone.
    EXPECT_DOUBLE_EQ(r.quality_score(), 0.6);
    EXPECT_EQ(analyzer.diagnose(r), (std::vector<std::string>{
                                        "too_short: duration 0.00s < 0.5s",
                                        "low_energy: RMS 0 < 200",
                                        "no_speech: speech_prob 0.00% < 30%",
                                    }));
    EXPECT_FALSE(analyzer.is_acceptable(r));
}

TEST(AudioQualityAnalyzer, OneSecondOfSilence) {
    const AudioQualityAnalyzer analyzer;
    const auto r = analyzer.analyze(constant_pcm(24000, 0));
    EXPECT_EQ(r.silence_ratio, 1.0);
    EXPECT_DOUBLE_EQ(r.duration, 1.0);
    EXPECT_EQ(r.energy_std, 0.0);  // ten frames, all alike
    // Full silence loses the loudness and silence parts, leaving 0.2 for no clipping and 0.1 for
    // unmeasured variation.
    EXPECT_DOUBLE_EQ(r.quality_score(), 0.3);
    EXPECT_EQ(analyzer.diagnose(r), (std::vector<std::string>{
                                        "too_silent: silence_ratio 100.00% > 40%",
                                        "low_energy: RMS 0 < 200",
                                        "no_speech: speech_prob 0.00% < 30%",
                                        "low_quality_score: 0.300 < 0.55",
                                    }));
}

TEST(AudioQualityAnalyzer, AlternatingSamplesAreNoise) {
    const AudioQualityAnalyzer analyzer;
    const auto r = analyzer.analyze(alternating(24000, 1000));
    // Exactly 1.0 because crossings are divided by the 23999 neighbouring pairs, not by the 24000
    // samples.
    EXPECT_EQ(r.zero_crossing_rate, 1.0);
    EXPECT_EQ(r.loudness, 1000.0);
    // The speech estimate does not look at crossings, so loud noise scores as speech and the ZCR
    // limit has to catch it.
    EXPECT_EQ(r.speech_presence_prob, 1.0);
    EXPECT_EQ(analyzer.diagnose(r), std::vector<std::string>{"noisy: ZCR 1.000 > 0.35"});
}

TEST(AudioQualityAnalyzer, ClippingStartsAbove32440) {
    const AudioQualityAnalyzer analyzer;
    const auto at = analyzer.analyze(pcm_of({0, 32440, -100}));
    EXPECT_FALSE(at.has_clipping);
    EXPECT_EQ(at.peak, 32440);
    // The peak is an absolute value, so a negative sample can clip too.
    const auto above = analyzer.analyze(pcm_of({0, -32441, 100}));
    EXPECT_TRUE(above.has_clipping);
    EXPECT_EQ(above.peak, 32441);
    const auto reasons = analyzer.diagnose(above);
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), "clipping: peak 32441"), reasons.end());
    // The check can be switched off.
    QualityThresholds lenient;
    lenient.max_clipping = false;
    // diagnose works from the stored measurements, so the same result can be judged again under
    // other thresholds without a new analysis.
    const auto no_check = AudioQualityAnalyzer(24000, 1, 2, lenient).diagnose(above);
    EXPECT_EQ(std::find(no_check.begin(), no_check.end(), "clipping: peak 32441"), no_check.end());
}

TEST(AudioQualityAnalyzer, FramesOf2400Samples) {
    const AudioQualityAnalyzer analyzer;
    // 2400 samples: one frame, no deviation, so E = 0.5.
    const auto one = analyzer.analyze(constant_pcm(2400, 1600));
    EXPECT_EQ(one.energy_std, 0.0);
    EXPECT_DOUBLE_EQ(one.quality_score(), 0.3 + 0.3 + 0.2 + 0.1);
    // 2401 samples: frames of 2400 and 1 sample (RMS 1600 and 0).
    const auto two = analyzer.analyze(constant_pcm(2400, 1600) + pcm_of({0}));
    // The deviation divides by n - 1: the mean is 800, both frames are 800 away, and the squares
    // are divided by 1. The one-sample frame weighs as much as the full one, here and in the
    // speech share below.
    EXPECT_DOUBLE_EQ(two.energy_std, std::sqrt(2 * 800.0 * 800.0));
    EXPECT_DOUBLE_EQ(two.speech_presence_prob, 0.5);
}

TEST(AudioQualityAnalyzer, SignClassesAndCentroid) {
    const AudioQualityAnalyzer analyzer;
    // -5 -> 0 is a crossing (zero is non-negative); 0 -> 3 is not.
    const auto r = analyzer.analyze(pcm_of({-5, 0, 3, 4}));
    EXPECT_DOUBLE_EQ(r.zero_crossing_rate, 1.0 / 3.0);
    // Weighted position: (5*1 + 0*2 + 3*3 + 4*4) / 12 = 2.5, over 4 samples.
    EXPECT_DOUBLE_EQ(r.spectral_centroid, 2.5 / 4.0);
    EXPECT_DOUBLE_EQ(r.silence_ratio, 1.0);
    // A trailing odd byte is ignored by the measurements, not by the duration.
    const auto odd = analyzer.analyze(pcm_of({1000, -1000}) + "x");
    EXPECT_EQ(odd.loudness, 1000.0);
    EXPECT_DOUBLE_EQ(odd.duration, 5.0 / 48000.0);
    EXPECT_EQ(analyzer.analyze(std::string()).spectral_centroid, 0.0);
}

TEST(AudioQualityAnalyzer, HealthySpeechLikeAudioPasses) {
    const AudioQualityAnalyzer analyzer;
    // Two seconds of a 150 Hz tone whose loudness swings every 100 ms.
    std::vector<int> samples(48000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Each block of 2400 samples is one analysis frame and holds 15 whole cycles. Frame RMS
        // thus alternates between about 1838 and 990, which gives a deviation near the ideal 400.
        const double envelope = (i / 2400) % 2 == 0 ? 2600.0 : 1400.0;
        samples[i] =
            static_cast<int>(envelope * std::sin(2 * std::numbers::pi * 150.0 * i / 24000.0));
    }
    const auto r = analyzer.analyze(pcm_of(samples));
    EXPECT_TRUE(analyzer.is_acceptable(r)) << ::testing::PrintToString(analyzer.diagnose(r));
    // A tone crosses zero twice per cycle, so 150 Hz gives 300 crossings a second.
    EXPECT_NEAR(r.zero_crossing_rate, 300.0 / 24000.0, 0.001);
    EXPECT_NEAR(r.spectral_centroid, 0.5, 0.02);
}

TEST(AudioQualityAnalyzer, KeepsTheCallersBufferAndRejectsOtherWidths) {
    const auto pcm = std::make_shared<const std::string>(constant_pcm(12000, 500));
    const auto r = AudioQualityAnalyzer().analyze(pcm);
    // The result shares the caller's buffer instead of copying it.
    EXPECT_EQ(r.audio.get(), pcm.get());
    try {
        AudioQualityAnalyzer(24000, 1, 4).analyze(constant_pcm(10, 1));
        ADD_FAILURE() << "no error";
    } catch (const InvalidArgumentError& error) {
        EXPECT_STREQ(error.what(), "Unsupported sample_width=4; expected 2 (PCM16).");
    }
    // An empty buffer returns before the width is checked, so it does not throw.
    EXPECT_EQ(AudioQualityAnalyzer(24000, 1, 4).analyze(std::string()).duration, 0.0);
}

TEST(AudioQualityAnalyzer, LimitsAreWrittenAsShortestDecimals) {
    QualityThresholds t;
    t.min_duration = 1.0;
    t.max_zcr = 0.3;
    t.min_quality_score = 0.625;
    // Printed as a whole percentage with ties going to the even digit: 12.5 becomes 12, as RMS
    // 150.5 becomes 150.
    t.max_silence_ratio = 0.125;
    const AudioQualityAnalyzer analyzer(24000, 1, 2, t);
    // The last three arguments are crossing rate, centroid and speech probability. The score is
    // 0.3 × 150.5 / 1600 + 0.15 + 0.2 + 0.1 = 0.478.
    const auto reasons = analyzer.diagnose(
        ChunkResult(1, nullptr, 0.305, 150.5, 0.5, false, 900, 0.0, 0.4, 0.0, 0.2));
    EXPECT_EQ(reasons, (std::vector<std::string>{
                           "too_short: duration 0.30s < 1.0s",
                           "too_silent: silence_ratio 50.00% > 12%",
                           "low_energy: RMS 150 < 200",
                           "no_speech: speech_prob 20.00% < 30%",
                           "noisy: ZCR 0.400 > 0.3",
                           "low_quality_score: 0.478 < 0.625",
                       }));
}

}  // namespace
}  // namespace quillsong
