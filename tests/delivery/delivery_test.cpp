// Delivery of a studio-level narration to each target: one gain, peaks limited only where
// needed, figures measured again on the written file, and unmet figures reported.

#include <gtest/gtest.h>

#include <cmath>

#include "delivery/signals.h"
#include "quillsong/application/services/loudness_delivery.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/sha256.h"
#include "quillsong/infrastructure/audio/loudness_meter.h"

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
    // Pauses with noise at -62 dBFS: after the +6 dB of ACX's gain it sits above -60.
    testing::write_test_wav(final_, testing::speech_like(40.0, -62.0));
    const DeliveryReport report =
        LoudnessDelivery().deliver(final_, final_, delivery_target("acx"));
    EXPECT_FALSE(report.passed);
    ASSERT_EQ(report.unmet.size(), 1U) << dump_json(delivery_report_json(report));
    EXPECT_NE(report.unmet[0].find("noise floor"), std::string::npos);
    EXPECT_GT(report.after.noise_floor_dbfs, -60.0);
    EXPECT_NE(loudness_in_words(report).find("misses ACX"), std::string::npos);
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
