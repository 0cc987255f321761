// quillsong-cli narrate: in process with the test's own streams, and the real binary as a child
// process against the fake Gemini API (its environment points the speech client at the fake and
// its HOME at a temporary folder).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_run.h"
#include "quillsong/application/usecases/run_status.h"
#include "quillsong/cli/cli_commands.h"
#include "quillsong/common/json.h"
#include "quillsong/common/process.h"
#include "quillsong/config/settings.h"
#include "quillsong/tools/fake_gemini_server.h"
#include "support/test_env.h"

extern char** environ;

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using fakes::FakeGeminiServer;
using fakes::FakeReply;
using testing::TempFolder;
using testing::write_text;

// The binary may be absent, for example when only the tests were built; the fixture further down
// then skips its tests.
const fs::path kCli = fs::path(QUILLSONG_BIN_DIR) / "quillsong-cli";

// The child's data folder lives under its HOME.
fs::path audio_dir_of(const fs::path& home) {
    // Must follow the layout that the program uses below HOME, because the tests look for run
    // folders here.
    return home / ".local" / "share" / "Quillsong" / "audio";
}
fs::path traces_dir_of(const fs::path& home) {
    return home / ".local" / "share" / "Quillsong" / "traces";
}

// Gives the child's environment entries as NAME=value. The temporary HOME keeps runs, voices and
// model lists away from the user's own data, and the base URL sends the requests to the fake.
// Tests that need more settings append them to this list.
std::vector<std::string> child_env(const FakeGeminiServer& server, const fs::path& home,
                                   const std::string& key = "cli-test-key") {
    return {"HOME=" + home.string(), "GEMINI_API_BASE_URL=" + server.base_url(),
            "GEMINI_API_KEY=" + key};
}

