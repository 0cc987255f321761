/*
 * Covers the measuring of a voice and the judging of how far it has moved from a reference. Audio
 * is reduced to a fingerprint of six numbers; two fingerprints give a signed difference, which is
 * graded per dimension and turned into advice. A separate state averages accepted fingerprints and
 * can be read back as a fingerprint, the form the comparison takes. The aggregates are filled by
 * position, and their field orders differ, so reordering a struct would silently change what these
 * cases test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "audio_test_util.h"
#include "quillsong/application/services/voice_consistency_service.h"
#include "quillsong/common/errors.h"

namespace quillsong {
namespace {

using testing::constant_pcm;
using testing::pcm_of;

TEST(Fingerprint, ToneGivesPitchFromSignChanges) {
    // 200 Hz at 24000 Hz, phase-shifted so no sample is exactly 0: 399 sign changes in a second.
    std::vector<int> samples(24000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Half a sample of phase keeps the values away from zero: the smallest magnitude is about
        // 209. A sample of exactly 0 would make the sign count depend on how zero is treated.
        samples[i] = static_cast<int>(
            std::lround(8000 * std::sin(2 * std::numbers::pi * 200.0 * (i + 0.5) / 24000.0)));
    }
    std::size_t changes = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        changes += (samples[i] < 0) != (samples[i - 1] < 0);
    }
    // One second holds 400 half-waves with 399 boundaries between them. Two changes make one
    // cycle, so the pitch is 399 / 2 = 199.5 and not 200.
    ASSERT_EQ(changes, 399u);
    const auto fp = extract_fingerprint(pcm_of(samples));
    EXPECT_DOUBLE_EQ(fp.avg_pitch, 199.5);
    // The RMS of a sine is its peak divided by the root of 2, here about 5657, and loudness is
    // that on a scale where 32768 is 1.
    EXPECT_NEAR(fp.avg_loudness, 8000 / std::sqrt(2.0) / 32768, 1e-4);
    // Energy is the mean of the frame levels. A 100 ms frame holds 20 whole cycles, so each frame
    // has nearly the level of the whole.
    EXPECT_NEAR(fp.energy_level, fp.avg_loudness, 1e-4);
    EXPECT_EQ(fp.speaking_rate, 0.0);  // steady: no onsets
    EXPECT_EQ(fp.pause_pattern, 0.0);
    EXPECT_NEAR(fp.prosody_variation, 0.0, 1e-3);
}

// One sample has no neighbour for a sign change and one frame has no other to differ from, so
// pitch and variation must fall back to 0 instead of dividing by zero.
TEST(Fingerprint, ThreeBytesUseTheirOneSample) {
    const auto fp = extract_fingerprint(pcm_of({16384}) + "z");
    EXPECT_DOUBLE_EQ(fp.avg_loudness, 0.5);
    EXPECT_EQ(fp.avg_pitch, 0.0);
    EXPECT_DOUBLE_EQ(fp.energy_level, 0.5);  // one frame
    EXPECT_EQ(fp.speaking_rate, 0.0);
    EXPECT_EQ(fp.prosody_variation, 0.0);
    EXPECT_EQ(fp.pause_pattern, 0.0);
}

// Audio that cannot be measured gives zeros rather than an exception, also for width 3, unlike the
// PCM helpers that throw on it.
TEST(Fingerprint, EmptyOrUnsupportedAudioIsAllZeros) {
    for (const auto& fp : {extract_fingerprint(""), extract_fingerprint("x"),
                           extract_fingerprint(constant_pcm(100, 500), 24000, 3)}) {
        EXPECT_EQ(fp.avg_loudness, 0.0);
        EXPECT_EQ(fp.avg_pitch, 0.0);
        EXPECT_EQ(fp.speaking_rate, 0.0);
        EXPECT_EQ(fp.energy_level, 0.0);
        EXPECT_EQ(fp.pause_pattern, 0.0);
        EXPECT_EQ(fp.prosody_variation, 0.0);
    }
}

TEST(Fingerprint, OnsetsPausesAndVariation) {
    // One second: frames loud, quiet, loud, quiet, ... (100 ms each) -> 4 onsets after the first.
    std::string pcm;
    for (int f = 0; f < 10; ++f) {
        // Frames 0, 2, 4, 6 and 8 are loud at about 0.1. The blocks match the frame length
        // exactly; with another frame size the levels would mix and the exact values below would
        // change.
        pcm += constant_pcm(2400, f % 2 == 0 ? 3277 : 0);
    }
    const auto fp = extract_fingerprint(pcm);
    const double loud = 3277.0 / 32768.0;
    EXPECT_DOUBLE_EQ(fp.energy_level, loud / 2);
    // An onset is a rise from a quiet frame to a loud one. Frame 0 has nothing before it, which
    // leaves frames 2, 4, 6 and 8 in one second.
    EXPECT_DOUBLE_EQ(fp.speaking_rate, 4.0);
    EXPECT_DOUBLE_EQ(fp.pause_pattern, 0.5);
    // Sample deviation of five at 2e and five at 0 around e, divided by e: sqrt(10/9).
    EXPECT_NEAR(fp.prosody_variation, std::sqrt(10.0 / 9.0), 1e-12);
    // Silence: quiet threshold 0.01, every frame below it.
    const auto silent = extract_fingerprint(constant_pcm(4800, 0));
    EXPECT_EQ(silent.pause_pattern, 1.0);
    // The mean level is 0 here, so the deviation cannot be divided by it and the variation is set
    // to 0.
    EXPECT_EQ(silent.prosody_variation, 0.0);
}

// A difference counts by its magnitude and must exceed a limit: 0.05 in loudness is no drift,
// 0.0500001 is low, and -0.1000001 is high.
TEST(VoiceConsistency, ClassifiesEachDimensionAgainstItsLimits) {
    const VoiceConsistencyService service;
    struct Case {
        FingerprintDiff diff;
        DriftReport expected;
    };
    // The orders differ: a diff lists loudness, pitch, rate, energy, pause and prosody, a report
    // lists loudness, energy, pitch, tempo and rhythm. The fourth diff value therefore shows up as
    // the second level. Levels left out are NONE.
    const Case cases[] = {
        {{0.05, 0, 0, 0, 0, 0}, {}},
        {{0.0500001, 0, 0, 0, 0, 0}, {DriftLevel::LOW}},
        {{-0.1000001, 0, 0, 0, 0, 0}, {DriftLevel::HIGH}},
        {{0, 0, 0, 0.031, 0, 0}, {DriftLevel::NONE, DriftLevel::LOW}},
        {{0, 0, 0, -0.07, 0, 0}, {DriftLevel::NONE, DriftLevel::HIGH}},
        {{0, 30.0, 0, 0, 0, 0}, {}},
        {{0, -45.0, 0, 0, 0, 0}, {DriftLevel::NONE, DriftLevel::NONE, DriftLevel::LOW}},
        {{0, 61.0, 0, 0, 0, 0}, {DriftLevel::NONE, DriftLevel::NONE, DriftLevel::HIGH}},
        {{0, 0, 2.5, 0, 0, 0},
         {DriftLevel::NONE, DriftLevel::NONE, DriftLevel::NONE, DriftLevel::LOW}},
        {{0, 0, -4.5, 0, 0, 0},
         {DriftLevel::NONE, DriftLevel::NONE, DriftLevel::NONE, DriftLevel::HIGH}},
        {{0, 0, 0, 0, 0.2, 0},
         {DriftLevel::NONE, DriftLevel::NONE, DriftLevel::NONE, DriftLevel::NONE, DriftLevel::LOW}},
        {{0, 0, 0, 0, -0.31, 0},
         {DriftLevel::NONE, DriftLevel::NONE, DriftLevel::NONE, DriftLevel::NONE,
          DriftLevel::HIGH}},
        {{0, 0, 0, 0, 0, 50.0}, {}},
    };
    for (const auto& c : cases) {
        const auto r = service.classify_drift(c.diff);
        EXPECT_EQ(to_text(r.loudness), std::string(to_text(c.expected.loudness)));
        EXPECT_EQ(to_text(r.energy), std::string(to_text(c.expected.energy)));
        EXPECT_EQ(to_text(r.pitch), std::string(to_text(c.expected.pitch)));
        EXPECT_EQ(to_text(r.tempo), std::string(to_text(c.expected.tempo)));
        EXPECT_EQ(to_text(r.rhythm), std::string(to_text(c.expected.rhythm)));
        EXPECT_EQ(r.has_drift(), c.expected.has_drift());
    }
    EXPECT_EQ(drift_level_from_text("high"), DriftLevel::HIGH);
    EXPECT_THROW(drift_level_from_text("medium"), InvalidArgumentError);
}

// Advice works against the drift: a voice that became louder is told to be quieter, a slower one
// to speed up. Sentences follow the order of the report, not that of the diff, and are joined by
// single spaces.
TEST(VoiceConsistency, SuggestsOneSentencePerDriftingDimension) {
    const VoiceConsistencyService service;
    VoiceFingerprint base{0.2, 180.0, 6.0, 0.15, 0.2, 0.5};
    VoiceFingerprint current = base;
    current.avg_loudness += 0.07;
    // The rate falls from 6.0 to 3.5, and -2.5 is beyond the low limit for tempo.
    current.speaking_rate -= 2.5;
    const auto diff = service.compare(base, current);
    EXPECT_EQ(service.suggest_adjustment(diff),
              "Speak slightly quieter to maintain consistent volume. Speed up slightly to match "
              "previous pacing.");
    EXPECT_FALSE(service.is_consistent(base, current));

    EXPECT_EQ(service.suggest_adjustment({-0.2, 70.0, 5.0, 0.1, 0.4, 0}),
              "Speak slightly louder to maintain consistent volume. Reduce speaking energy "
              "slightly. Keep the same pitch and tone. Slow down slightly to match previous "
              "pacing. Maintain the same pause pattern and rhythm.");
    // Lower energy asks to keep the level rather than to raise it, whereas higher energy asks for
    // less. Pitch and rhythm use one sentence for both directions.
    EXPECT_EQ(service.suggest_adjustment({0, -70.0, 0, -0.04, -0.2, 0}),
              "Keep the same speaking energy level. Keep the same pitch and tone. Maintain the "
              "same pause pattern and rhythm.");
    // Prosody variation alone, however large, is no drift.
    current = base;
    current.prosody_variation += 10.0;
    // Without drift there is no value at all, which callers must tell apart from an empty text.
    EXPECT_EQ(service.suggest_adjustment(service.compare(base, current)), std::nullopt);
    EXPECT_TRUE(service.is_consistent(base, current));
}

// Differences are current minus base, so a slower voice has a negative rate.
TEST(VoiceConsistency, DiffAndTotalDrift) {
    const VoiceFingerprint base{0.1, 150.0, 3.0, 0.08, 0.1, 0.4};
    const VoiceFingerprint current{0.2, 200.0, 2.0, 0.1, 0.4, 0.9};
    const auto diff = compare_fingerprints(base, current);
    EXPECT_DOUBLE_EQ(diff.loudness_diff, 0.1);
    EXPECT_DOUBLE_EQ(diff.pitch_diff, 50.0);
    EXPECT_DOUBLE_EQ(diff.rate_diff, -1.0);
    EXPECT_NEAR(diff.energy_diff, 0.02, 1e-12);
    // The total adds magnitudes, so the rate of -1.0 counts as +1.0. Loudness and energy enter as
    // they are, while a pitch difference of 50, a pause difference of 0.3 and a prosody difference
    // of 0.5 each add 1.0, giving 4.12. Prosody counts here although it never causes drift by
    // itself.
    EXPECT_NEAR(diff.total_drift(), 0.1 + 1.0 + 1.0 + 0.02 + 1.0 + 1.0, 1e-9);
}

TEST(GlobalVoiceState, KeepsTheMeanOfAcceptedFingerprints) {
    GlobalVoiceState state;
    EXPECT_EQ(state.accepted_count, 0);
    // With nothing accepted yet, the first fingerprint becomes the target unchanged; the initial
    // targets must not pull the mean.
    state.update({0.2, 100.0, 4.0, 0.1, 0.2, 0.3});
    EXPECT_DOUBLE_EQ(state.target_loudness, 0.2);
    EXPECT_DOUBLE_EQ(state.target_pitch, 100.0);
    state.update({0.4, 200.0, 2.0, 0.3, 0.4, 0.5});
    EXPECT_EQ(state.accepted_count, 2);
    // The comparison allows a few units in the last place, so the exact order of the averaging is
    // not fixed by this value.
    EXPECT_DOUBLE_EQ(state.target_loudness, 0.30000000000000004);
    EXPECT_DOUBLE_EQ(state.target_pitch, 150.0);
    EXPECT_DOUBLE_EQ(state.target_rate, 3.0);
    const auto fp = state.as_fingerprint();
    EXPECT_DOUBLE_EQ(fp.avg_loudness, state.target_loudness);
    EXPECT_DOUBLE_EQ(fp.avg_pitch, 150.0);
    EXPECT_DOUBLE_EQ(fp.speaking_rate, 3.0);
    EXPECT_DOUBLE_EQ(fp.energy_level, state.target_energy);
    EXPECT_DOUBLE_EQ(fp.pause_pattern, state.target_pause);
    EXPECT_DOUBLE_EQ(fp.prosody_variation, state.target_prosody_var);
    state.update({0.3, 100.123456, 3.0, 0.2, 0.3, 0.4});
    const Json doc = state.to_dict();
    // Values are rounded for output: the mean pitch is 400.123456 / 3 = 133.374..., written as
    // 133.37. Comparing the dumped text also fixes the key order and keeps 3.0 a decimal number.
    EXPECT_EQ(
        doc.dump(),
        R"({"target_loudness":0.3,"target_energy":0.2,"target_pitch":133.37,)"
        R"("target_rate":3.0,"target_pause":0.3,"target_prosody_var":0.4,"accepted_count":3})");
}

}  // namespace
}  // namespace quillsong
