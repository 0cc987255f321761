/*
 * Runs the analyze command on small generated WAV files and compares its JSON output with figures
 * that can be worked out by hand. Failures are told apart by exit code and error text: 1 when a
 * file cannot be analysed, 2 when the arguments are wrong. Most tests call the command in process;
 * the last one starts the built program through the shell, which also covers its real standard
 * output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "support/cli_run.h"
#include "audio_test_util.h"
#include "quillsong/cli/cli_commands.h"
#include "quillsong/common/files.h"
#include "quillsong/common/json.h"
#include "quillsong/infrastructure/audio/wav_writer.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

using testing::constant_pcm;
using testing::TempFolder;

TEST(CliAnalyze, PrintsQualityFingerprintAndFinalCheck) {
    TempFolder folder;
    const auto path = folder.path() / "narration.wav";
    // Half a second of silence, then a second of a steady value.
    WavAssembler().write_wav(path, constant_pcm(12000, 0) + constant_pcm(24000, 1000));
    const auto result = testing::run_cli_in_process({"analyze", path.string()});
    // Stops here on failure, because the output would not be the JSON that the next line parses.
    ASSERT_EQ(result.code, 0) << result.err;
    const Json doc = Json::parse(result.out);
    EXPECT_EQ(doc["file"], path.string());
    EXPECT_EQ(doc["format"]["sample_rate"], 24000);
    EXPECT_EQ(doc["format"]["channels"], 1);
    // 12000 + 24000 samples at 24000 Hz make 1.5 seconds.
    EXPECT_DOUBLE_EQ(doc["format"]["duration_sec"].get<double>(), 1.5);

    const Json& quality = doc["chunk_quality"];
    EXPECT_EQ(quality["peak"], 1000);
    // The exact root is 816.497, and this figure is reported as the whole number 816.
    EXPECT_DOUBLE_EQ(quality["loudness"].get<double>(), 816.0);  // sqrt(2/3) * 1000
    EXPECT_DOUBLE_EQ(quality["silence_ratio"].get<double>(), 1.0 / 3.0);
    // A silent third, steady level otherwise: acceptable as a chunk.
    EXPECT_TRUE(quality["acceptable"].get<bool>());
    EXPECT_TRUE(quality["reasons"].empty());

    EXPECT_TRUE(doc["voice_fingerprint"].contains("avg_pitch"));
    // The fingerprint gives loudness as a share of full scale, about 0.0249, where the chunk
    // figure above is in sample units.
    EXPECT_NEAR(doc["voice_fingerprint"]["avg_loudness"].get<double>(), 816.5 / 32768, 1e-4);

    const Json& qa = doc["final_audio_qa"];
    EXPECT_EQ(qa["overall_rms"], 816);
    EXPECT_EQ(qa["duration_sec"], 1.5);
    EXPECT_EQ(qa["issues"][0]["category"], "rms_deviation");
    // |816 - 1600| / 1600 = 784 / 1600 = 0.49. The issues are read by position, so their order is
    // part of what is checked.
    EXPECT_EQ(qa["issues"][0]["message"], "Overall RMS 816 deviates 49% from target 1600.");
    // Two thirds of the file is not silent, hence 66.67%.
    EXPECT_EQ(qa["issues"][1]["message"], "Speech continuity 66.67% below 85% threshold.");
}

TEST(CliAnalyze, PrintsLoudnessWithEachTargetsVerdict) {
    TempFolder folder;
    const auto path = folder.path() / "tone.wav";
    // Five seconds of 997 Hz at -20 dBFS: -23.0 LUFS by BS.1770, RMS -23.0 dBFS.
    std::vector<int> samples(5 * 24000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // 3276.8 is a tenth of full scale, so the peak is at -20 dBFS. A sine's RMS lies 3.01 dB
        // under its peak, which gives the -23.01 expected below.
        samples[i] = static_cast<int>(std::lround(3276.8 * std::sin(2 * M_PI * 997 * i / 24000.0)));
    }
    WavAssembler().write_wav(path, testing::pcm_of(samples));
    const auto result = testing::run_cli_in_process({"analyze", path.string()});
    ASSERT_EQ(result.code, 0) << result.err;
    const Json loudness = Json::parse(result.out)["loudness"];
    EXPECT_NEAR(loudness["integrated_lufs"].get<double>(), -23.01, 0.05);
    EXPECT_NEAR(loudness["true_peak_dbtp"].get<double>(), -20.0, 0.1);
    EXPECT_NEAR(loudness["sample_peak_dbfs"].get<double>(), -20.0, 0.1);
    EXPECT_NEAR(loudness["rms_dbfs"].get<double>(), -23.01, 0.02);
    // The tone never pauses, so its quietest stretch is as loud as the whole, and the loudness
    // range is zero for the same reason.
    EXPECT_NEAR(loudness["noise_floor_dbfs"].get<double>(), -23.01, 0.05);
    EXPECT_NEAR(loudness["loudness_range_lu"].get<double>(), 0.0, 0.1);
    // Broadcast level exactly; too quiet for a podcast, ACX's RMS floor and the studio level.
    const Json& targets = loudness["targets"];
    EXPECT_TRUE(targets["broadcast"]["passed"].get<bool>());
    EXPECT_FALSE(targets["podcast"]["passed"].get<bool>());
    EXPECT_FALSE(targets["acx"]["passed"].get<bool>());
    // One failed check is enough to fail a target: the RMS check fails here and the next one
    // passes. Checks are read by position, so the figure's name is confirmed first.
    EXPECT_EQ(targets["acx"]["checks"][0]["figure"], "rms_dbfs");
    EXPECT_FALSE(targets["acx"]["checks"][0]["passed"].get<bool>());
    EXPECT_TRUE(targets["acx"]["checks"][1]["passed"].get<bool>());
    EXPECT_FALSE(targets["studio"]["passed"].get<bool>());
}

TEST(CliAnalyze, ExplainsWhatItCannotRead) {
    TempFolder folder;
    const auto text = folder.path() / "notes.wav";
    write_file_atomic(text, "just some text");
    // The file name ends in .wav, so the refusal has to come from the contents.
    auto result = testing::run_cli_in_process({"analyze", text.string()});
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, "InvalidArgumentError: Not a WAV file: " + text.string() + "\n");

    // This file is a WAV with float samples (format 3), so it gets past the "Not a WAV file" test
    // and is refused for its encoding.
    const auto broken = std::string(QUILLSONG_TEST_DATA_DIR) + "/float32.wav";
    result = testing::run_cli_in_process({"analyze", broken});
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, "InvalidArgumentError: Unsupported WAV encoding in " + broken +
                              ": format 3, 32 bits per sample; only 16-bit PCM is supported\n");

    result = testing::run_cli_in_process({"analyze", (folder.path() / "missing.wav").string()});
    EXPECT_EQ(result.code, 1);
    EXPECT_TRUE(result.err.starts_with("RuntimeError: Cannot read file: ")) << result.err;

    // A header may claim any rate; the loudness meter takes what it can measure, no more.
    const auto fast = folder.path() / "fast.wav";
    // The bytes make 48000 valid samples, so only the rate is out of bounds. At one channel,
    // 3000000 samples a second stays under the 6144000 limit, which leaves the 768000 Hz limit as
    // the one exceeded.
    const std::string pcm(96000, '\x10');
    write_file_atomic(fast, canonical_wav_header({.sample_rate = 3000000},
                                                 static_cast<std::uint32_t>(pcm.size())) +
                                pcm);
    result = testing::run_cli_in_process({"analyze", fast.string()});
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.err.find("Cannot measure loudness (3000000 Hz, 1 channels: the meter takes at "
                              "most 768000 Hz, 64 channels and 6144000 samples a second)"),
              std::string::npos)
        << result.err;

    // A rate libebur128 refuses itself (1 Hz) is an error too, not a crash while giving up.
    const auto slow = folder.path() / "slow.wav";
    // One stereo frame of silence, 2 channels of 2 bytes, matches the 4 data bytes in the header.
    // A rate of 1 Hz is under the upper limits, so the request gets as far as the library.
    write_file_atomic(
        slow, canonical_wav_header({.sample_rate = 1, .channels = 2}, 4) + std::string(4, '\0'));
    result = testing::run_cli_in_process({"analyze", slow.string()});
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.err.find("Cannot measure loudness (libebur128 refused the format)"),
              std::string::npos)
        << result.err;

    // The named files need not exist: code 2 instead of 1 shows that the argument count is checked
    // before a file is opened.
    EXPECT_EQ(testing::run_cli_in_process({"analyze"}).code, 2);
    EXPECT_EQ(testing::run_cli_in_process({"analyze", "a.wav", "b.wav"}).code, 2);
}

TEST(CliAnalyze, TheProgramRunsOnARealFile) {
    TempFolder folder;
    const auto path = folder.path() / "tone.wav";
    // Two seconds at a steady 1600 meet the RMS target exactly and contain no silence, so the
    // final check has nothing to deduct.
    WavAssembler().write_wav(path, constant_pcm(48000, 1600));
    const auto out = folder.path() / "out.json";
    // The single quotes keep a path with spaces in one piece for the shell.
    const std::string command = std::string(QUILLSONG_BIN_DIR) + "/quillsong-cli analyze '" +
                                path.string() + "' > '" + out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const Json doc = Json::parse(read_file(out));
    EXPECT_TRUE(doc["final_audio_qa"]["passed"].get<bool>());
    EXPECT_EQ(doc["final_audio_qa"]["final_quality_score"], 1.0);
}

}  // namespace
}  // namespace quillsong
