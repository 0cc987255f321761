/*
 * Checks the last quality pass over a finished recording. analyze measures level, clipping, drift
 * between one-second segments, silence gaps, continuity and clicks, then turns each exceeded limit
 * into an issue with a severity. Errors make the result fail, while warnings leave it passed.
 * Buffers are built from constant stretches so that the expected figures can be computed by hand,
 * at 24000 samples per second.
 */
#include <gtest/gtest.h>

#include "audio_test_util.h"
#include "quillsong/application/services/final_audio_qa.h"

namespace quillsong {
namespace {

using testing::constant_pcm;
using testing::pcm_of;

// Returns the first issue of the category, or null if there is none. The pointer refers into
// r.issues, so the result must outlive it; the tests that read an issue keep the result in a
// variable.
const QAIssue* find_issue(const FinalQAResult& r, const std::string& category) {
    for (const auto& issue : r.issues) {
        if (issue.category == category) {
            return &issue;
        }
    }
    return nullptr;
}

// n samples of `value` with `clipped` of them replaced by full scale.
std::string with_clipping(std::size_t n, std::size_t clipped) {
    std::vector<int> samples(n, 1600);
    for (std::size_t i = 0; i < clipped; ++i) {
        // Spreads the clipped samples evenly and alternates both ends of the range, so both signs
        // have to be counted. With clipped no larger than n the positions are distinct, which
        // keeps the ratio exact: 200 in 100000 are 500 apart.
        samples[i * (n / clipped)] = (i % 2 == 0) ? 32767 : -32768;
    }
    return pcm_of(samples);
}

TEST(FinalAudioQA, SteadyAudioAtTheTargetPassesWithAFullScore) {
    const auto r = FinalAudioQA().analyze(constant_pcm(72000, 1600));
    EXPECT_TRUE(r.passed);
    EXPECT_TRUE(r.issues.empty());
    EXPECT_EQ(r.overall_rms, 1600);
    EXPECT_EQ(r.overall_peak, 1600);
    EXPECT_DOUBLE_EQ(r.duration_sec, 3.0);
    EXPECT_EQ(r.max_loudness_drift, 0.0);
    EXPECT_EQ(r.speech_continuity_score, 1.0);
    EXPECT_FALSE(r.click_pop_detected);
    EXPECT_EQ(r.segment_energy_variance, 0.0);
    EXPECT_EQ(r.final_quality_score, 1.0);
    const Json doc = r.to_dict();
    EXPECT_EQ(doc["errors"], 0);
    EXPECT_EQ(doc["warnings"], 0);
    EXPECT_TRUE(doc["issues"].is_array() && doc["issues"].empty());
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items()) {
        keys.push_back(key);
    }
    // Compares the keys as a list, so their order in the JSON is fixed as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "passed", "overall_rms", "overall_peak", "duration_sec", "clipping_ratio",
                        "max_loudness_drift", "max_silence_gap_sec", "speech_continuity_score",
                        "click_pop_detected", "segment_energy_variance", "final_quality_score",
                        "errors", "warnings", "issues"}));
}

TEST(FinalAudioQA, TinyBuffersPassAtOnce) {
    // Empty, and three bytes: one sample and a half. Both skip the measurements, so even the
    // duration stays zero.
    for (const std::string& pcm : {std::string(), std::string("abc")}) {
        const auto r = FinalAudioQA().analyze(pcm);
        EXPECT_TRUE(r.passed);
        EXPECT_EQ(r.overall_rms, 0);
        EXPECT_EQ(r.duration_sec, 0.0);
        EXPECT_EQ(r.final_quality_score, 1.0);
        EXPECT_TRUE(r.issues.empty());
    }
}

