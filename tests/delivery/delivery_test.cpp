// Delivery of a studio-level narration to each target: one gain, peaks limited only where
// needed, figures measured again on the written file, and unmet figures reported.

#include <gtest/gtest.h>

#include <cmath>

#include "delivery/signals.h"
#include "quillsong/application/services/loudness_delivery.h"
#include "quillsong/application/usecases/acx_set.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/sha256.h"
#include "quillsong/infrastructure/audio/loudness_meter.h"
#include "quillsong/infrastructure/audio/pause_expander.h"

namespace quillsong {
namespace {

using presets::delivery::delivery_target;

class DeliveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        final_ = dir_.path() / "final.wav";
        testing::write_test_wav(final_, testing::speech_like(40.0));
    }
    TempDir dir_;
    std::filesystem::path final_;
};

TEST_F(DeliveryTest, EachTargetIsMetWithOneGain) {
    struct Case {
        const char* target;
        const char* figure;
        double aim;
        double tolerance;
    };
    for (const Case& c :
         {Case{"acx", "rms_dbfs", -20.0, 0.5}, Case{"podcast", "integrated_lufs", -19.0, 0.5},
          Case{"broadcast", "integrated_lufs", -23.0, 0.3}}) {
        SCOPED_TRACE(c.target);
        const auto out = dir_.path() / (std::string(c.target) + ".wav");
        const DeliveryReport report =
            LoudnessDelivery().deliver(final_, out, delivery_target(c.target));
        EXPECT_TRUE(report.passed) << dump_json(delivery_report_json(report));
        EXPECT_TRUE(report.unmet.empty());
        const double before = presets::delivery::figure_value(report.before, c.figure);
        EXPECT_NEAR(report.gain_db, c.aim - before, 1e-9);
        EXPECT_NEAR(presets::delivery::figure_value(report.after, c.figure), c.aim, c.tolerance);
        // The report measures the file as written.
        const LoudnessFigures written = measure_wav_loudness(out);
        EXPECT_DOUBLE_EQ(written.integrated_lufs, report.after.integrated_lufs);
        EXPECT_LE(written.true_peak_dbtp, delivery_target(c.target).ceiling_dbtp + 0.1);
    }
}

TEST_F(DeliveryTest, StudioChangesNothing) {
    const std::string digest = sha256_hex(read_file(final_));
    const DeliveryReport report =
        LoudnessDelivery().deliver(final_, final_, delivery_target("studio"));
    EXPECT_EQ(sha256_hex(read_file(final_)), digest);
    EXPECT_EQ(report.gain_db, 0.0);
    EXPECT_FALSE(report.limited);
    EXPECT_TRUE(report.passed);
    EXPECT_DOUBLE_EQ(report.after.rms_dbfs, report.before.rms_dbfs);
    EXPECT_FALSE(report.expander.has_value());  // no pause expander at the studio level
}

TEST_F(DeliveryTest, InPlaceDeliveryReplacesTheFileWhole) {
    const DeliveryReport report =
        LoudnessDelivery().deliver(final_, final_, delivery_target("acx"));
    EXPECT_TRUE(report.passed);
    EXPECT_NEAR(measure_wav_loudness(final_).rms_dbfs, report.after.rms_dbfs, 1e-9);
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        EXPECT_FALSE(is_temp_file_name(entry.path().filename().string()));
    }
}

TEST_F(DeliveryTest, NoiseTheGainLiftsIsReportedNotHidden) {
    // Steady noise at -45 dBFS with no pause in it: nothing for the pause expander to turn
    // down, and ACX's gain lifts it with everything else.
    testing::write_test_wav(final_, testing::white_noise(-45.0, 20.0));
    const DeliveryReport report =
        LoudnessDelivery().deliver(final_, final_, delivery_target("acx"));
    EXPECT_FALSE(report.passed);
    ASSERT_EQ(report.unmet.size(), 1U) << dump_json(delivery_report_json(report));
    EXPECT_NE(report.unmet[0].find("noise floor"), std::string::npos);
    EXPECT_GT(report.after.noise_floor_dbfs, -60.0);
    ASSERT_TRUE(report.expander.has_value());
    EXPECT_EQ(report.expander->pauses, 0U);
    EXPECT_NE(loudness_in_words(report).find("misses ACX"), std::string::npos);
}

// Noisy pauses (the noise the one gain would lift over ACX's -60 dBFS) are brought down to the
// floor by the pause expander; the speech keeps its level to the tenth of a decibel.
TEST_F(DeliveryTest, PauseExpanderQuietsThePausesAndLeavesTheSpeech) {
    for (const double noise : {-62.0, -50.0, -42.0}) {
        SCOPED_TRACE(noise);
        testing::write_test_wav(final_, testing::speech_like(40.0, noise));
        const auto out = dir_.path() / "acx.wav";
        const DeliveryReport report =
            LoudnessDelivery().deliver(final_, out, delivery_target("acx"));
        const Json json = delivery_report_json(report);
        EXPECT_TRUE(report.passed) << dump_json(json);
        ASSERT_TRUE(report.expander.has_value());
        const PauseExpansion& e = *report.expander;
        EXPECT_GT(e.pauses, 10U);
        // Without the expander the gain alone would miss; with it the pauses sit near -65.
        EXPECT_GT(e.noise_floor_without_dbfs, -60.0);
        EXPECT_LE(report.after.noise_floor_dbfs, -60.0);
        EXPECT_NEAR(report.after.noise_floor_dbfs, -65.0, 2.0);
        EXPECT_NEAR(e.speech_rms_after_dbfs, e.speech_rms_before_dbfs, 0.1);
        EXPECT_EQ(json["expander"]["pauses"], e.pauses);
        EXPECT_NEAR(report.after.rms_dbfs, -20.0, 0.5);
    }
}

