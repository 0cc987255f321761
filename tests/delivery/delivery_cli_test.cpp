// Delivery from the command line, the real binary against the fake Gemini API: narrate to a
// target, redo keeping it, export to every format with chapters read back by FFmpeg's demuxers,
// and the subtitles beside the final.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "quillsong/application/services/loudness_delivery.h"
#include "quillsong/common/json.h"
#include "quillsong/common/process.h"
#include "quillsong/common/sha256.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/audio/loudness_meter.h"
#include "quillsong/infrastructure/audio/media_encoder.h"
#include "quillsong/infrastructure/audio/wav_writer.h"
#include "quillsong/infrastructure/providers/ytdlp_client.h"
#include "quillsong/infrastructure/repositories/zip_archive.h"
#include "quillsong/presets/delivery_targets.h"
#include "quillsong/tools/fake_gemini_server.h"
#include "delivery/signals.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using presets::delivery::delivery_target;

// The directory comes from the QUILLSONG_BIN_DIR macro, fixed when the tests are compiled, so
// moving the binary afterwards makes the fixture skip its tests instead of failing them.
const fs::path kCli = fs::path(QUILLSONG_BIN_DIR) / "quillsong-cli";

// Each heading stands in a paragraph of its own. The tests below compare chapter titles with these
// headings word for word, and expect the first one as the title of the whole book, so editing this
// text means editing those expectations.
const char* kThreeChapters =
    "Chapter One: The Rain\n\n"
    "The rain came early that year. Farmers watched the sky and counted the days.\n\n"
    "Chapter Two: The River\n\n"
    "The river rose slowly at first. Then it rose again, faster, and the bridge was closed.\n\n"
    "Chapter Three: The Harvest\n\n"
    "When the water went down, the fields were rich and dark. The harvest was the best in "
    "living memory.\n";

// Runs the CLI as a child process against a fake server living in the test process. GoogleTest
// builds a new fixture for each test, so a run made in one test cannot be found by another, and
// the server's request count starts afresh.
class DeliveryCliTest : public ::testing::Test {
  protected:
    // A skip raised in SetUp also keeps the test body from running, so without the binary the
    // tests are reported as skipped rather than as a string of failed launches.
    void SetUp() override {
        if (!fs::exists(kCli)) {
            GTEST_SKIP() << "quillsong-cli is not built";
        }
    }

    // Takes the arguments without the program name, which is put in front here, and blocks until
    // the child ends. Both output streams and the exit code come back unjudged, because many
    // callers expect a failure.
    ProcessResult cli(std::vector<std::string> args) const {
        args.insert(args.begin(), kCli.string());
        ProcessOptions options;
        // HOME points into the test's temporary folder, so the developer's own runs and settings
        // stay out of it. Calls within a test share that folder, which lets a later export, redo
        // or resume find a run by its id.
        options.extra_env = {"HOME=" + home.path().string(),
                             "GEMINI_API_BASE_URL=" + server.base_url(),
                             "GEMINI_API_KEY=delivery-test-key"};
        options.timeout = std::chrono::seconds(120);
        return run_process(args, options);
    }