TEST(FinalAudioQA, SegmentsNeedHalfASecond) {
    // 1.4 s: one whole second plus 0.4 s, which does not count: no drift, no variance.
    const auto short_audio =
        FinalAudioQA().analyze(constant_pcm(24000, 1600) + constant_pcm(9600, 400));
    // The overall RMS is about 1369, so the single 1600 segment does differ from it; drift is
    // still zero because one segment has nothing to be compared with.
    EXPECT_EQ(short_audio.max_loudness_drift, 0.0);
    EXPECT_EQ(short_audio.segment_energy_variance, 0.0);
    // 2.4 s with a loud first second: two segments count, the 0.4 s tail does not.
    const auto r = FinalAudioQA().analyze(constant_pcm(24000, 3000) + constant_pcm(24000, 1000) +
                                          constant_pcm(9600, 100));
    // overall = sqrt((24000*9e6 + 24000*1e6 + 9600*1e4) / 57600) = 2041
    EXPECT_EQ(r.overall_rms, 2041);
    // Drift is the largest distance of a segment from the overall RMS: 1000 is 1041 away and 3000
    // is 959 away. The overall value is used after its fraction has been dropped.
    EXPECT_DOUBLE_EQ(r.max_loudness_drift, 1041.0 / 2041.0);
    // This "variance" is the deviation divided by the mean. It divides by n, so 3000 and 1000 give
    // 1000 over 2000.
    EXPECT_DOUBLE_EQ(r.segment_energy_variance, 1000.0 / 2000.0);
}

TEST(FinalAudioQA, ClippingIsAWarningThenAnError) {
    const auto warning = FinalAudioQA().analyze(with_clipping(100000, 200));
    EXPECT_DOUBLE_EQ(warning.clipping_ratio, 0.002);
    const QAIssue* issue = find_issue(warning, "clipping");
    ASSERT_NE(issue, nullptr);
    EXPECT_EQ(issue->severity, "warning");
    EXPECT_EQ(issue->message, "Clipping detected: 0.2000% of samples are at max amplitude.");
    EXPECT_TRUE(warning.passed);

    const auto error = FinalAudioQA().analyze(with_clipping(100000, 600));
    // A ratio of 0.006 is an error where 0.002 was a warning, and one error is enough to fail the
    // result.
    EXPECT_EQ(find_issue(error, "clipping")->severity, "error");
    EXPECT_FALSE(error.passed);
    EXPECT_EQ(error.to_dict()["errors"], 1);
    // Exactly at the limit is no issue.
    EXPECT_EQ(find_issue(FinalAudioQA().analyze(with_clipping(100000, 100)), "clipping"), nullptr);
}

TEST(FinalAudioQA, LoudnessDriftMessagesShowOneDecimal) {
    // 2400 and 800: overall 1788, drift 988 / 1788 = 0.55 (warning); 6000 and 150: overall
    // 4243, drift 0.96 (error).
    struct Case {
        int loud;
        int soft;
        std::string severity;
    };
    for (const auto& c : {Case{2400, 800, "warning"}, Case{6000, 150, "error"}}) {
        const auto r =
            FinalAudioQA().analyze(constant_pcm(24000, c.loud) + constant_pcm(24000, c.soft));
        const QAIssue* issue = find_issue(r, "loudness_drift");
        ASSERT_NE(issue, nullptr) << c.loud;
        EXPECT_EQ(issue->severity, c.severity);
        EXPECT_EQ(r.passed, c.severity != "error");
    }
    // Exactly 0.5: a second at 1000 beside a second of mean square 7e6 gives an overall 2000.
    const auto half = FinalAudioQA().analyze(constant_pcm(24000, 1000) + constant_pcm(13170, 2602) +
                                             constant_pcm(10830, 2698));
    // The exact half below depends on this value, so the test stops if it is off. The mean squares
    // 1e6 and 7e6 average to 4e6.
    ASSERT_EQ(half.overall_rms, 2000);
    EXPECT_EQ(half.max_loudness_drift, 0.5);
    EXPECT_EQ(find_issue(half, "loudness_drift")->message,
              "Loudness drift of 50.0% exceeds threshold 35.0%.");
    // A drift of exactly 0.5 is still a warning; the error range starts above it.
    EXPECT_EQ(find_issue(half, "loudness_drift")->severity, "warning");
    // The threshold in the message comes from the thresholds record.
    FinalQAThresholds t;
    // Lower than the default 35%, so the message shows whether the limit is read from the record
    // or fixed in the text.
    t.max_loudness_drift = 0.2;
    const auto r = FinalAudioQA(24000, 2, t)
                       .analyze(constant_pcm(24000, 2000) + constant_pcm(24000, 1000) +
                                constant_pcm(24000, 1581));
    // overall = sqrt((4e6 + 1e6 + 2499561) / 3) = 1581 -> drift = 581 / 1581 = 36.7%
    ASSERT_EQ(r.overall_rms, 1581);
    EXPECT_EQ(find_issue(r, "loudness_drift")->message,
              "Loudness drift of 36.7% exceeds threshold 20.0%.");
}

