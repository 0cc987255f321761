/*
 * Pins down the arithmetic of the PCM16 helpers and of the number formatting with small inputs
 * whose results can be worked out by hand. Most audio cases build a byte string from whole
 * numbers, pass it with width, sample rate and channel count, and compare a number or the samples
 * read back. Normalising combines the parts tested before it: an RMS gives a limited gain, which
 * then scales the samples. Many inputs sit exactly on a rounding tie, a clamp or an early return,
 * so a small change in the order of operations shows up.
 */
#include <gtest/gtest.h>

#include "audio_test_util.h"
#include "quillsong/common/decimal_text.h"
#include "quillsong/common/errors.h"
#include "quillsong/infrastructure/audio/pcm_utils.h"

namespace quillsong {
namespace {

using testing::constant_pcm;
using testing::pcm_of;
using testing::samples_of;

TEST(PcmRms, TruncatesTheRootAndIgnoresIncompleteSamples) {
    EXPECT_EQ(pcm_rms(pcm_of({3, -4}), 2, 24000, 1), 3);  // root of 12.5
    EXPECT_EQ(pcm_rms("", 2, 24000, 1), 0);
    EXPECT_EQ(pcm_rms(std::string(1, '\x05'), 2, 24000, 1), 0);
    // The magnitude 32768 does not fit in a signed 16-bit value, so the result has to be wider
    // than a sample.
    EXPECT_EQ(pcm_rms(pcm_of({-32768}), 2, 24000, 1), 32768);
    // The stray fourth-sample byte must count neither in the sum nor in the divisor: three samples
    // of magnitude 1600 give exactly 1600.
    EXPECT_EQ(pcm_rms(pcm_of({1600, -1600, 1600}) + "\x7f", 2, 24000, 1), 1600);
}

// A count of zero gives 0 whatever the sum. Elsewhere the result is the largest whole number whose
// square does not exceed sum / count, so 3 gives 1 and 4 gives 2.
TEST(PcmRms, WholeNumberRootIsExactNextToPerfectSquares) {
    struct Case {
        std::uint64_t sum_of_squares;
        std::uint64_t count;
        std::uint32_t rms;
    };
    // The square of k31 needs 62 bits, more than the 53 a double holds, so a plain floating-point
    // root cannot tell k31² - 1 from k31².
    constexpr std::uint64_t k31 = (1ull << 31) - 1;
    // This is the largest possible root of a 64-bit value: even the all-ones sum is below 2^64, so
    // its root stays below 2^32 and fits the 32-bit result.
    constexpr std::uint64_t k32 = (1ull << 32) - 1;
    constexpr std::uint64_t k = 32581;
    constexpr std::uint64_t n = 1ull << 24;  // about 11.6 minutes at 24 kHz
    for (const auto& [sum, count, rms] : std::vector<Case>{
             {0, 0, 0},
             {7, 0, 0},
             {3, 1, 1},
             {4, 1, 2},
             {k31 * k31 - 1, 1, k31 - 1},
             {k31 * k31, 1, k31},
             {k32 * k32 - 1, 1, k32 - 1},
             {k32 * k32, 1, k32},
             {~0ull, 1, k32},
             {k * k * n - 1, n, k - 1},  // a mean a 2^24th below a perfect square
             {k * k * n, n, k},
         }) {
        EXPECT_EQ(whole_rms(sum, count), rms) << sum << " / " << count;
    }
}

TEST(PcmRms, ALongBufferJustBelowAPerfectSquareRoundsDown) {
    // 32761² + 32400² = 2 × 32581² - 1, so with 32581 everywhere else the mean square is
    // 32581² - 1/2^24: the root lies just below 32581.
    constexpr std::size_t count = std::size_t{1} << 24;
    std::string pcm(2 * count, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        store_sample(pcm.data() + 2 * i, 32581);
    }
    // Doubles near 32581² lie 2^-23 apart, so the mean, 2^-24 below that square, is a tie that
    // rounds up to it. A floating-point mean would therefore give 32581 instead of 32580.
    store_sample(pcm.data(), 32761);
    store_sample(pcm.data() + 2, 32400);
    EXPECT_EQ(pcm_rms(pcm, 2, 24000, 1), 32580);
}

TEST(PcmPeak, CountsTheMostNegativeSampleAsItsMagnitude) {
    // Negating -32768 in 16 bits would overflow, so the magnitude must be taken in a wider type.
    EXPECT_EQ(pcm_peak(pcm_of({5, -32768, 100}), 2, 24000, 1), 32768);
    EXPECT_EQ(pcm_peak(pcm_of({5, -7, 6}), 2, 24000, 1), 7);
    EXPECT_EQ(pcm_peak("", 2, 24000, 1), 0);
}

// Work that would read samples throws for width 3, while calls that can answer without reading any
// return first. Moving the width check to the top of a helper would break the second half.
TEST(PcmHelpers, RejectAnotherWidthOnlyWhenThereIsWorkToDo) {
    const std::string message = "Unsupported sample_width=3; expected 2 (PCM16).";
    const std::string pcm = pcm_of({1, 2, 3});
    for (auto call : std::vector<std::function<void()>>{
             [&] { pcm_rms(pcm, 3, 24000, 1); },
             [&] { pcm_peak(pcm, 3, 24000, 1); },
             [&] { apply_gain(pcm, 3, 24000, 1, 0.5); },
             [&] { rms_normalize(pcm, 3, 24000, 1, 1600); },
         }) {
        try {
            call();
            // Recording a failure does not leave the loop, so the remaining helpers are still
            // checked.
            ADD_FAILURE() << "no error";
        } catch (const InvalidArgumentError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
    // Early returns come first.
    EXPECT_EQ(pcm_rms("", 3, 24000, 1), 0);
    // A gain of exactly 1.0 returns before the width is looked at.
    EXPECT_EQ(apply_gain(pcm, 3, 24000, 1, 1.0), pcm);
    EXPECT_EQ(rms_normalize("", 3, 24000, 1, 1600), "");
    // The duration needs only byte counts, so width 3 is accepted: 6 bytes at 24000 × 1 × 3 bytes
    // per second.
    EXPECT_DOUBLE_EQ(estimate_duration_sec(pcm, 24000, 1, 3), 6.0 / 72000.0);
}

// Ties go to the even neighbour: 1.5 and 2.5 both become 2, while 3.5 becomes 4. Clamping is
// needed on both sides, and -1.0 × -32768 = 32768 is one too large, so it ends at 32767.
TEST(ApplyGain, RoundsHalvesToEvenAndClamps) {
    struct Case {
        double gain;
        int in;
        int out;
    };
    const Case cases[] = {
        {0.5, 3, 2},           {0.5, 5, 2},           {0.5, -3, -2},     {0.5, -5, -2},
        {0.5, 7, 4},           {1.5, 1, 2},           {1.5, 3, 4},       {4.0, 10000, 32767},
        {4.0, -10000, -32768}, {0.25, 2, 0},          {0.25, 6, 2},      {2.0, -16384, -32768},
        {0.999, 32767, 32734}, {-1.0, -32768, 32767}, {3.3, 1000, 3300}, {0.0, 1234, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(samples_of(apply_gain(pcm_of({c.in}), 2, 24000, 1, c.gain)),
                  std::vector<int>{c.out})
            << c.gain << " x " << c.in;
    }
}

// The output is as long as the input, but the fifth byte belongs to no sample and comes out as
// zero rather than being copied.
TEST(ApplyGain, KeepsTheLengthAndZeroesATrailingOddByte) {
    const std::string in = pcm_of({100, -200}) + "\x55";
    const std::string out = apply_gain(in, 2, 24000, 1, 2.0);
    ASSERT_EQ(out.size(), in.size());
    EXPECT_EQ(out.back(), '\0');
    EXPECT_EQ(samples_of(out), (std::vector<int>{200, -400}));
    // Gain 1.0 returns the input as it is, odd byte included.
    EXPECT_EQ(apply_gain(in, 2, 24000, 1, 1.0), in);
    EXPECT_EQ(apply_gain("", 2, 24000, 1, 3.0), "");
}

// The gain is target / RMS held between a lower and an upper limit, then applied with the usual
// rounding. For RMS 800 and target 1600 it is 2, inside the limits, so the target is met exactly.
TEST(RmsNormalize, ClampsTheGainAndNeverAmplifiesSilence) {
    // RMS 100 would need 16x: capped at 4.
    EXPECT_EQ(samples_of(rms_normalize(constant_pcm(10, 100), 2, 24000, 1, 1600)),
              std::vector<int>(10, 400));
    // RMS 10000 would need 0.16x: raised to 0.25.
    EXPECT_EQ(samples_of(rms_normalize(constant_pcm(10, -10000), 2, 24000, 1, 1600)),
              std::vector<int>(10, -2500));
    // In between, the exact ratio.
    EXPECT_EQ(samples_of(rms_normalize(constant_pcm(4, 800), 2, 24000, 1, 1600)),
              std::vector<int>(4, 1600));
    // An RMS of 0 would mean a division by zero; the gain is 1.0 instead, which leaves the buffer
    // as it is.
    const std::string silence = constant_pcm(100, 0);
    EXPECT_EQ(rms_normalize(silence, 2, 24000, 1, 1600), silence);
    EXPECT_EQ(rms_normalize("", 2, 24000, 1, 1600), "");
    // Limits are arguments.
    EXPECT_EQ(samples_of(rms_normalize(constant_pcm(2, 100), 2, 24000, 1, 1600, 8.0)),
              std::vector<int>(2, 800));
    EXPECT_DOUBLE_EQ(rms_normalize_gain(100, 1600), 4.0);
    EXPECT_DOUBLE_EQ(rms_normalize_gain(0, 1600), 1.0);
}

TEST(EstimateDuration, DividesBytesByTheByteRate) {
    EXPECT_DOUBLE_EQ(estimate_duration_sec(std::string(48000, '\0'), 24000, 1, 2), 1.0);
    // A second channel doubles the byte rate to 96000, so the same bytes last half as long.
    EXPECT_DOUBLE_EQ(estimate_duration_sec(std::string(48000, '\0'), 24000, 2, 2), 0.5);
    EXPECT_DOUBLE_EQ(estimate_duration_sec("", 24000, 1, 2), 0.0);
    // A zero sample rate would make the divisor zero, so it is rejected with an exception.
    EXPECT_THROW(estimate_duration_sec("ab", 0, 1, 2), InvalidArgumentError);
}

TEST(DecimalText, FormatsLikePython) {
    EXPECT_EQ(fixed_text(0.3, 2), "0.30");
    // Exact ties round to the even digit, so 2.5 gives 2 and 3.5 gives 4.
    EXPECT_EQ(fixed_text(2.5, 0), "2");
    EXPECT_EQ(fixed_text(3.5, 0), "4");
    EXPECT_EQ(fixed_text(1.5, 2), "1.50");
    EXPECT_EQ(percent_text(0.375, 0), "38%");
    EXPECT_EQ(percent_text(0.002, 4), "0.2000%");
    EXPECT_EQ(percent_text(0.5, 1), "50.0%");
    EXPECT_EQ(percent_text(0.35, 1), "35.0%");
    EXPECT_EQ(percent_text(0.85, 0), "85%");
    EXPECT_EQ(percent_text(1.0, 2), "100.00%");
    EXPECT_EQ(repr_text(0.5), "0.5");
    EXPECT_EQ(repr_text(1.0), "1.0");
    EXPECT_EQ(repr_text(0.35), "0.35");
    EXPECT_EQ(repr_text(0.55), "0.55");
    EXPECT_EQ(repr_text(200.0), "200.0");
    EXPECT_EQ(repr_text(-2.25), "-2.25");
    // The repr form is the shortest text that reads back as the same double, so the rounding error
    // of the sum stays visible.
    EXPECT_EQ(repr_text(0.1 + 0.2), "0.30000000000000004");
    // Exponent form starts below 0.0001 and at 1e16; between them a plain decimal with at least
    // one fractional digit is written.
    EXPECT_EQ(repr_text(1e-5), "1e-05");
    EXPECT_EQ(repr_text(0.0001), "0.0001");
    EXPECT_EQ(repr_text(1e16), "1e+16");
    EXPECT_EQ(repr_text(1234567890123456.0), "1234567890123456.0");
    EXPECT_EQ(repr_text(0.0), "0.0");
    EXPECT_DOUBLE_EQ(round_to(0.125, 2), 0.12);
    // The double nearest to 2.675 lies slightly below it, so this is no tie and goes down. 0.125
    // is exact, hence a real tie that goes to the even 0.12.
    EXPECT_DOUBLE_EQ(round_to(2.675, 2), 2.67);
    EXPECT_DOUBLE_EQ(round_to(0.91, 4), 0.91);
    EXPECT_DOUBLE_EQ(round_to(1.23456789, 6), 1.234568);
}

}  // namespace
}  // namespace quillsong