// Exit code 2 stands for a wrong command line and 1 for a command that failed at its work. The
// input files named here need not exist, because the arguments are refused before a file is
// opened.
TEST(NarrateInProcess, UsageErrorsAndHelp) {
    const testing::CliRun bad = testing::run_cli_in_process({"narrate", "--voice"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_NE(bad.err.find("--voice needs a value"), std::string::npos);
    EXPECT_EQ(testing::run_cli_in_process({"narrate", "--crossfade-ms", "x"}).code, 2);
    EXPECT_EQ(testing::run_cli_in_process({"narrate", "--set", "novalue"}).code, 2);
    EXPECT_EQ(testing::run_cli_in_process({"narrate", "a.txt", "b.txt"}).code, 2);
    const testing::CliRun help = testing::run_cli_in_process({"narrate", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("usage: quillsong-cli narrate"), std::string::npos);
    EXPECT_NE(testing::run_cli_in_process({"--help"}).out.find("narrate"), std::string::npos);
}

TEST(ModelsCommand, ListsTheCatalogueAsATableOrJson) {
    const testing::CliRun table = testing::run_cli_in_process({"models"});
    EXPECT_EQ(table.code, 0) << table.err;
    // The fragment with the wide gaps covers several columns of one row, so it fixes the spacing
    // as well as the words. A change of column width has to be made here too.
    for (const char* line :
         {"SPEECH MODEL", "gemini-3.8-flash-tts",
          "gemini-2.5-pro-preview-tts    restricted  instructions  "
          "gemini-3.8-flash-tts",
          "TEXT MODEL", "gemini-3.8-flash", "gemini-3.7-flash", "routed      gemini-3.8-flash"}) {
        EXPECT_NE(table.out.find(line), std::string::npos) << line << "\n" << table.out;
    }
    const testing::CliRun json = testing::run_cli_in_process({"models", "--json"});
    ASSERT_EQ(json.code, 0);
    const Json doc = Json::parse(json.out);
    // A speech model added to the catalogue changes this count, and the indexes below depend on
    // the order of the lists.
    EXPECT_EQ(doc["speech_models"].size(), 5u);
    EXPECT_EQ(doc["speech_models"][0]["generation"], "verbatim");
    EXPECT_EQ(doc["text_models"][2]["id"], "gemini-3.5-flash-lite");
    // The whole array is compared, so giving a task another default model needs a change here. The
    // rewrite test further down sees this default at work.
    EXPECT_EQ(doc["text_models"][2]["default_for"], Json::array({"rewrite", "video_prompts"}));
    EXPECT_EQ(doc["text_models"][0]["default_for"],
              Json::array({"adaptation", "ocr", "transcription", "listening"}));
    EXPECT_EQ(testing::run_cli_in_process({"models", "--yaml"}).code, 2);
}

TEST(NarrateInProcess, BlankInputFailsWithExitOneAndAnUnknownPacingWithTwo) {
    // The second argument is what the command reads as standard input when no file is named.
    // Spaces and a line break alone count as no text.
    const testing::CliRun blank = testing::run_cli_in_process({"narrate"}, "  \n ");
    EXPECT_EQ(blank.code, 1);
    EXPECT_EQ(blank.err, "quillsong-cli narrate: InvalidArgumentError: text is required\n");
    const testing::CliRun missing =
        testing::run_cli_in_process({"narrate", "/nonexistent/input.txt"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("Cannot read input file: /nonexistent/input.txt"),
              std::string::npos);
    const testing::CliRun pacing =
        testing::run_cli_in_process({"narrate", "--pacing", "neutral"}, "Some text.");
    // The text itself is usable, so the 2 comes from the pacing alone. Only the start of the
    // message is compared, which leaves the list of valid pacings free to grow.
    EXPECT_EQ(pacing.code, 2);
    EXPECT_EQ(pacing.err.find("quillsong-cli narrate: Unknown pacing 'neutral'. Valid pacings: "),
              0u);
}

// Starts the real binary as a child process. A test gets its own server, HOME and work folder, so
// saved runs, designed voices and refreshed model lists do not reach the next test.
class NarrateBinaryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp also keeps the test body from running, so no test tries to start a
        // binary that is not there.
        if (!fs::exists(kCli)) {
            GTEST_SKIP() << "quillsong-cli is not built";
        }
    }
    FakeGeminiServer server;
    TempFolder home;
    TempFolder work;
};

TEST_F(NarrateBinaryTest, ASettingOutsideItsRangeIsRefusedAtStartWithNameValueAndRange) {
    write_text(work.path() / "text.txt", "A short narration for the command line.");
    // Pairs of an environment setting and the message it must cause. CHUNK_MIN=950 is refused
    // because of its relation to another setting: CHUNK_MAX stays at 900, and the minimum may not
    // lie above it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"CHUNK_MAX=0", "CHUNK_MAX=0 is out of range (20 to 20000)"},
        {"CHUNK_MAX=-1", "CHUNK_MAX=-1 is out of range (20 to 20000)"},
        {"CHUNK_MAX=1", "CHUNK_MAX=1 is out of range (20 to 20000)"},
        {"CHUNK_MIN=950", "CHUNK_MIN=950 is above CHUNK_MAX=900"},
        {"CHUNK_MIN_RATIO=1.5", "CHUNK_MIN_RATIO=1.5 is out of range (0 to 1)"},
        {"SYNTH_CONCURRENCY=0", "SYNTH_CONCURRENCY=0 is out of range (1 to 32)"},
        {"CHUNK_STORE_MAX_MB=-5", "CHUNK_STORE_MAX_MB=-5 is out of range (0 to 1048576)"},
        {"ON_REJECTED_CHUNK=bogus",
         "ON_REJECTED_CHUNK=bogus is not one of its values (continue, stop)"},
    };
    for (const auto& [setting, message] : cases) {
        SCOPED_TRACE(setting);
        // Built anew for each case, so that one bad setting is not still in the environment when
        // the next is tried.
        ProcessOptions options;
        options.extra_env = child_env(server, home.path());
        options.extra_env.push_back(setting);
        options.timeout = std::chrono::seconds(60);
        const ProcessResult run =
            run_process({kCli.string(), "narrate", (work.path() / "text.txt").string()}, options);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_NE(run.err.find("quillsong-cli: setting refused: " + message), std::string::npos)
            << run.err;
    }
    // Checked after the loop, so it covers the runs of the whole table: a refused setting stops
    // the program before it contacts the API.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(NarrateBinaryTest, PrintsTheResultAsJsonAndPlainProgressLines) {
    write_text(work.path() / "text.txt", "A short narration for the command line.");
    ProcessOptions options;
    options.extra_env = child_env(server, home.path());
    options.timeout = std::chrono::seconds(60);
    const ProcessResult run =
        run_process({kCli.string(), "narrate", (work.path() / "text.txt").string(), "--language",
                     "en_neutral", "--voice", "kore", "--output", "lesson.wav"},
                    options);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Parsing the whole of standard output shows that it holds nothing but the JSON document;
    // progress goes to standard error.
    const Json result = Json::parse(run.out);
    EXPECT_EQ(result["chunks"], 1);
    const fs::path final_path = result["final_path"].get<std::string>();
    EXPECT_EQ(final_path.filename(), "lesson.wav");
    // A run has a folder of its own directly below the audio folder, and its chunk files lie there
    // beside the final file.
    EXPECT_EQ(final_path.parent_path().parent_path(), audio_dir_of(home.path()));
    EXPECT_TRUE(fs::is_regular_file(final_path));
    EXPECT_TRUE(fs::is_regular_file(final_path.parent_path() / "chunk_01.wav"));
    EXPECT_TRUE(fs::is_regular_file(result["trace_path"].get<std::string>()));
    // The voice was given as "kore" and comes back with its capital letter, so names are matched
    // without regard to case.
    EXPECT_EQ(result["metrics"]["voice_consistency"]["voice_name"], "Kore");
    // Standard error is no terminal here: plain lines, no carriage returns.
    EXPECT_EQ(run.err.rfind("chunk 1/1 elapsed 0:00 left --:--\n", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find('\r'), std::string::npos);
    EXPECT_EQ(server.generate_requests()[0].header("x-goog-api-key"), "cli-test-key");
}

TEST_F(NarrateBinaryTest, ChaptersFromAListFileCutTheRunAndAreTraced) {
    // The second heading starts at offset 26: 11 characters of "Chapter One", two line breaks, the
    // 12 of "It was late." and a space. It begins in the middle of a line.
    write_text(work.path() / "story.txt",
               "Chapter One\n\nIt was late. Chapter Two\n\nMorning came.");
    // Shows three kinds of list line: a comment after #, a title alone, which is looked up in the
    // text, and an offset, a tab and a title.
    write_text(work.path() / "chapters.txt", "# the two chapters\nChapter One\n26\tChapter Two\n");
    ProcessOptions options;
    options.extra_env = child_env(server, home.path());
    options.timeout = std::chrono::seconds(60);
    const ProcessResult run =
        run_process({kCli.string(), "narrate", (work.path() / "story.txt").string(), "--language",
                     "en_neutral", "--chapters", (work.path() / "chapters.txt").string()},
                    options);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Json result = Json::parse(run.out);
    // Each chapter is a chunk of its own; its heading stays with the paragraph after it.
    EXPECT_EQ(result["chunks"], 2);
    // Offsets count from 0 but chunks from 1. The first title came without an offset and was found
    // at the very start of the text.
    const Json trace = Json::parse(testing::read_text(result["trace_path"].get<std::string>()));
    EXPECT_EQ(trace["chapters"], Json::parse(R"([{"title": "Chapter One", "offset": 0, "chunk": 1},
                                                 {"title": "Chapter Two", "offset": 26, "chunk": 2}])"));
    EXPECT_FALSE(trace.contains("import_report"));  // a text given as it is has none

    write_text(work.path() / "wrong.txt", "Chapter Three\n");
    const ProcessResult wrong =
        run_process({kCli.string(), "narrate", (work.path() / "story.txt").string(), "--chapters",
                     (work.path() / "wrong.txt").string()},
                    options);
    EXPECT_EQ(wrong.exit_code, 1);
    // The number in this message counts lines of the chapter list, not of the narrated text. A
    // title that is not found fails the command instead of being left out.
    EXPECT_EQ(wrong.err,
              "quillsong-cli narrate: InvalidArgumentError: Chapter list line 1: the "
              "text has no line \"Chapter Three\" after the chapter before\n");
    // Chapters and the rewrite workflow cannot be combined. This is a usage error found before the
    // files are opened, so a.txt and c.txt need not exist.
    const testing::CliRun rewrite = testing::run_cli_in_process(
        {"narrate", "a.txt", "--chapters", "c.txt", "--workflow", "rewrite"});
    EXPECT_EQ(rewrite.code, 2);
}

TEST_F(NarrateBinaryTest, TheImportReportOfTheTextGoesIntoTheTrace) {
    write_text(work.path() / "book.txt", "Chapter One\n\nThe administration of fields.");
    // What import --json prints, of which the run takes the "report".
    write_text(work.path() / "book.json",
               R"({"path": "book.pdf", "method": "pdf", "text": "...", "chapters": [],
                   "warnings": [], "report": {"running_headers": 4, "hyphen_joins": 1}})");
    ProcessOptions options;
    options.extra_env = child_env(server, home.path());
    options.timeout = std::chrono::seconds(60);
    const ProcessResult run =
        run_process({kCli.string(), "narrate", (work.path() / "book.txt").string(), "--language",
                     "en_neutral", "--import-report", (work.path() / "book.json").string()},
                    options);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Json trace =
        Json::parse(testing::read_text(Json::parse(run.out)["trace_path"].get<std::string>()));
    // The whole object is compared, so a path, text or warning slipping in from the outer document
    // would fail here.
    EXPECT_EQ(trace["import_report"], Json::parse(R"({"running_headers": 4, "hyphen_joins": 1})"));

    // A count has to be a number. The command line itself is correct, so the exit code is 1 and
    // not 2.
    write_text(work.path() / "bad.json", R"({"report": {"running_headers": "many"}})");
    const ProcessResult bad =
        run_process({kCli.string(), "narrate", (work.path() / "book.txt").string(),
                     "--import-report", (work.path() / "bad.json").string()},
                    options);
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("Malformed import report"), std::string::npos) << bad.err;
}