TEST(FinalAudioQA, SilenceGapCarriesItsStartUnlessStillOpenAtTheEnd) {
    const std::string loud = constant_pcm(24000, 1600);
    const auto middle = FinalAudioQA().analyze(loud + constant_pcm(36000, 0) + loud);
    const QAIssue* gap = find_issue(middle, "silence_gap");
    ASSERT_NE(gap, nullptr);
    EXPECT_EQ(gap->severity, "warning");
    EXPECT_EQ(gap->message, "Silence gap of 1.50s exceeds 1.0s limit.");
    ASSERT_TRUE(gap->position_sec.has_value());
    // The gap begins after 24000 samples, which is 1.0 s.
    EXPECT_DOUBLE_EQ(*gap->position_sec, 1.0);
    // Kept in a variable because a loop over a part of a temporary document would outlive that
    // document.
    const Json middle_doc = middle.to_dict();
    for (const auto& item : middle_doc["issues"]) {
        if (item["category"] == "silence_gap") {
            EXPECT_DOUBLE_EQ(item["position_sec"].get<double>(), 1.0);
        }
    }
    EXPECT_DOUBLE_EQ(middle.max_silence_gap_sec, 1.5);

    const auto at_end = FinalAudioQA().analyze(loud + loud + constant_pcm(36000, 0));
    const QAIssue* open = find_issue(at_end, "silence_gap");
    ASSERT_NE(open, nullptr);
    // A gap that runs to the end is still measured and reported, but without a start.
    EXPECT_FALSE(open->position_sec.has_value());
    const Json item = at_end.to_dict()["issues"];
    // Without this flag the loop would also pass if the issue were missing from the JSON.
    bool found = false;
    for (const auto& i : item) {
        if (i["category"] == "silence_gap") {
            found = true;
            // An unknown position leaves the key out instead of writing null.
            EXPECT_FALSE(i.contains("position_sec"));
        }
    }
    EXPECT_TRUE(found);

    // Exactly one second is no issue; samples at +-120 count as silent.
    const auto exact = FinalAudioQA().analyze(loud + constant_pcm(24000, 120) + loud);
    EXPECT_EQ(find_issue(exact, "silence_gap"), nullptr);
    EXPECT_DOUBLE_EQ(exact.max_silence_gap_sec, 1.0);
}

TEST(FinalAudioQA, RmsDeviationRoundsHalfToEven) {
    const auto r = FinalAudioQA().analyze(constant_pcm(48000, 1000));
    const QAIssue* issue = find_issue(r, "rms_deviation");
    ASSERT_NE(issue, nullptr);
    // 600 / 1600 is 37.5%, and the tie goes to the even 38.
    EXPECT_EQ(issue->message, "Overall RMS 1000 deviates 38% from target 1600.");
    // Digital silence: no RMS issue and a full RMS part.
    const auto silence = FinalAudioQA().analyze(constant_pcm(12000, 0));
    // An RMS of zero is left out of the comparison with the target; otherwise silence would count
    // as a 100% deviation.
    EXPECT_EQ(find_issue(silence, "rms_deviation"), nullptr);
    // 0.2 clip + 0.15 drift + 0.1 × (1 − 0.25) gap + 0.2 continuity + 0.1 + 0.1 + 0.15 RMS
    EXPECT_DOUBLE_EQ(silence.final_quality_score, 0.975);
}