    // Writes the text to a fixed file name, overwriting that of an earlier call, and hands back
    // the JSON the command prints. A failed run is recorded without stopping the test, as ASSERT
    // cannot be used in a function that returns a value; the caller then gets an empty object.
    Json narrate(const std::string& text, std::vector<std::string> extra = {},
                 const std::string& language = "en_neutral") {
        const fs::path file = home.path() / "text.txt";
        testing::write_text(file, text);
        std::vector<std::string> args = {"narrate", file.string(), "--language", language};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProcessResult run = cli(args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // The whole of standard output has to be one JSON document; anything else the command says
        // belongs on standard error, or the parse throws.
        return run.exit_code == 0 ? Json::parse(run.out) : Json::object();
    }

    // The id is the name of the folder that holds the final: a final at runs/tts_x/book.wav gives
    // tts_x.
    static std::string run_id_of(const Json& result) {
        return fs::path(result["final_path"].get<std::string>()).parent_path().filename().string();
    }

    // Reads the file again on each call, so a trace fetched after a redo or an export shows what
    // that command wrote. Keep the returned object in a variable before taking references into it.
    Json trace_of(const Json& result) const {
        return Json::parse(testing::read_text(result["trace_path"].get<std::string>()));
    }

    fakes::FakeGeminiServer server;
    testing::TempFolder home;
};

TEST_F(DeliveryCliTest, StudioRunKeepsItsLevelAndWritesSubtitlesAndTimeline) {
    const Json result = narrate(kThreeChapters);
    ASSERT_TRUE(result.contains("delivery"));
    EXPECT_EQ(result["delivery"]["target"], "studio");
    // Compared exactly and not within a tolerance: the studio target applies no gain at all, so
    // the figures before and after must also be identical.
    EXPECT_EQ(result["delivery"]["gain_db"], 0.0);
    EXPECT_EQ(result["delivery"]["before"], result["delivery"]["after"]);
    const fs::path final_path = result["final_path"].get<std::string>();
    // The level is an RMS amplitude on the 16-bit scale. With no --target-rms the run lands on
    // 1600, and 20 * log10(1600 / 32768) is about -26.23 dBFS.
    EXPECT_NEAR(measure_wav_loudness(final_path).rms_dbfs, 20 * std::log10(1600.0 / 32768), 0.05);

    const Json trace = trace_of(result);
    const Json& timeline = trace["audio"]["timeline"];
    ASSERT_EQ(timeline["chapters"].size(), 3U);
    EXPECT_EQ(timeline["chapters"][1]["title"], "Chapter Two: The River");
    // The short chapters share one chunk; the first starts where the chunk starts, the others
    // inside it, in order, by the characters spoken before their headings.
    const Json& chunk = timeline["chunks"][0];
    EXPECT_EQ(timeline["chapters"][0]["start_sec"], chunk["start_sec"]);
    for (std::size_t i = 1; i < 3; ++i) {
        // Chunk numbers in the timeline count from 1 while the array counts from 0, so chunk 1 is
        // the entry read above as chunks[0].
        EXPECT_EQ(timeline["chapters"][i]["chunk"], 1);
        EXPECT_GT(timeline["chapters"][i]["start_sec"].get<double>(),
                  timeline["chapters"][i - 1]["start_sec"].get<double>());
        EXPECT_LT(timeline["chapters"][i]["start_sec"].get<double>(),
                  chunk["end_sec"].get<double>());
    }
    // The last chunk ends where the final ends.
    EXPECT_NEAR(timeline["chunks"].back()["end_sec"].get<double>(),
                result["metrics"]["runtime"]["audio_duration_sec"].get<double>(), 0.001);

    const fs::path srt = result["subtitles"]["srt"].get<std::string>();
    const fs::path vtt = result["subtitles"]["vtt"].get<std::string>();
    // The subtitles take the final's folder and stem and differ from it in the extension alone,
    // which is how players find them.
    EXPECT_EQ(srt, fs::path(final_path).replace_extension(".srt"));
    const auto lines = parse_subtitle_lines(testing::read_text(srt));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Chapter One: The Rain");
    // Both formats must carry the same text line for line. They differ in their framing: the VTT
    // begins with its header and writes milliseconds after a dot, where SRT uses a comma.
    EXPECT_EQ(parse_subtitle_lines(testing::read_text(vtt)), lines);
    EXPECT_TRUE(testing::read_text(vtt).starts_with("WEBVTT\n\n00:00:00.000 --> "));
}

TEST_F(DeliveryCliTest, NarrateToATargetAndRedoKeepsIt) {
    const Json result = narrate(kThreeChapters, {"--target", "podcast"});
    EXPECT_TRUE(result["delivery"]["passed"].get<bool>()) << result["delivery"];
    const fs::path final_path = result["final_path"].get<std::string>();
    // Measured from the file on disk, independently of the report the command printed, so a report
    // that did not match the audio would show up here.
    const LoudnessFigures figures = measure_wav_loudness(final_path);
    EXPECT_NEAR(figures.integrated_lufs, -19.0, 0.5);
    EXPECT_LE(figures.true_peak_dbtp, -1.0);
    // The delivery rewrote the final after its check read it: the trace has the new file's digest.
    EXPECT_EQ(trace_of(result)["integrity"]["final_sha256"], sha256_file(final_path.string()));

    // No target is given here, so podcast has to come from what the run stored. Chunk 1 is
    // synthesised anew and the final rewritten at the same path, which is why final_path can be
    // measured again below.
    const ProcessResult redo =
        cli({"redo", run_id_of(result), "--chunk", "1", "--style", "Warmer."});
    ASSERT_EQ(redo.exit_code, 0) << redo.err;
    EXPECT_EQ(Json::parse(redo.out)["delivery"]["target"], "podcast");
    EXPECT_NEAR(measure_wav_loudness(final_path).integrated_lufs, -19.0, 0.5);

    // A run resumed without its trace (one cancelled before the end has none) keeps its target
    // from its manifest.
    fs::remove(result["trace_path"].get<std::string>());
    // Neither the command line nor a trace names the target now, so the manifest is the one place
    // left to supply it.
    const ProcessResult resumed = cli({"narrate", "--resume", run_id_of(result)});
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_EQ(Json::parse(resumed.out)["delivery"]["target"], "podcast");
}

TEST_F(DeliveryCliTest, ExportsEveryFormatWithChaptersReadBack) {
    const Json result = narrate(kThreeChapters);
    const std::string run_id = run_id_of(result);
    // Copied by value, since the trace it is taken from is a temporary that is gone at the end of
    // this statement.
    const Json chapters = trace_of(result)["audio"]["timeline"]["chapters"];
    ASSERT_EQ(chapters.size(), 3U);
    // One row per export, pairing each format with a different target, so four exports cover the
    // four formats and the four targets. The rate is that of the encoded file: MP3 for ACX is
    // resampled to 44100 Hz and Opus is read at 48000 Hz, while AAC and FLAC stay at 24000 Hz.
    struct Case {
        const char* format;
        const char* target;
        const char* codec;
        int rate;
    };
    for (const Case& c :
         {Case{"mp3", "acx", "mp3", 44100}, Case{"m4b", "podcast", "aac", 24000},
          Case{"opus", "broadcast", "opus", 48000}, Case{"flac", "studio", "flac", 24000}}) {
        SCOPED_TRACE(c.format);
        const ProcessResult run = cli(
            {"export", run_id, "--format", c.format, "--target", c.target, "--author", "Sokha"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const Json out = Json::parse(run.out);
        const fs::path file = out["output"].get<std::string>();
        // Named after the target too: exports to different targets live side by side.
        EXPECT_EQ(file, fs::path(result["final_path"].get<std::string>())
                            .replace_extension(std::string(".") + c.target + "." + c.format));
        const MediaInfo info = probe_media(file);
        EXPECT_EQ(info.codec, c.codec);
        EXPECT_EQ(info.sample_rate, c.rate);
        EXPECT_EQ(info.tags.at("title"), "Chapter One: The Rain");
        EXPECT_EQ(info.tags.at("artist"), "Sokha");
        EXPECT_TRUE(info.tags.contains("language"));
        ASSERT_EQ(info.chapters.size(), 3U);
        // Two times each rounded to a millisecond can differ by up to 1 ms, half from either side;
        // the 1.5 ms allowed covers that and still catches a misplaced chapter.
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(info.chapters[i].title, chapters[i]["title"]);
            // The trace rounds to the millisecond, as the files do.
            EXPECT_NEAR(info.chapters[i].start_sec, chapters[i]["start_sec"].get<double>(), 0.0015);
        }
        // Measured again from the encoded file, the target holds.
        const DeliveryReport again =
            LoudnessDelivery::assess(measure_media_loudness(file), delivery_target(c.target));
        EXPECT_TRUE(again.passed) << dump_json(delivery_report_json(again));
        // The command's own verdict on the encoded file, which has to agree with the measurement
        // made independently just above.
        EXPECT_EQ(out["encoded"]["passed"], true);
        // Converted to std::string so that the characters are compared and not the two pointers.
        if (std::string(c.format) == "mp3") {
            EXPECT_EQ(info.bit_rate, 192000);
        }
    }
    // The exports are in the trace, and the final WAV is as the run left it.
    const Json trace = trace_of(result);
    EXPECT_EQ(trace["audio"]["exports"].size(), 4U);
    // Exporting to a target with its own gain must work on a copy. Had any of the four exports
    // changed the final, its digest would no longer match the one recorded in the trace.
    EXPECT_EQ(trace["integrity"]["final_sha256"],
              sha256_file(result["final_path"].get<std::string>()));
}

TEST_F(DeliveryCliTest, ExportRefusesWhatItCannotWriteTrulyAndNamesTheWrongLine) {
    const Json result = narrate(kThreeChapters);
    const std::string run_id = run_id_of(result);
    const fs::path final_path = result["final_path"].get<std::string>();
    const double seconds = result["metrics"]["runtime"]["audio_duration_sec"].get<double>();
    // Times used below, up to 3 s, must lie inside the audio, or the ordering cases would fail for
    // being past the end instead. The 3 s of noise written later must likewise be shorter than
    // this run.
    ASSERT_GT(seconds, 5.0);

    const fs::path folder = home.path() / "chapters_folder";
    fs::create_directories(folder);
    const fs::path device_link = home.path() / "zero.chapters";
    // Reading /dev/zero never reaches an end, so the export has to refuse the path by the type of
    // file the link leads to, before it reads any of it.
    fs::create_symlink("/dev/zero", device_link);
    struct Case {
        const char* name;
        std::string text;  // the chapter file; empty: `path` as it is
        fs::path path;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"past the end",
         "0:00:00 One\n\n9:00:00 Two\n",
         {},
         "line 3: 9:00:00.000 is past the end of the audio"},
        {"out of order",
         "0:00:03 One\n0:00:01 Two\n",
         {},
         "line 2: 0:00:01.000 is not after the chapter before it (0:00:03.000)"},
        {"same time", "0:00:01 One\n0:00:01 Two\n", {}, "line 2: 0:00:01.000 is not after"},
        {"long title",
         "0:00:00 One\n0:00:01 " + std::string(50000, 'x') + "\n",
         {},
         "line 2: the title is longer than 200 characters"},
        {"no time", "0:00:00 One\nTwo\n", {}, "line 2: want H:MM:SS Title"},
        {"seconds 75", "0:00:75 One\n", {}, "line 1: want H:MM:SS Title"},
        {"a folder", "", folder, "is not a regular file"},
        {"a link to a device", "", device_link, "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path path = c.path;
        // A row without a path has its text written to a list file first; a row with one is passed
        // to the command untouched, since there the path itself is under test.
        if (path.empty()) {
            path = home.path() / "list.chapters";
            testing::write_text(path, c.text);
        }
        const ProcessResult run =
            cli({"export", run_id, "--format", "flac", "--chapters", path.string()});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }

    // Chapters that hold are written, and the result lists what the file holds, read back.
    const fs::path good = home.path() / "good.chapters";
    // Seconds may carry a fraction: 0:00:02.5 is read as 2.5 s and must come back from the MP3 as
    // such.
    testing::write_text(good, "0:00:00 Opening\n0:00:02.5 Middle\n");
    const ProcessResult written =
        cli({"export", run_id, "--format", "mp3", "--chapters", good.string()});
    ASSERT_EQ(written.exit_code, 0) << written.err;
    const Json out = Json::parse(written.out);
    EXPECT_EQ(out["final_check"], "matches");
    ASSERT_EQ(out["written"]["chapters"].size(), 2U);
    EXPECT_EQ(out["written"]["chapters"][1]["title"], "Middle");
    EXPECT_NEAR(out["written"]["chapters"][1]["start_sec"].get<double>(), 2.5, 0.0015);
    // MP3 holds audio in frames of fixed length and may pad the ends, so the duration is allowed
    // to differ by a tenth of a second.
    EXPECT_NEAR(out["written"]["duration_sec"].get<double>(), seconds, 0.1);

    // A final that is not the one its run made is refused, unless --force says to go on.
    for (const auto& [name, rate, channels] :
         {std::tuple{"noise", 24000, 1}, std::tuple{"8 kHz stereo", 8000, 2}}) {
        SCOPED_TRACE(name);
        // Three seconds of 16-bit samples: 24000 * 1 * 2 * 3 is 144000 bytes for the mono case,
        // and 8000 * 2 * 2 * 3 is 96000 for the stereo one.
        std::string pcm(static_cast<std::size_t>(rate * channels * 2 * 3), '\0');
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            // Multiplying the index by a large odd number and keeping bits 13 to 20 scatters the
            // bytes like noise, yet gives the same file on each run of the test.
            pcm[i] = static_cast<char>((i * 2654435761U) >> 13);
        }
        // Written over the run's own final with a valid header, so the file opens as ordinary
        // audio and it is the comparison with the run's record that has to notice the change.
        testing::write_text(final_path,
                            canonical_wav_header({.sample_rate = rate, .channels = channels},
                                                 static_cast<std::uint32_t>(pcm.size())) +
                                pcm);
        const ProcessResult refused = cli({"export", run_id, "--format", "flac"});
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_NE(refused.err.find("is not the one its run made"), std::string::npos)
            << refused.err;
        // Going past the first check with --force does not drop the run's chapters. They were
        // timed on the longer narration, so one of them now starts beyond the 3 s of noise.
        const ProcessResult misplaced = cli({"export", run_id, "--format", "flac", "--force"});
        EXPECT_EQ(misplaced.exit_code, 1);
        EXPECT_NE(misplaced.err.find("past the end of the audio"), std::string::npos)
            << misplaced.err;
        const ProcessResult forced =
            cli({"export", run_id, "--format", "flac", "--force", "--chapters", "none"});
        // Ruling out exit code 1 leaves room for the code that reports a target missed by a file
        // that was still written, as noise may well do.
        EXPECT_NE(forced.exit_code, 1) << forced.err;
        EXPECT_NE(forced.err.find("exported with --force"), std::string::npos) << forced.err;
        EXPECT_EQ(Json::parse(forced.out)["final_check"], "forced");
    }
}

// The studio target holds a run to the level it asked for, not the studio default; the export
// of such a run at its own level meets it too, and goes where --output says.
TEST_F(DeliveryCliTest, StudioTargetFollowsTheRunsOwnLevel) {
    // One level on either side of the default 1600: 3000 is about -20.77 dBFS and 700 about
    // -33.41. Both are more than 5 dB away from the default, so a run held to that level could not
    // pass.
    for (const int rms : {3000, 700}) {
        SCOPED_TRACE(rms);
        const Json result = narrate(kThreeChapters, {"--target-rms", std::to_string(rms)});
        ASSERT_TRUE(result.contains("delivery"));
        EXPECT_EQ(result["delivery"]["target"], "studio");
        EXPECT_TRUE(result["delivery"]["passed"].get<bool>()) << result["delivery"];
        const fs::path final_path = result["final_path"].get<std::string>();
        EXPECT_NEAR(measure_wav_loudness(final_path).rms_dbfs, 20 * std::log10(rms / 32768.0),
                    0.05);

        // The folder is not created here, so the export has to make it, and each level gets its
        // own because both rounds share one home.
        const fs::path folder = home.path() / ("exports_" + std::to_string(rms));
        const ProcessResult run =
            cli({"export", run_id_of(result), "--format", "flac", "--output", folder.string()});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        // No --target was passed either, and the name still says studio: the export falls back on
        // the target of the run.
        EXPECT_EQ(fs::path(Json::parse(run.out)["output"].get<std::string>()),
                  folder / (final_path.stem().string() + ".studio.flac"));
        EXPECT_TRUE(fs::is_regular_file(folder / (final_path.stem().string() + ".studio.flac")));
    }
}

// The ACX set: a folder with one MP3 per chapter and the credits as files of their own, each
// with room tone at both ends and its tags, and a check of every rule per file.
TEST_F(DeliveryCliTest, AcxSetHasAFilePerChapterAndChecksEveryRule) {
    const Json result = narrate(kThreeChapters);
    const fs::path final_path = result["final_path"].get<std::string>();
    // With --target acx and no --format the export writes a set of files in a folder; adding
    // --format mp3, as an earlier test does, gives a single file instead.
    const ProcessResult run =
        cli({"export", run_id_of(result), "--target", "acx", "--author", "Sokha", "--credits-open",
             "The Rain, by Sokha.", "--credits-close", "The end."});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Json out = Json::parse(run.out);
    const fs::path folder = out["output"].get<std::string>();
    EXPECT_EQ(folder, final_path.parent_path() / (final_path.stem().string() + ".acx"));
    const Json& acx = out["acx"];
    EXPECT_TRUE(acx["passed"].get<bool>()) << acx;
    // Order matters: the position in this list is also the expected number in the file name and in
    // the track tag. The opening credits come first and the closing credits last, making five
    // files from three chapters.
    const std::vector<std::string> titles = {"Opening credits", "Chapter One: The Rain",
                                             "Chapter Two: The River", "Chapter Three: The Harvest",
                                             "Closing credits"};
    ASSERT_EQ(acx["files"].size(), titles.size());
    for (std::size_t i = 0; i < titles.size(); ++i) {
        SCOPED_TRACE(titles[i]);
        const Json& file = acx["files"][i];
        EXPECT_EQ(file["title"], titles[i]);
        EXPECT_EQ(file["rules"].size(), 8U);
        const fs::path mp3 = folder / file["file"].get<std::string>();
        char number[32];
        // Two digits with a leading zero keep the files in playing order when sorted by name;
        // index 0 gives the prefix "01 ".
        std::snprintf(number, sizeof number, "%02zu ", i + 1);
        EXPECT_TRUE(file["file"].get<std::string>().starts_with(number)) << file["file"];
        const MediaInfo info = probe_media(mp3);
        EXPECT_EQ(info.sample_rate, 44100);
        EXPECT_EQ(info.bit_rate, 192000);
        EXPECT_EQ(info.tags.at("title"), titles[i]);
        // The album is the title of the book, taken from its first heading, and is the same on
        // each file, while the title tag changes with the chapter.
        EXPECT_EQ(info.tags.at("album"), "Chapter One: The Rain");
        EXPECT_EQ(info.tags.at("artist"), "Sokha");
        EXPECT_EQ(info.tags.at("genre"), "Audiobook");
        EXPECT_EQ(info.tags.at("track"), std::to_string(i + 1) + "/5");
        // Measured again here: ACX's level on every file.
        const LoudnessFigures figures = measure_media_loudness(mp3);
        EXPECT_GE(figures.rms_dbfs, -23.0);
        EXPECT_LE(figures.rms_dbfs, -18.0);
        EXPECT_LE(figures.sample_peak_dbfs, -3.0);
    }
    const std::string check = testing::read_text(folder / "acx_check.txt");
    EXPECT_NE(check.find("All 5 files pass every ACX rule."), std::string::npos) << check;
    EXPECT_EQ(Json::parse(testing::read_text(folder / "acx_check.json"))["passed"], true);

    // Steady noise in place of the final (exported with --force), long enough that the room
    // tone is less than the quietest 5% the noise floor is measured on: every file misses the
    // noise floor, each is named, and the export exits 3.
    testing::write_test_wav(final_path, testing::white_noise(-30.0, 70.0));
    const ProcessResult quiet =
        cli({"export", run_id_of(result), "--target", "acx", "--force", "--chapters", "none",
             "--output", (home.path() / "quiet").string()});
    // Exit code 3 says the set was written but misses a rule, apart from 1, where the export was
    // refused. The check file read below exists for that reason.
    EXPECT_EQ(quiet.exit_code, 3) << quiet.err;
    EXPECT_NE(quiet.err.find("misses ACX's noise_floor rule"), std::string::npos) << quiet.err;
    EXPECT_NE(testing::read_text(home.path() / "quiet" / (final_path.stem().string() + ".acx") /
                                 "acx_check.txt")
                  .find("FAIL"),
              std::string::npos);
}

// A read-along EPUB of a two-chapter Khmer/English run: chapters as the navigation, the audio
// inside, one overlay entry per sentence pointing at its span and timed inside the audio;
// valid to epubcheck when it is installed.
TEST_F(DeliveryCliTest, ReadAlongEpubTimesEverySentence) {
    // Two headings, two Khmer sentences in the first chapter, then a Khmer and an English one in
    // the second, so sentence splitting is tried across both scripts.
    const std::string text =
        "មេរៀនទី១៖ ការប្រើប្រាស់ AI ក្នុងថ្នាក់រៀន\n\n"
        "សព្វថ្ងៃនេះ គ្រូបង្រៀនជាច្រើនបានចាប់ផ្តើមប្រើប្រាស់បច្ចេកវិទ្យា AI ដើម្បីជួយរៀបចំមេរៀន។ "
        "សិស្សអាចសួរសំណួរ និងទទួលបានចម្លើយភ្លាមៗ។\n\n"
        "មេរៀនទី២៖ ការពិនិត្យព័ត៌មាន\n\n"
        "យើងត្រូវប្រើ AI ដោយប្រុងប្រយ័ត្ន ហើយពិនិត្យព័ត៌មានជានិច្ច។ Always check the facts.\n";
    const Json result = narrate(text, {}, "km_teaching");
    const ProcessResult run = cli({"export", run_id_of(result), "--format", "epub", "--cover",
                                   (fs::path(QUILLSONG_TEST_DATA_DIR) / "cover.png").string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Json out = Json::parse(run.out);
    const fs::path book = out["output"].get<std::string>();
    EXPECT_EQ(book.extension(), ".epub");
    EXPECT_EQ(out["epub"]["chapters"], 2);
    const ZipArchive epub(testing::read_text(book), "the EPUB", "an EPUB file");
    const std::vector<std::string> names = epub.names();
    ASSERT_FALSE(names.empty());
    // The EPUB container format wants this entry first in the archive, so that a reader can tell
    // the file type from its opening bytes.
    EXPECT_EQ(names.front(), "mimetype");
    EXPECT_EQ(epub.read("mimetype"), "application/epub+zip");
    const std::string opf = *epub.read("EPUB/package.opf");
    EXPECT_NE(opf.find("<dc:language>km</dc:language>"), std::string::npos);
    // The second chapter's manifest entry must point to its overlay; without that link a reader
    // shows the text but does not follow the audio.
    EXPECT_NE(opf.find("media-overlay=\"smil_002\""), std::string::npos);
    EXPECT_NE(opf.find("properties=\"cover-image\""), std::string::npos);
    EXPECT_NE(epub.read("EPUB/nav.xhtml")->find("មេរៀនទី២៖ ការពិនិត្យព័ត៌មាន"), std::string::npos);
    ASSERT_TRUE(epub.has("EPUB/audio/narration.mp3"));
    const double seconds = result["metrics"]["runtime"]["audio_duration_sec"].get<double>();

    // Every overlay entry names a span of its chapter and a clip after the one before it.
    std::size_t pars = 0;
    // Not reset between chapters: both play from the same narration.mp3, so the clips of the
    // second must carry on after the last clip of the first.
    double last_end = 0.0;
    for (const char* chapter : {"001", "002"}) {
        SCOPED_TRACE(chapter);
        const std::string smil = *epub.read(std::string("EPUB/smil/chapter_") + chapter + ".smil");
        const std::string xhtml =
            *epub.read(std::string("EPUB/text/chapter_") + chapter + ".xhtml");
        std::size_t at = 0;
        // Each pass handles one entry: find its text reference, cut the span id from between the
        // hash and the closing quote, then read the clip times that follow. Moving on to clipEnd
        // puts the next search beyond this entry and lets the loop end.
        while ((at = smil.find("<text src=\"../text/chapter_", at)) != std::string::npos) {
            const std::size_t hash = smil.find('#', at);
            const std::string id = smil.substr(hash + 1, smil.find('"', hash) - hash - 1);
            EXPECT_NE(xhtml.find("id=\"" + id + "\""), std::string::npos) << id;
            // The offsets 11 and 9 are the lengths of the searched texts, quote included, so each
            // index lands on the first digit. std::stod then stops at the first character that is
            // not part of the number.
            const std::size_t begin = smil.find("clipBegin=\"", at) + 11;
            const std::size_t end = smil.find("clipEnd=\"", at) + 9;
            const double clip_begin = std::stod(smil.substr(begin));
            const double clip_end = std::stod(smil.substr(end));
            // Clips may touch but not overlap; the tiny slack absorbs floating-point error. Each
            // clip must also have a length above zero.
            EXPECT_GE(clip_begin, last_end - 1e-9);
            EXPECT_GT(clip_end, clip_begin);
            last_end = clip_end;
            ++pars;
            at = end;
        }
    }
    EXPECT_EQ(pars, out["epub"]["sentences"].get<std::size_t>());
    EXPECT_GE(pars, 5U);
    EXPECT_LE(last_end, seconds + 0.001);

    // Left to the end because it needs tools a machine may lack. The checks above have already run
    // by then, and a failure among them still counts when the rest is skipped.
    const fs::path jar = "/usr/share/java/epubcheck.jar";
    if (!fs::exists(jar) || !fs::exists("/usr/bin/java")) {
        GTEST_SKIP() << "epubcheck is not installed";
    }
    ProcessOptions options;
    options.timeout = std::chrono::seconds(120);
    const ProcessResult check =
        run_process({"/usr/bin/java", "-jar", jar.string(), book.string()}, options);
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    EXPECT_NE((check.out + check.err).find("No errors or warnings detected"), std::string::npos)
        << check.out << check.err;
}

// A narration whose pauses hold room noise (-50 dBFS, as a real recording's do): ACX's gain
// alone would lift it over -60 dBFS; the pause expander brings it under, the speech unchanged,
// and every file of the set passes.
TEST_F(DeliveryCliTest, NoisyPausesAreExpandedForAcx) {
    fakes::FakeGeminiServer noisy(fakes::FakeGeminiOptions{.room_noise_dbfs = -50.0});
    // Repeats the fixture's cli() because that one is tied to the quiet server. HOME stays the
    // same, so the export finds the run narrated here.
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), kCli.string());
        ProcessOptions options;
        options.extra_env = {"HOME=" + home.path().string(),
                             "GEMINI_API_BASE_URL=" + noisy.base_url(),
                             "GEMINI_API_KEY=delivery-test-key"};
        options.timeout = std::chrono::seconds(120);
        return run_process(args, options);
    };
    const fs::path file = home.path() / "noisy.txt";
    testing::write_text(file, kThreeChapters);
    const ProcessResult made = run({"narrate", file.string(), "--language", "en_neutral"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const Json result = Json::parse(made.out);
    EXPECT_NEAR(result["delivery"]["after"]["noise_floor_dbfs"].get<double>(), -50.0, 3.0);

    const ProcessResult set = run({"export", run_id_of(result), "--target", "acx"});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    const Json out = Json::parse(set.out);
    const Json& expander = out["delivery"]["expander"];
    // ACX aims at -20 dBFS RMS, and a run at the default -26.23 needs roughly 6 dB more, which
    // would take pauses at -50 to about -44. The next check needs them at -60 or lower.
    EXPECT_GT(expander["noise_floor_without_dbfs"].get<double>(), -60.0) << expander;
    EXPECT_LE(expander["noise_floor_after_dbfs"].get<double>(), -60.0) << expander;
    EXPECT_NEAR(expander["speech_rms_after_dbfs"].get<double>(),
                expander["speech_rms_before_dbfs"].get<double>(), 0.1);
    EXPECT_TRUE(out["acx"]["passed"].get<bool>()) << out["acx"];
}

TEST_F(DeliveryCliTest, KhmerEnglishSubtitlesBreakOnlyBetweenWords) {
    const std::string text =
        "មេរៀនទី១៖ ការប្រើប្រាស់ AI ក្នុងថ្នាក់រៀន\n\n"
        "សព្វថ្ងៃនេះ គ្រូបង្រៀនជាច្រើនបានចាប់ផ្តើមប្រើប្រាស់បច្ចេកវិទ្យា AI ដើម្បីជួយរៀបចំមេរៀន។ "
        "សិស្សអាចសួរសំណួរ និងទទួលបានចម្លើយភ្លាមៗ ដោយមិនចាំបាច់រង់ចាំគ្រូ។ "
        "ប៉ុន្តែយើងត្រូវប្រើវាដោយប្រុងប្រយ័ត្ន ហើយពិនិត្យព័ត៌មានជានិច្ច។\n";
    const Json result = narrate(text, {}, "km_teaching");
    const fs::path srt = result["subtitles"]["srt"].get<std::string>();
    const std::string document = testing::read_text(srt);
    EXPECT_TRUE(document.starts_with("1\n00:00:00,000 --> ")) << document;
    for (const std::string& line : parse_subtitle_lines(document)) {
        // A line may exceed 42 characters when it holds no space, as there is nowhere to break it.
        // The length is taken with the UTF-8 helper because Khmer letters take three bytes each,
        // which a byte count would triple.
        if (utf8::length(line) > 42) {
            EXPECT_EQ(line.find(' '), std::string::npos) << line;  // one unbreakable word
        }
    }
}

TEST_F(DeliveryCliTest, SubtitlesShowTheBooksWords) {
    // Spoken: "៣.៥០ dollars", "ភាយថុន", "អេ អាយ", Khmer digits; shown: the book's own words.
    const std::string text =
        "សៀវភៅនេះតម្លៃ $3.50 ។ ថ្ងៃនេះយើងរៀន Python និង AI រយៈពេល 2 ម៉ោង។\n\n"
        "សូមចូលមើល https://example.org/lesson-2 ។\n";
    const Json result = narrate(text, {}, "km_teaching");
    const std::string document = testing::read_text(result["subtitles"]["srt"].get<std::string>());
    // Joined with spaces so that a phrase of two words is still found when the subtitles break the
    // line between them.
    std::string shown;
    for (const std::string& line : parse_subtitle_lines(document)) {
        shown += line + " ";
    }
    for (const char* words : {"$3.50", "Python", "AI", "2 ម៉ោង", "https://example.org/lesson-2"}) {
        EXPECT_NE(shown.find(words), std::string::npos) << words << "\n" << document;
    }
    // None of these forms occurs in the source text, so finding one would mean that the wording
    // prepared for the voice had leaked into the subtitles.
    for (const char* spoken : {"ភាយថុន", "dollars", "២"}) {
        EXPECT_EQ(shown.find(spoken), std::string::npos) << spoken << "\n" << document;
    }
}

TEST_F(DeliveryCliTest, UsageAndUnknownTargets) {
    // Neither run exists, yet both commands exit with 2, the code for wrong usage: a missing or
    // unknown format is noticed before the run is looked up. With a valid format the same missing
    // run gives 1, as checked at the end.
    EXPECT_EQ(cli({"export", "tts_20270101T000000Z_00000000"}).exit_code, 2);
    EXPECT_EQ(cli({"export", "tts_x", "--format", "wma"}).exit_code, 2);
    const fs::path file = home.path() / "t.txt";
    testing::write_text(file, "Hello there.");
    const ProcessResult loud = cli({"narrate", file.string(), "--target", "loud"});
    EXPECT_EQ(loud.exit_code, 1);
    EXPECT_NE(loud.err.find("Unknown delivery target: loud (acx, podcast, broadcast, studio)"),
              std::string::npos)
        << loud.err;
    // A wrong target name has to stop the command before it sends anything, so that a typing
    // mistake costs no synthesis requests.
    EXPECT_EQ(server.request_count(), 0U);
    const ProcessResult missing =
        cli({"export", "tts_20270101T000000Z_00000000", "--format", "mp3"});
    EXPECT_EQ(missing.exit_code, 1);
}

}  // namespace
}  // namespace quillsong