TEST_F(NarrateBinaryTest, RewriteWorkflowNarratesTheRewriteWithPrompts) {
    write_text(work.path() / "text.txt", "**Hello** class, today we learn Python.");
    ProcessOptions options;
    options.extra_env = child_env(server, home.path());
    options.timeout = std::chrono::seconds(60);
    const ProcessResult run =
        run_process({kCli.string(), "narrate", (work.path() / "text.txt").string(), "--workflow",
                     "rewrite", "--prompts", "google_flow,comfy_ui"},
                    options);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Json result = Json::parse(run.out);
    // The workflow has a longer name in the result than on the command line, where it is given as
    // "rewrite".
    EXPECT_EQ(result["workflow"], "rewrite_then_tts");
    // The expected text is the fake's answer and has nothing of the input in it, so the result
    // must report the rewrite and not the text that was given.
    EXPECT_EQ(result["narrated_text"], "សួស្តី! នេះជាការនិទានជាភាសាខ្មែរ ដែលសរសេរឡើងវិញដោយម៉ាស៊ីនមេសាកល្បង។");
    for (const char* target : {"google_flow", "comfy_ui"}) {
        EXPECT_TRUE(fs::is_regular_file(result["prompt_files"][target].get<std::string>()))
            << target;
    }
    // The rewrite has to come before speech, so the first recorded request goes to the text model.
    // generate_requests holds text and speech requests alike.
    EXPECT_EQ(server.generate_requests()[0].model(), "gemini-3.5-flash-lite");

    // These two can run in process, because a wrong option is refused before a key or a server is
    // needed.
    const testing::CliRun bad =
        testing::run_cli_in_process({"narrate", "--workflow", "speak"}, "text");
    EXPECT_EQ(bad.code, 2);
    EXPECT_NE(bad.err.find("--workflow wants direct or rewrite, got 'speak'"), std::string::npos);
    EXPECT_EQ(testing::run_cli_in_process({"narrate", "--prompts", "sora"}, "text").code, 2);
}