TEST(FinalAudioQA, ContinuityAndEnergyVarianceMessages) {
    // Twenty quarter-second windows, four of them near silence: continuity 0.8.
    std::string pcm;
    for (int w = 0; w < 20; ++w) {
        // Windows 4, 9, 14 and 19 are the quiet ones, so 16 of 20 count as voiced.
        pcm += constant_pcm(6000, (w % 5 == 4) ? 130 : 1600);
    }
    const auto r = FinalAudioQA().analyze(pcm);
    EXPECT_DOUBLE_EQ(r.speech_continuity_score, 0.8);
    ASSERT_NE(find_issue(r, "speech_continuity"), nullptr);
    EXPECT_EQ(find_issue(r, "speech_continuity")->message,
              "Speech continuity 80.00% below 85% threshold.");

    // Segments 3000 and 1000: variance = 1000 / 2000 = 0.5.
    const auto v = FinalAudioQA().analyze(constant_pcm(24000, 3000) + constant_pcm(24000, 1000));
    EXPECT_DOUBLE_EQ(v.segment_energy_variance, 0.5);
    ASSERT_NE(find_issue(v, "energy_variance"), nullptr);
    EXPECT_EQ(find_issue(v, "energy_variance")->message,
              "Segment energy variance 50.00% exceeds 40% limit.");
}

TEST(FinalAudioQA, ClickAtAJoinIsFoundAndScored) {
    // A smooth tone-like ramp with one jump far above eight times the local RMS.
    std::vector<int> samples(24000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // A square wave with jumps of 600 and an RMS of 300. Eight times the RMS is 2400, so its
        // own edges are not clicks.
        samples[i] = (i / 50) % 2 == 0 ? 300 : -300;
    }
    const auto clean = FinalAudioQA().analyze(pcm_of(samples));
    EXPECT_FALSE(clean.click_pop_detected);
    // The jump is 29700. Even a 200-sample window that holds the spike has an RMS of about 2142,
    // and eight times that is about 17100, so the spike cannot hide itself.
    samples[12345] = 30000;
    const auto r = FinalAudioQA().analyze(pcm_of(samples));
    EXPECT_TRUE(r.click_pop_detected);
    const QAIssue* issue = find_issue(r, "click_pop");
    ASSERT_NE(issue, nullptr);
    EXPECT_EQ(issue->message, "Click/pop artifact detected in crossfade region.");
    EXPECT_EQ(issue->severity, "warning");
    EXPECT_FALSE(issue->position_sec.has_value());
    // The click window is min(200, n / 4): under 10 samples there is no search.
    for (std::size_t n : {39u, 40u}) {
        std::vector<int> tiny(n);
        for (std::size_t i = 0; i < n; ++i) {
            tiny[i] = i % 2 == 0 ? 100 : -100;
        }
        // The jump up at 29 would not be enough: the window 20..29 holds the spike, its RMS is
        // about 9490, and eight times that exceeds the jump of 29900. In the next window the limit
        // is just 800.
        tiny[29] = 30000;  // the jump back down at 30 is judged by the quiet window 30..39
        // 39 / 4 is 9 and turns the search off, while 40 / 4 is 10 and allows it.
        EXPECT_EQ(FinalAudioQA().analyze(pcm_of(tiny)).click_pop_detected, n == 40) << n;
    }
}

}  // namespace
}  // namespace quillsong
