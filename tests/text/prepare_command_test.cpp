/*
 * Runs the `prepare` command as a user would and checks the JSON it prints, the exit codes and the
 * messages on standard error. Nearly all tests go through prepare(), which runs the command inside
 * the test process with one temporary home shared by them all; the exception starts the built
 * program, because it needs a HOME of its own for each run. The exit codes follow one scheme: 0
 * for success, 1 when the text or a named file cannot be used, 2 when the arguments themselves are
 * refused.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "quillsong/cli/cli_commands.h"
#include "quillsong/common/json.h"
#include "quillsong/common/process.h"
#include "quillsong/common/utf8.h"
#include "quillsong/config/settings.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

namespace fs = std::filesystem;

// Puts `prepare` before the arguments and passes `input` as the text to read when no file is
// named. The temporary home is made by the first call and stays until the process ends, so a test
// cannot give itself other settings by changing the home.
testing::CliRun prepare(const std::vector<std::string>& args, const std::string& input) {
    static testing::ScopedHome home;  // the settings are loaded once per process
    std::vector<std::string> argv = {"prepare"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run_cli_in_process(argv, input);
}

TEST(PrepareCommand, KhmerParagraph) {
    const std::string text =
        "សួស្តីអ្នកទាំងអស់គ្នា។ ថ្ងៃនេះយើងរៀន Python និង API កំណែ v2.10.3។\n\n"
        "តម្លៃ $1,200.50 ឬ 4,900,000 KHR។";
    // No options are given, so the resolution values checked below are the defaults of a run;
    // changing a default preset means changing them here too.
    const testing::CliRun run = prepare({}, text);
    ASSERT_EQ(run.code, 0) << run.err;
    const Json doc = Json::parse(run.out);
    EXPECT_EQ(doc["resolution"]["voice_name"], "Charon");
    EXPECT_EQ(doc["resolution"]["language_key"], "km_teaching");
    EXPECT_EQ(doc["resolution"]["final_options"]["pronunciation"], "km_translit");
    EXPECT_EQ(doc["resolution"]["profile"]["name"], "teacher_strict");
    // The paragraph break after the sentence mark survives; both paragraphs fit one chunk, which
    // keeps the break as a blank line and ends at a paragraph.
    const std::string first = "សួស្តីអ្នកទាំងអស់គ្នា។ ថ្ងៃនេះយើងរៀន ភាយថុន និង A P I កំណែ v២.១០.៣។";
    // The dollar sign becomes a word after the amount and KHR becomes "riel". Digits turn Khmer
    // while the separators stay: "$1,200.50" gives "១,២០០.៥០ dollars".
    const std::string second = "តម្លៃ ១,២០០.៥០ dollars ឬ ៤,៩០០,០០០ riel។";
    EXPECT_EQ(doc["tts_ready_text"], first + "\n\n" + second);
    // Only the pronunciation policy leaves an entry; the rewritten digits and currencies do not
    // appear in this list.
    EXPECT_EQ(doc["pronunciation"]["rules_applied"], Json::array({"preset:km_translit"}));
    const Json& chunks = doc["chunks"];
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0]["index"], 1);
    EXPECT_EQ(chunks[0]["text"], first + "\n\n" + second);
    EXPECT_EQ(chunks[0]["boundary_type"], "paragraph");
    EXPECT_EQ(chunks[0]["pause_hint"], "long_pause");
    // The commas and points of the numbers are no punctuation to the planner.
    EXPECT_EQ(chunks[0]["prosody"]["rhythm_type"], "natural");
    const std::string prompt = chunks[0]["prompt"];
    // The line breaks around the searched text make whole lines match; without the last one,
    // total_chunks=12 would pass as well.
    EXPECT_NE(prompt.find("\nchunk_index=1\ntotal_chunks=1\n"), std::string::npos);
    EXPECT_NE(prompt.find("\nprimary_language=km\naccent=neutral\nsecondary_languages=en\n"),
              std::string::npos);
    // The transcript has to close the prompt, with nothing but a line break after it.
    EXPECT_TRUE(prompt.ends_with("TRANSCRIPT:\n" + first + "\n\n" + second + "\n"));
    EXPECT_EQ(doc["prompting"]["prompt_count"], 1);
    EXPECT_EQ(doc["prompting"]["template_version"], "3.0");

    // The fixed seed makes the whole output reproducible; another seed changes the fingerprint.
    EXPECT_EQ(prepare({}, text).out, run.out);
    const Json other = Json::parse(prepare({"--seed", "other"}, text).out);
    EXPECT_NE(other["resolution"]["voice_identity"]["lock_fingerprint"],
              doc["resolution"]["voice_identity"]["lock_fingerprint"]);
}

TEST(PrepareCommand, EnglishParagraphFromFile) {
    testing::TempFolder folder;
    const auto path = folder.path() / "input.txt";
    testing::write_text(
        path,
        "The API launched on 2024-01-15 and costs $1,200. Read the documentation carefully "
        "before you start, please!");
    // The input is empty, so the text can only have come from the file.
    const testing::CliRun run = prepare({path.string(), "--language", "auto", "--pronunciation",
                                         "tech_spellout", "--voice", "kore", "--hints"},
                                        "");
    ASSERT_EQ(run.code, 0) << run.err;
    const Json doc = Json::parse(run.out);
    // The output names the language that was found, not "auto", and the voice by its display name,
    // though it was given as "kore".
    EXPECT_EQ(doc["resolution"]["language_key"], "en_neutral");
    EXPECT_EQ(doc["resolution"]["voice_name"], "Kore");
    EXPECT_EQ(doc["resolution"]["language_profile"]["primary_language"], "en");
    // English text keeps its digits and full stops; "Read" in the imperative stays as written.
    const std::string ready =
        "The A P I launched on 15/01/2024 and costs 1,200 dollars. Read the documentation "
        "carefully before you start, please!";
    EXPECT_EQ(doc["normalized_text"], ready);
    EXPECT_EQ(doc["tts_ready_text"], ready);
    // The normaliser has already written "API" as "A P I", as normalized_text shows, so
    // tech_spellout finds nothing left to change and logs nothing.
    EXPECT_EQ(doc["pronunciation"]["rules_applied"], Json::array());
    const Json& chunk = doc["chunks"][0];
    EXPECT_EQ(chunk["prosody"]["rhythm_type"], "natural");
    const std::string prompt = chunk["prompt"];
    // With no secondary language the line is left out altogether; an empty value would be found
    // here too.
    EXPECT_EQ(prompt.find("\nsecondary_languages="), std::string::npos);
    EXPECT_NE(prompt.find("\npause_policy=strict_punctuation\n"), std::string::npos);
}

TEST(PrepareCommand, NoChunkIsLongerThanTheLimit) {
    // A long line of Khmer words without a space or a sentence mark.
    std::string text;
    // size() would count bytes, three for each Khmer letter, and stop the loop much too early.
    while (utf8::length(text) < 5000) {
        text += "ស្ត្រីភាសាខ្មែរសិស្សរៀនចំណេះដឹង";
    }
    const testing::CliRun run = prepare({}, text);
    ASSERT_EQ(run.code, 0) << run.err;
    const Json doc = Json::parse(run.out);
    // Asked for only after prepare() has run, so that the temporary home is in place before the
    // settings are loaded.
    const int limit = config::settings().adaptive_policy.max_chars;
    // Proves that the text was really cut; with an empty list the loop below would check nothing
    // and pass.
    ASSERT_GT(doc["chunks"].size(), 5u);
    for (const Json& chunk : doc["chunks"]) {
        EXPECT_LE(chunk["char_count"].get<int>(), limit);
        // The text is measured as well, so that a wrong char_count cannot hide a chunk that is too
        // long.
        EXPECT_LE(static_cast<int>(utf8::length(chunk["text"].get<std::string>())), limit);
    }
}

// Every file and folder below `folder`.
std::vector<std::string> entries_below(const fs::path& folder) {
    std::vector<std::string> out;
    // The iterator gives no fixed order, which is enough for a comparison with an empty list; sort
    // the result before comparing it with names.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        out.push_back(entry.path().string());
    }
    return out;
}

// Starts the program as a separate process for each pair of home and command, six runs in all, so
// that each loads its settings afresh under the HOME it is given.
TEST(PrepareBinary, WritesNothingAtAll) {
    const fs::path cli = fs::path(QUILLSONG_BIN_DIR) / "quillsong-cli";
    if (!fs::exists(cli)) {
        GTEST_SKIP() << "quillsong-cli is not built";
    }
    testing::TempFolder work;
    const fs::path input = work.path() / "input.txt";
    testing::write_text(input, "សួស្តី។ A short text to prepare.");
    // An empty home must stay empty (the tests may run as root, which no permission stops); a
    // home below a regular file cannot be created by anyone.
    testing::TempFolder empty_home;
    testing::write_text(work.path() / "file", "");
    const fs::path impossible_home = work.path() / "file" / "home";
    const std::vector<std::vector<std::string>> commands = {
        {"prepare", input.string()}, {"config"}, {"--version"}};
    for (const fs::path& home : {empty_home.path(), impossible_home}) {
        for (const auto& command : commands) {
            SCOPED_TRACE(home.string() + " " + command[0]);
            std::vector<std::string> argv = {cli.string()};
            argv.insert(argv.end(), command.begin(), command.end());
            ProcessOptions options;
            options.extra_env = {"HOME=" + home.string()};
            const ProcessResult run = run_process(argv, options);
            EXPECT_EQ(run.exit_code, 0) << run.err;
            EXPECT_FALSE(run.out.empty());
            // Looked at after each run, so the first failure names the command that left something
            // behind. For the impossible home, the exit code and the output are the real check.
            EXPECT_EQ(entries_below(empty_home.path()), std::vector<std::string>{});
        }
    }
}

TEST(PrepareCommand, SayReplacesTermsAsANarrationDoes) {
    const testing::CliRun run = prepare({"--language", "en_neutral", "--pronunciation", "", "--say",
                                         "GPU=G-P-U", "--say", "Qt=cute"},
                                        "Qt draws the window. The GPU renders it.");
    ASSERT_EQ(run.code, 0) << run.err;
    const Json doc = Json::parse(run.out);
    EXPECT_EQ(doc["tts_ready_text"], "cute draws the window. The G-P-U renders it.");
    // The replacement must reach the request body too; searching the dumped JSON keeps the check
    // free of the body's layout.
    EXPECT_NE(doc["chunks"][0]["request"].dump().find("G-P-U"), std::string::npos);
    // A missing term before "=" and a missing value are both refused as wrong arguments.
    EXPECT_EQ(prepare({"--say", "=spoken"}, "text").code, 2);
    EXPECT_EQ(prepare({"--say"}, "text").code, 2);
}

TEST(PrepareCommand, Errors) {
    // Blank text counts as no text. The arguments are well formed, so the code is 1 and not 2.
    EXPECT_EQ(prepare({}, "   ").code, 1);
    EXPECT_NE(prepare({}, " ").err.find("InvalidArgumentError: text is required"),
              std::string::npos);
    const testing::CliRun bad_pacing = prepare({"--pacing", "neutral"}, "text");
    EXPECT_EQ(bad_pacing.code, 2);
    // Only the start of the list is compared, so pacings added further on do not break the test.
    EXPECT_NE(bad_pacing.err.find("Unknown pacing 'neutral'. Valid pacings: teacher_slow,"),
              std::string::npos);
    EXPECT_EQ(prepare({"--voice"}, "text").code, 2);
    EXPECT_EQ(prepare({"a.txt", "b.txt"}, "text").code, 2);
    EXPECT_EQ(prepare({"/no/such/file.txt"}, "").code, 1);
}

TEST(PrepareCommand, UnknownKeysAreRefusedWithTheValidOnes) {
    // One run and its expected result. The failure message prints args[0] and args[1], so a case
    // needs at least two arguments.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;  // a part of standard error; empty: nothing is printed there
    };
    // A key given through --set is checked like its own option: voice=nope is refused just as
    // --voice nope is. A designed voice needs something after "voice_"; the bare prefix is
    // unknown.
    const std::vector<Case> cases = {
        {{"--language", "nope"},
         2,
         "Unknown language 'nope'. Valid languages: auto, km_teaching, en_neutral, mixed_km_en, "
         "mixed_tech_strict."},
        {{"--voice", "nope"}, 2, "Unknown voice 'nope'. Valid voices: puck, kore, charon,"},
        {{"--profile", "nope"}, 2, "Unknown profile 'nope'. Valid profiles: teacher_strict,"},
        {{"--pronunciation", "khmer"}, 2, "Unknown pronunciation 'khmer'. Valid pronunciations:"},
        {{"--pacing", "Teacher_Medium"}, 2, "Unknown pacing 'Teacher_Medium'."},
        {{"--set", "voice=nope"}, 2, "Unknown voice 'nope'."},
        // Known keys in any case, prebuilt and designed voices, and the text options of narrate.
        {{"--language", " AUTO ", "--voice", "CHARON"}, 0, ""},
        {{"--voice", "Zubenelgenubi", "--profile", " Narration "}, 0, ""},
        {{"--voice", "voice_3f9a-b2_c"}, 0, ""},
        {{"--voice", "voice_"}, 2, "Unknown voice 'voice_'."},
        {{"--no-pronunciation", "--style", "calm", "--non-deterministic", "--set",
          "temperature=0.5"},
         0,
         ""},
    };
    for (const Case& c : cases) {
        // The text is Khmer because the default language is too; English text would bring the
        // script warning and fail the accepted cases.
        const testing::CliRun run = prepare(c.args, "ខ្ញុំរៀន។");
        EXPECT_EQ(run.code, c.code) << c.args[0] << " " << c.args[1] << "\n" << run.err;
        if (c.err.empty()) {
            // Nothing refused or warned of (the cost estimate may be there).
            EXPECT_EQ(run.err.find("Unknown"), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find("warning:"), std::string::npos) << run.err;
        } else {
            EXPECT_NE(run.err.find("quillsong-cli prepare: " + c.err), std::string::npos)
                << run.err;
            // A refused run prints no part of a document, so a reader of standard output never
            // gets half a result.
            EXPECT_EQ(run.out, "");
        }
    }
    // "auto" in any case is the one automatic key: English text gets English rules throughout.
    const Json doc = Json::parse(prepare({"--language", " Auto "}, "It costs 5. Bye.").out);
    EXPECT_EQ(doc["resolution"]["language_key"], "en_neutral");
    // Khmer rules would have given "It costs ៥។" for the first sentence.
    EXPECT_EQ(doc["tts_ready_text"], "It costs 5. Bye.");
    // --no-pronunciation passes no policy; --set reaches the options.
    const Json none = Json::parse(
        prepare({"--no-pronunciation", "--non-deterministic", "--set", "temperature=0.5"},
                "ខ្ញុំរៀន Python។")
            .out);
    EXPECT_EQ(none["pronunciation"]["preset"], "none");
    // Under the default policy "Python" would have become "ភាយថុន".
    EXPECT_EQ(none["tts_ready_text"], "ខ្ញុំរៀន Python។");
    EXPECT_EQ(none["resolution"]["final_options"]["temperature"], 0.5);
}

TEST(PrepareCommand, ChaptersArePreparedAloneAsARunPreparesThem) {
    testing::TempFolder folder;
    const auto list = folder.path() / "chapters.txt";
    // The list shows three forms of line: a comment, a title alone, and an offset and title parted
    // by a tab. Offset 26 counts from zero: 11 for "Chapter One", 2 line breaks, 12 for "It was
    // late." and a space.
    testing::write_text(list, "# two chapters\nChapter One\n26\tChapter Two\n");
    const testing::CliRun run =
        prepare({"-", "--language", "en_neutral", "--chapters", list.string()},
                "Chapter One\n\nIt was late. Chapter Two\n\nMorning came.");
    ASSERT_EQ(run.code, 0) << run.err;
    const Json doc = Json::parse(run.out);
    // Without the list the two chapters would share one chunk.
    std::vector<std::string> texts;
    for (const Json& chunk : doc["chunks"]) {
        texts.push_back(chunk["text"]);
    }
    // The second chapter starts in the middle of a line, so the cut falls inside a paragraph and
    // the space before the title is dropped.
    EXPECT_EQ(texts, (std::vector<std::string>{"Chapter One\n\nIt was late.",
                                               "Chapter Two\n\nMorning came."}));
    // Offsets count from 0 but chunk numbers from 1; `chunk` is the one the chapter begins in.
    EXPECT_EQ(doc["chapters"], Json::parse(R"([{"title": "Chapter One", "offset": 0, "chunk": 1},
                                              {"title": "Chapter Two", "offset": 26, "chunk": 2}])"));
    EXPECT_EQ(prepare({"-", "--chapters", (folder.path() / "none.txt").string()}, "x").code, 1);
}

TEST(PrepareCommand, AScriptThatDisagreesWithTheLanguageIsWarnedOf) {
    // The warning does not stop the run: the exit code stays 0.
    const testing::CliRun english = prepare({}, "This is an English sentence.");
    EXPECT_EQ(english.code, 0);
    EXPECT_NE(english.err.find("quillsong-cli prepare: warning: The text is written in Latin "
                               "letters with no Khmer, but the language is km_teaching"),
              std::string::npos)
        << english.err;
    EXPECT_NE(english.err.find("(--language en_neutral)"), std::string::npos);
    const testing::CliRun khmer = prepare({"--language", "en_neutral"}, "ខ្ញុំរៀនភាសាខ្មែរ។");
    EXPECT_NE(khmer.err.find("km_teaching suits it"), std::string::npos) << khmer.err;
    // Khmer text with a few English terms, and mixed or automatic languages, are not warned of.
    const auto warned = [](const testing::CliRun& run) {
        return run.err.find("warning:") != std::string::npos;
    };
    EXPECT_FALSE(warned(prepare({}, "ខ្ញុំរៀន Python និង API។")));
    EXPECT_FALSE(warned(prepare({"--language", "auto"}, "This is English.")));
    EXPECT_FALSE(warned(prepare({"--language", "mixed_km_en"}, "This is English.")));
}

}  // namespace
}  // namespace quillsong