TEST_F(NarrateBinaryTest, MissingKeyIsOneClearLine) {
    ProcessOptions options;
    options.extra_env = child_env(server, home.path(), "");
    write_text(work.path() / "text.txt", "Any text at all.");
    const ProcessResult run = run_process(
        {kCli.string(), "narrate", (work.path() / "text.txt").string(), "--language", "en_neutral"},
        options);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err,
              "quillsong-cli narrate: no Gemini API key: set GEMINI_API_KEY in the environment or "
              "in the .env file\n");
    // Standard output stays empty on failure, so a caller that parses it cannot take an error for
    // a result.
    EXPECT_EQ(run.out, "");
    // The missing key is noticed before a request is made, not through an error from the API.
    EXPECT_EQ(server.request_count(), 0u);
}

// A run stopped halfway must keep its finished chunks and what is needed to resume it. The text
// has five paragraphs of 520 characters (eight sentences of 65 with the space after them). It has
// to give at least three chunks, because the signal is sent while the third is being made.
TEST_F(NarrateBinaryTest, CtrlCCancelsKeepingChunkFilesWithoutTrace) {
    std::string text;
    for (int p = 0; p < 5; ++p) {
        text += p == 0 ? "" : "\n\n";
        for (int i = 1; i <= 8; ++i) {
            text += "Paragraph " + std::to_string(p) + " sentence " + std::to_string(i) +
                    " goes on about the same topic for a while. ";
        }
    }
    write_text(work.path() / "long.txt", text);
    server.push(FakeReply::tone(220.0, 2.0), 10);
    // This one-second delay is the window for the signal: the loop below looks about every 20 ms,
    // so roughly 50 times within it.
    server.set_latency(1.0);

    const std::string err_path = (work.path() / "err.txt").string();
    // run_process hands back a finished result, but this test needs the process id while the child
    // is still running.
    const pid_t pid = testing::spawn_process(
        {kCli.string(), "narrate", (work.path() / "long.txt").string(), "--language", "en_neutral"},
        child_env(server, home.path()), "/dev/null", err_path);
    ASSERT_GT(pid, 0);

    // Press Ctrl-C once chunk 2 is on disk (chunk 3's request then takes a second).
    fs::path run_dir;
    // The limit keeps the test from waiting without end if chunk 2 is not written. A steady clock
    // is not moved by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::is_directory(audio_dir_of(home.path()))) {
            // The run chooses its folder name itself, so the folder is recognised by the chunk
            // file that appears in it.
            for (const auto& entry : fs::directory_iterator(audio_dir_of(home.path()))) {
                if (fs::exists(entry.path() / "chunk_02.wav")) {
                    run_dir = entry.path();
                }
            }
        }
        if (!run_dir.empty()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(run_dir.empty());
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The program has to catch the signal, leave its notes and exit by itself; a process ended by
    // the signal would fail this check. The code 130 is 128 plus 2, the number of SIGINT, as
    // shells report it.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    // The message says how to go on.
    EXPECT_NE(testing::read_text(work.path() / "err.txt")
                  .find("resume it with: quillsong-cli narrate --resume " +
                        run_dir.filename().string() + "\n"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(run_dir / "chunk_01.wav"));
    EXPECT_TRUE(fs::exists(run_dir / "chunk_02.wav"));
    EXPECT_FALSE(fs::exists(run_dir / "chunk_03.wav"));
    // Beside the manifest, the note of how the run stopped: `runs` says "cancelled".
    EXPECT_EQ(testing::entries_of(run_dir),
              (std::set<fs::path>{run_dir / "chunk_01.wav", run_dir / "chunk_02.wav",
                                  run_dir / "run.json", run_dir / kRunStopFileName,
                                  run_dir / "source.txt"}));
    const auto run_state = read_run_status(run_dir, traces_dir_of(home.path()));
    // The status is optional and has to hold a value before the next line reads it.
    ASSERT_TRUE(run_state);
    EXPECT_EQ(run_state->condition, RunCondition::CANCELLED);
    // The folder for traces may be absent or empty; both mean that the cancelled run wrote none.
    EXPECT_TRUE(!fs::exists(traces_dir_of(home.path())) ||
                fs::is_empty(traces_dir_of(home.path())));
}

TEST_F(NarrateBinaryTest, VoicesAreListedDesignedUsedAndDeleted) {
    ProcessOptions options;
    options.extra_env = child_env(server, home.path());
    options.timeout = std::chrono::seconds(60);
    const ProcessResult listed =
        run_process({kCli.string(), "voices", "--language", "km", "--json"}, options);
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    const Json doc = Json::parse(listed.out);
    EXPECT_EQ(doc["source"], "api");
    EXPECT_EQ(doc["count"], 30);
    EXPECT_EQ(doc["voices"][0]["language_code"], "km-KH");

    const fs::path sample = work.path() / "sokha.wav";
    const ProcessResult designed =
        run_process({kCli.string(), "voices", "design", "--name", "Sokha", "--description",
                     "A warm, calm Cambodian teacher speaking clear Khmer.", "--language", "km",
                     "--sample", sample.string()},
                    options);
    ASSERT_EQ(designed.exit_code, 0) << designed.err;
    // The id stands alone on the first line of standard output, where a script can pick it up, and
    // the note about the sample goes to standard error.
    const std::string id = designed.out.substr(0, designed.out.find('\n'));
    EXPECT_EQ(id.rfind("voice_", 0), 0u) << designed.out;
    EXPECT_NE(designed.err.find("Sample: " + sample.string() + " ("), std::string::npos)
        << designed.err;
    EXPECT_TRUE(fs::is_regular_file(sample));
    // The commands of this test are separate processes, so this file below HOME is what carries
    // the designed voice from one to the next.
    const fs::path store = home.path() / ".local/share/Quillsong/voices/designed_voices.json";
    ASSERT_TRUE(fs::is_regular_file(store));
    EXPECT_NE(testing::read_text(store).find(id), std::string::npos);

    write_text(work.path() / "text.txt", "ការនិទានខ្លីមួយ។ វាមានប្រយោគពីរ។");
    const ProcessResult narrated =
        run_process({kCli.string(), "narrate", (work.path() / "text.txt").string(), "--voice", id,
                     "--language", "km_teaching", "--model", "gemini-3.8-flash-tts"},
                    options);
    ASSERT_EQ(narrated.exit_code, 0) << narrated.err;
    // Without this check the loop below would pass on an empty list.
    ASSERT_FALSE(server.generate_requests().empty());
    for (const auto& request : server.generate_requests()) {
        EXPECT_EQ(request.voice(), id);
        // km_teaching is a language choice of the program, while the API is sent the plain code
        // km-KH.
        EXPECT_EQ(request.language_code(), "km-KH");
    }

    const ProcessResult deleted = run_process({kCli.string(), "voices", "delete", id}, options);
    EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
    // Searching the raw file also finds an id left behind in some other field.
    EXPECT_EQ(testing::read_text(store).find(id), std::string::npos);

    // No key: the compiled-in prebuilt voices, said so.
    options.extra_env = {"HOME=" + home.path().string(), "GEMINI_API_KEY="};
    // The list above replaces the earlier entries instead of adding to them, so the fake's address
    // is no longer among them.
    const ProcessResult offline = run_process({kCli.string(), "voices", "--json"}, options);
    ASSERT_EQ(offline.exit_code, 0) << offline.err;
    const Json fallback = Json::parse(offline.out);
    EXPECT_EQ(fallback["source"], "offline");
    // A lower bound is enough for the compiled-in list, whereas the fake's list has a known size
    // of 30.
    EXPECT_GE(fallback["count"].get<int>(), 10);
}

TEST_F(NarrateBinaryTest, AModelTheLastRefreshDidNotListFailsBeforeAnyTextIsSent) {
    // Makes the fake offer fewer models, so that gemini-2.5-pro-preview-tts and gemini-2.5-flash
    // count as not listed in the steps below.
    server.set_new_project(true);
    ProcessOptions options;
    options.extra_env = child_env(server, home.path());
    options.timeout = std::chrono::seconds(60);
    // The refresh must come first: it leaves available_models.json below HOME, and the later
    // commands run as processes of their own and judge their models by that refresh.
    const ProcessResult refreshed = run_process({kCli.string(), "models", "--refresh"}, options);
    ASSERT_EQ(refreshed.exit_code, 0) << refreshed.err;
    EXPECT_NE(refreshed.out.find("gemini-2.5-pro-preview-tts    restricted  instructions  "
                                 "gemini-3.8-flash-tts       no"),
              std::string::npos)
        << refreshed.out;
    EXPECT_TRUE(fs::is_regular_file(home.path() / ".local/share/Quillsong/available_models.json"));
    // Drops the requests of the refresh, so that the emptiness check below speaks for the narrate
    // run alone.
    server.clear_requests();
    write_text(work.path() / "text.txt", "A short narration.");
    const ProcessResult narrated =
        run_process({kCli.string(), "narrate", (work.path() / "text.txt").string(), "--model",
                     "gemini-2.5-pro-preview-tts", "--language", "en_neutral"},
                    options);
    EXPECT_EQ(narrated.exit_code, 1);
    EXPECT_NE(narrated.err.find("The speech model gemini-2.5-pro-preview-tts was not listed for "
                                "this API key at the last refresh ("),
              std::string::npos)
        << narrated.err;
    EXPECT_TRUE(server.generate_requests().empty());

    // The same for the text models a run will use: the rewrite's, and the listener's.
    const std::vector<std::pair<std::string, std::vector<std::string>>> text_models = {
        {"REWRITE_MODEL", {"--workflow", "rewrite"}}, {"LISTEN_MODEL", {}}};
    // A rewrite model is used only in the rewrite workflow, hence its extra arguments. Listening
    // belongs to a plain run, so LISTEN_MODEL needs none.
    for (const auto& [setting, extra] : text_models) {
        // A copy, so that REWRITE_MODEL from the first pass is not still set when LISTEN_MODEL is
        // tried.
        ProcessOptions stale = options;
        stale.extra_env.push_back(setting + "=gemini-2.5-flash");
        std::vector<std::string> args = {kCli.string(), "narrate",
                                         (work.path() / "text.txt").string(), "--language",
                                         "en_neutral"};
        args.insert(args.end(), extra.begin(), extra.end());
        server.clear_requests();
        const ProcessResult refused = run_process(args, stale);
        EXPECT_EQ(refused.exit_code, 1) << setting;
        EXPECT_NE(refused.err.find("The text model gemini-2.5-flash was not listed for this API "
                                   "key at the last refresh ("),
                  std::string::npos)
            << refused.err;
        // The setting is named in the message because a run can use several text models, and the
        // user has to know which one to change.
        EXPECT_NE(refused.err.find("(" + setting + ")"), std::string::npos) << refused.err;
        EXPECT_TRUE(server.requests().empty()) << setting;
    }
}

}  // namespace
}  // namespace quillsong