// The pauses are found in the source; speech frames (and the margins around them) keep the
// gain of 1, a pause gets one gain reached through ramps.
// The ACX set of a narration with noisy pauses: chapters longer than a file may be are cut
// into parts, and every file - room tone at both ends, pauses expanded - passes every rule.
TEST_F(DeliveryTest, AcxSetCutsLongChaptersIntoPartsThatEachPass) {
    testing::write_test_wav(final_, testing::speech_like(40.0, -50.0));
    const auto folder = dir_.path() / "book.acx";
    const auto scratch = dir_.path() / "scratch";
    std::filesystem::create_directories(scratch);
    const AcxSet set = write_acx_set(
        {.delivered_wav = final_,
         .chapters = {{.title = "One", .start_sec = 0.0}, {.title = "Two", .start_sec = 25.0}},
         .folder = folder,
         .scratch = scratch,
         .book_title = "Book",
         .language = "en",
         .max_part_sec = 12.0});
    EXPECT_TRUE(set.passed) << dump_json(set.to_json());
    std::vector<std::string> titles;
    for (const AcxFile& file : set.files) {
        titles.push_back(file.title);
        EXPECT_TRUE(std::filesystem::is_regular_file(file.path));
        EXPECT_LE(file.duration_sec, 12.0 + 0.75 + 2.0 + 0.2) << file.title;
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"One, part 1", "One, part 2", "One, part 3",
                                                "Two, part 1", "Two, part 2"}));
    EXPECT_EQ(set.files[3].path.filename(), "04 Two, part 1.mp3");
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "acx_check.txt"));
    // The working files are gone; the folder holds the set and its check.
    EXPECT_TRUE(std::filesystem::is_empty(scratch));
}

TEST(PauseExpander, TurnsDownOnlyWholePausesWithMarginsAroundTheSpeech) {
    // 10 ms levels: 0.5 s of speech at -20 dBFS, 1 s of noise at -50, 0.5 s of speech.
    std::vector<double> levels;
    const auto add = [&](double dbfs, int count) {
        for (int i = 0; i < count; ++i) {
            levels.push_back(std::pow(10.0, dbfs / 10.0));
        }
    };
    add(-20.0, 50);
    add(-50.0, 100);
    add(-20.0, 50);
    const PauseExpanderPlan plan = plan_pause_expander(levels, 240, 200 * 240, -70.0);
    ASSERT_EQ(plan.pauses.size(), 1U);
    const QuietPause& pause = plan.pauses[0];
    // 50 ms of release after the speech, 20 ms of attack before it.
    EXPECT_EQ(pause.start, 50U * 240 + 1200);
    EXPECT_EQ(pause.end, 150U * 240 - 480);
    EXPECT_NEAR(20.0 * std::log10(pause.gain), -20.0, 1e-9);
    EXPECT_EQ(plan.gain_at(pause.start - 1), 1.0);
    EXPECT_EQ(plan.gain_at(pause.end), 1.0);
    EXPECT_NEAR(plan.gain_at((pause.start + pause.end) / 2), pause.gain, 1e-12);
    const double ramped = plan.gain_at(pause.start + plan.ramp_frames / 2);
    EXPECT_GT(ramped, pause.gain);
    EXPECT_LT(ramped, 1.0);
    // A pause already under the floor, or one too short to act on, is left alone.
    EXPECT_TRUE(plan_pause_expander(levels, 240, 200 * 240, -40.0).pauses.empty());
    std::vector<double> short_gap(50, 0.01);
    short_gap.insert(short_gap.end(), 10, 1e-5);
    short_gap.insert(short_gap.end(), 50, 0.01);
    EXPECT_TRUE(plan_pause_expander(short_gap, 240, 110 * 240, -70.0).pauses.empty());
}

TEST_F(DeliveryTest, ReportInWordsAndJson) {
    const DeliveryReport report =
        LoudnessDelivery().deliver(final_, final_, delivery_target("acx"));
    const std::string words = loudness_in_words(report);
    EXPECT_TRUE(words.ends_with(": meets ACX")) << words;
    EXPECT_NE(words.find(" LUFS, peaks \u2212"), std::string::npos) << words;
    const Json json = delivery_report_json(report);
    EXPECT_EQ(json["target"], "acx");
    EXPECT_TRUE(json["after"]["noise_floor_dbfs"].is_null());  // the pauses are digital silence
    EXPECT_EQ(json["checks"].size(), 3U);
}

TEST(DeliveryTargets, UnknownNameListsTheTargets) {
    EXPECT_THROW(
        {
            try {
                delivery_target("loud");
            } catch (const NotFoundError& error) {
                EXPECT_STREQ(error.what(),
                             "Unknown delivery target: loud (acx, podcast, broadcast, studio)");
                throw;
            }
        },
        NotFoundError);
}

}  // namespace
}  // namespace quillsong
