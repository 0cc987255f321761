// Whole narration runs against the fake Gemini API over loopback: the use case builds its real
// speech client (GEMINI_API_BASE_URL points at the fake), writes real chunk files, a final WAV
// and a trace into the temporary home folder's data folder.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "quillsong/application/usecases/run_ledger.h"
#include "quillsong/application/usecases/synthesize_text.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/json.h"
#include "quillsong/common/sha256.h"
#include "quillsong/config/settings.h"
#include "quillsong/application/services/run_tracer.h"
#include "quillsong/infrastructure/storage/designed_voices.h"
#include "quillsong/infrastructure/storage/observability.h"
#include "quillsong/infrastructure/providers/gemini_voices_client.h"
#include "quillsong/common/clock_text.h"
#include "quillsong/common/file_lock.h"
#include "quillsong/tools/fake_gemini_server.h"
#include "quillsong/user_data/data_dirs.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using fakes::FakeGeminiServer;
using fakes::FakeReply;
using testing::read_text;
using testing::ScopedEnv;

// About 600 characters: eight sentences on one topic.
std::string paragraph(const std::string& topic) {
    std::string text;
    for (int i = 1; i <= 8; ++i) {
        // With a topic such as "the lesson" a sentence is 75 characters, trailing space included,
        // so eight make 600. The tests count on one paragraph filling one chunk; a much shorter or
        // longer sentence would change the chunk counts they expect.
        text += "This is sentence number " + std::to_string(i) + " about " + topic +
                " and it keeps going for a while. ";
    }
    return text;
}

// Joins the paragraphs with a blank line, so that a run over them is cut there: three topics give
// three chunks, and the scripted replies can be matched to chunks by position.
std::string text_of_paragraphs(const std::vector<std::string>& topics) {
    std::string text;
    for (const auto& topic : topics) {
        text += (text.empty() ? "" : "\n\n") + paragraph(topic);
    }
    return text;
}

// Returns the keys in the order the object holds them. Comparing the result with a list therefore
// checks the order of the written fields as well as their presence; adding or moving a field in a
// record means changing the lists below.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.push_back(key);
    }
    return keys;
}

// Tests share one data folder, so earlier runs have left folders here. Compare a snapshot taken
// before the run with one taken after it, and do not expect the set to be empty.
std::set<fs::path> run_folders() {
    return testing::entries_of(config::settings().audio_dir());
}

std::set<fs::path> trace_files() {
    return testing::entries_of(user_data::traces_dir());
}

// Runs the action and returns its error as "Type: message", so one comparison checks both. If
// nothing is thrown the marker text makes the comparison fail readably. Exceptions that are not an
// Error pass through to the test framework.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        return error_text(error);
    }
    return "<no error>";
}

constexpr const char* kInstructionModel = "gemini-2.5-flash-preview-tts";
// About as long as the fake speaks one paragraph() (600 characters at 14 a second).
constexpr double kParagraphSeconds = 42.0;

// Gives each test its own fake server and a use case pointed at it. A test scripts replies with
// push, runs a command, then looks at the requests the server recorded and the files on disk.
// Requests without a scripted reply get the fake's default answer.
class SynthesizeTextTest : public ::testing::Test {
  protected:
    // The runtime key is process-wide, so it is cleared again after each test. It is set after the
    // use case member was built, which works because the key is looked up during the run.
    void SetUp() override { config::set_runtime_api_key("run-test-key"); }
    void TearDown() override { config::set_runtime_api_key(""); }

    // The prompt texts in the order the requests arrived, retries included. An index is therefore
    // a request number, which equals the chunk number less one only when no chunk was repeated.
    std::vector<std::string> prompts() const {
        std::vector<std::string> out;
        for (const auto& request : server.generate_requests()) {
            out.push_back(request.json()["contents"][0]["parts"][0]["text"].get<std::string>());
        }
        return out;
    }

    // Leaves voice, profile and pacing unset, so runs get the defaults that the first test checks:
    // profile teacher_strict, voice Charon and pacing teacher_medium.
    static SynthesizeTextCommand command(std::string text) {
        SynthesizeTextCommand cmd;
        cmd.text = std::move(text);
        cmd.language = "en_neutral";
        cmd.model = kInstructionModel;  // its prompts show what each chunk is told
        return cmd;
    }

    // The order of these members matters. The server must exist before its address can be put in
    // the environment, and members go away in reverse, so the variable is restored before the
    // server stops.
    FakeGeminiServer server;
    ScopedEnv base_url{"GEMINI_API_BASE_URL", server.base_url()};
    SynthesizeTextUseCase use_case;
};

TEST_F(SynthesizeTextTest, ThreeChunkRunWritesChunksFinalFileAndTrace) {
    // The same pitch for all three chunks avoids a voice correction, and a length that suits the
    // paragraph avoids a length rejection, so each chunk passes on its first take and three
    // requests are enough.
    server.push(FakeReply::tone(220.0, kParagraphSeconds), 3);
    std::vector<std::pair<int, int>> progress;
    const TTSResult result =
        use_case.execute(command(text_of_paragraphs({"the lesson", "the garden", "the river"})), {},
                         [&](int chunk, int total) { progress.emplace_back(chunk, total); });

    EXPECT_EQ(result.chunks, 3);
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
    // The folder's name is the run id, and the final file and the trace are named after it, so all
    // three can be matched by name.
    const fs::path run_dir = result.final_path.parent_path();
    const std::string run_id = run_dir.filename().string();
    EXPECT_TRUE(std::regex_match(run_id, std::regex("tts_\\d{8}T\\d{6}Z_[0-9a-f]{8}")));
    EXPECT_EQ(run_dir.parent_path(), config::settings().audio_dir());
    EXPECT_EQ(result.final_path.filename(), "final_" + run_id + ".wav");
    for (const char* name : {"chunk_01.wav", "chunk_02.wav", "chunk_03.wav"}) {
        EXPECT_TRUE(fs::is_regular_file(run_dir / name)) << name;
    }
    EXPECT_TRUE(fs::is_regular_file(result.final_path));
    EXPECT_EQ(result.trace_path, user_data::traces_dir() / (run_id + ".json"));

    // Flow positions reach the prompts (an English run keeps its Latin digits): start (nothing),
    // middle (weight 0.7), end.
    const auto sent = prompts();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].find("Continue naturally"), std::string::npos);
    EXPECT_EQ(sent[0].find("Bring the narration"), std::string::npos);
    EXPECT_NE(sent[1].find("DIRECTION:\nContinue naturally from the previous section."),
              std::string::npos);
    // Direction comes before the transcript, and the transcript ends the prompt.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto transcript_at = sent[i].find("TRANSCRIPT:\n");
        ASSERT_NE(transcript_at, std::string::npos);
        // Searching from the transcript's position onward proves that no instruction landed in the
        // part that is read aloud.
        EXPECT_EQ(sent[i].find("DIRECTION:", transcript_at), std::string::npos);
        EXPECT_EQ(sent[i].find("Continue", transcript_at), std::string::npos);
        // True for the first prompt only: it has no direction at all, while the later ones must
        // have some.
        EXPECT_EQ(sent[i].find("DIRECTION:") == std::string::npos, i == 0);
    }
    // What one chunk hands to the next: the opening of its text and its role. Chunk 1 was an
    // intro, so chunk 2 is told to move on from the introduction.
    EXPECT_NE(sent[1].find("The previous section covered: This is sentence number 1 about the "
                           "lesson"),
              std::string::npos);
    EXPECT_NE(sent[1].find("Its intent was intro. The introduction is complete; maintain "
                           "momentum."),
              std::string::npos);
    EXPECT_NE(sent[2].find("Bring the narration to a natural close."), std::string::npos);
    EXPECT_EQ(sent[2].find("Continue naturally"), std::string::npos);

    // Metrics: runtime, voice consistency, prosody, in this order.
    EXPECT_EQ(keys_of(result.metrics),
              (std::vector<std::string>{"runtime", "voice_consistency", "prosody"}));
    EXPECT_EQ(result.metrics["runtime"]["chunk_count"], 3);
    // The reported size must be that of the finished file on disk, so it has to be taken after the
    // last write.
    EXPECT_EQ(result.metrics["runtime"]["bytes"], fs::file_size(result.final_path));
    const std::string fingerprint = result.metrics["voice_consistency"]["fingerprint"];
    EXPECT_TRUE(std::regex_match(fingerprint, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(result.metrics["voice_consistency"]["profile_name"], "teacher_strict");
    EXPECT_EQ(result.metrics["voice_consistency"]["voice_name"], "Charon");

    // The trace.
    const std::string text = read_text(result.trace_path);
    // Checked in the raw text because after parsing 1 and 1.0 compare equal, and the file must
    // keep the decimal form.
    EXPECT_NE(text.find("\"consistency_score\": 1.0"), std::string::npos);
    const Json trace = Json::parse(text);
    // The trace's top-level sections in their fixed order; optional ones such as "chapters" appear
    // only in runs that use them.
    EXPECT_EQ(keys_of(trace),
              (std::vector<std::string>{"schema", "run", "source_control", "request", "resolution",
                                        "input_text", "processing", "prompting", "audio", "metrics",
                                        "artifacts", "integrity", "status"}));
    EXPECT_EQ(trace["run"]["workflow"], "rewrite_then_tts");
    EXPECT_EQ(trace["run"]["status"], "completed");
    EXPECT_EQ(trace["request"]["requested_by"], "application_usecase");
    EXPECT_EQ(trace["request"]["preset_name"], "teacher_strict");
    EXPECT_EQ(trace["request"]["language"], "en_neutral");
    EXPECT_EQ(trace["resolution"]["voice_name"], "Charon");
    EXPECT_EQ(trace["resolution"]["merge_trace"]["overrides_applied"], true);
    EXPECT_EQ(trace["resolution"]["merge_trace"]["deterministic_policy"], "applied");
    EXPECT_EQ(keys_of(trace["resolution"]["final_options"]),
              (std::vector<std::string>{"voice", "pacing", "profile", "language", "temperature",
                                        "speaking_rate", "pause_policy", "style_strength",
                                        "consistency_mode"}));
    EXPECT_EQ(trace["resolution"]["profile"]["version"], "2.0");
    EXPECT_EQ(trace["resolution"]["pacing"]["name"], "teacher_medium");
    EXPECT_EQ(trace["audio"]["provider"]["model"], kInstructionModel);
    EXPECT_EQ(trace["prompting"]["model"], kInstructionModel);
    EXPECT_EQ(trace["prompting"]["model_generation"], "instructions");
    EXPECT_EQ(trace["status"]["success"], true);
    EXPECT_EQ(result.status, "completed");
    EXPECT_TRUE(result.rejected_chunks.empty());
    EXPECT_TRUE(trace["processing"]["final_audio_qa"]["passed"]);

    const Json& repair = trace["processing"]["quality_repair"];
    EXPECT_EQ(repair["max_retry_attempts"], 3);
    ASSERT_EQ(repair["chunks"].size(), 3u);
    // Expected values by position. Flow and role are separate fields: the middle chunk's role is
    // "normal", while the first and last are intro and outro.
    const std::vector<std::string> flows = {"start", "middle", "end"};
    const std::vector<std::string> roles = {"intro", "normal", "outro"};
    for (std::size_t i = 0; i < 3; ++i) {
        const Json& entry = repair["chunks"][i];
        EXPECT_EQ(keys_of(entry),
                  (std::vector<std::string>{"chunk_index", "accepted", "attempts", "quality_score",
                                            "consistency_adjusted", "reasons", "role", "scene_mode",
                                            "scene_confidence", "flow_position", "status",
                                            "duration_sec", "length_ratio", "expected_duration_sec",
                                            "finish_reason", "heard", "listening", "takes"}));
        EXPECT_EQ(entry["flow_position"], flows[i]);
        // Each take was heard to say its text.
        EXPECT_EQ(entry["heard"], "verified");
        // The error rate compares what was heard in the take with the chunk's text; zero means no
        // difference.
        EXPECT_EQ(entry["listening"]["error_rate"], 0.0);
        ASSERT_EQ(entry["takes"].size(), 1u);
        EXPECT_EQ(entry["takes"][0]["verdict"], "accept");
        EXPECT_EQ(entry["role"], roles[i]);
        EXPECT_EQ(entry["attempts"], 1);
        EXPECT_EQ(entry["accepted"], true);
    }
    // One keyword in a hundred-word paragraph is below the confidence threshold.
    EXPECT_EQ(repair["chunks"][0]["scene_mode"], "general");
    EXPECT_EQ(trace["processing"]["chunking"]["chunks"].size(), 3u);
    EXPECT_EQ(trace["processing"]["normalization"]["normalizer_version"], "1.0");
    EXPECT_EQ(trace["processing"]["pronunciation"]["preset"], "km_translit");
    EXPECT_TRUE(trace["processing"]["final_audio_qa"].contains("final_quality_score"));
    EXPECT_EQ(trace["prompting"]["prompt_count"], 3);
    EXPECT_EQ(trace["prompting"]["template_version"], "3.0");

    // One entry for each stage, in the order listed, and a stage that took no measurable time
    // keeps its key.
    const Json& timings = trace["metrics"]["stage_timings_ms"];
    EXPECT_EQ(keys_of(timings),
              (std::vector<std::string>{"resolve", "normalize", "pronunciation", "chunking",
                                        "prosody", "prompt_build", "synthesis", "merge",
                                        "postprocess", "trace_write"}));
    EXPECT_EQ(timings["merge"], 0);
    EXPECT_EQ(
        keys_of(trace["metrics"]),
        (std::vector<std::string>{"runtime", "stage_timings_ms", "voice_consistency", "prosody"}));
    EXPECT_EQ(trace["artifacts"]["chunk_files"],
              Json::array({"chunk_01.wav", "chunk_02.wav", "chunk_03.wav"}));
    EXPECT_EQ(trace["artifacts"]["final_file"], result.final_path.string());
    // The digest is computed again from the file on disk, so any change to the audio after the
    // trace's digest was taken would show here.
    EXPECT_EQ(trace["integrity"]["final_sha256"], file_sha256(result.final_path));
    EXPECT_GT(trace["audio"]["chunks"][0]["duration_sec"].get<double>(), 2.9);
}

TEST_F(SynthesizeTextTest, ADesignedVoiceAndTheLanguageCodeReachEveryRequestAndTheRecords) {
    // The voice is made through the fake itself, so the id used below is one the server handed
    // out.
    GeminiClientOptions options;
    options.base_url = server.base_url();
    const GeminiVoice made =
        GeminiVoicesClient("run-test-key", options)
            .design({.display_name = "Narrator", .description = "A calm narrator in his fifties."});
    // Stored with 10 days left: the run warns, and its use keeps the voice another year.
    const DesignedVoiceStore store;
    store.save({.id = made.id,
                .name = "Narrator",
                .description = "A calm narrator in his fifties.",
                .expire_time = utc_iso(unix_now() + 10 * 86400.0)});
    // Drops the design call from the record, so the counts and checks below cover the narration
    // requests alone.
    server.clear_requests();
    SynthesizeTextCommand cmd = command(text_of_paragraphs({"the lesson", "the garden"}));
    cmd.model = "gemini-3.8-flash-tts";
    cmd.voice = made.id;
    const TTSResult result = use_case.execute(cmd);
    ASSERT_EQ(result.chunks, 2);
    ASSERT_EQ(server.generate_requests().size(), 2u);
    // Both chunks must carry the voice id and the code; sending them with the first request alone
    // would let the voice change midway. The language "en_neutral" goes out as "en-US".
    for (const auto& request : server.generate_requests()) {
        EXPECT_EQ(request.voice(), made.id);
        EXPECT_EQ(request.language_code(), "en-US");
    }
    const Json trace = Json::parse(testing::read_text(result.trace_path));
    const Json& provider = trace["audio"]["provider"];
    EXPECT_EQ(provider["voice_name"], made.id);
    EXPECT_EQ(provider["voice_description"], "A calm narrator in his fifties.");
    EXPECT_EQ(provider["language_code"], "en-US");
    const Json run = Json::parse(testing::read_text(result.final_path.parent_path() / "run.json"));
    // dump() without an indent writes no space after the colon, so the searched text has none
    // either. The run's own record keeps the description along with the trace.
    EXPECT_NE(run.dump().find("\"voice_description\":\"A calm narrator in his fifties.\""),
              std::string::npos);
    // The store is read again after the run. The entry was saved with 10 days left, so a value
    // near a year proves that the run renewed it; 363 leaves room for rounding and the time the
    // test takes.
    const auto days = days_until_expiry(*store.find(made.id), unix_now());
    ASSERT_TRUE(days.has_value());
    EXPECT_GE(*days, 363);

    // A mixed-language run, and a model without the field, send no language code.
    server.clear_requests();
    // Each run changes one cause: first the mixed language on the model that takes a code, then
    // English on a model that does not. The requests of both are checked together at the end.
    cmd.voice = "kore";
    cmd.language = "mixed_km_en";
    use_case.execute(cmd);
    cmd.language = "en_neutral";
    cmd.model = kInstructionModel;
    use_case.execute(cmd);
    for (const auto& request : server.generate_requests()) {
        EXPECT_EQ(request.language_code(), "") << request.model();
    }
}

TEST_F(SynthesizeTextTest, ChaptersCutTheChunksAndReachTheTraceAndTheManifest) {
    // "Chapter Two" starts inside the first paragraph.
    const std::string text =
        "Chapter One\n\nIt was a dark night. The wind howled. Chapter Two begins here. Morning "
        "came.";
    // A chapter's offset is a byte position in the command's text. Here it is 51: 13 for the title
    // and blank line, 21 and 17 for the two sentences with their spaces.
    const std::size_t two = text.find("Chapter Two");
    const auto chunk_texts = [](const Json& manifest) {
        std::vector<std::string> texts;
        for (const Json& chunk : manifest.at("chunks")) {
            texts.push_back(chunk.at("text").get<std::string>());
        }
        return texts;
    };
    const auto manifest_of = [](const TTSResult& result) {
        return Json::parse(read_text(result.final_path.parent_path() / "run.json"));
    };

    // The control run: without chapters the whole text fits in one chunk, so the cut seen in the
    // second run can only come from the chapters.
    const TTSResult plain = use_case.execute(command(text));
    EXPECT_EQ(chunk_texts(manifest_of(plain)),
              (std::vector<std::string>{"Chapter One\n\nIt was a dark night. The wind howled. "
                                        "Chapter Two begins here. Morning came."}));
    // Without chapters the key is left out altogether, not written as an empty list, in the trace,
    // the manifest and the stored command.
    EXPECT_FALSE(Json::parse(read_text(plain.trace_path)).contains("chapters"));
    EXPECT_FALSE(manifest_of(plain).contains("chapters"));
    EXPECT_FALSE(manifest_of(plain).at("command").contains("chapters"));

    SynthesizeTextCommand cmd = command(text);
    cmd.chapters = {{"Chapter One", 0}, {"Chapter Two", two}};
    const TTSResult result = use_case.execute(cmd);
    const Json manifest = manifest_of(result);
    // The second chunk starts exactly at its chapter title, and the space before the boundary
    // belongs to neither chunk.
    EXPECT_EQ(chunk_texts(manifest),
              (std::vector<std::string>{"Chapter One\n\nIt was a dark night. The wind howled.",
                                        "Chapter Two begins here. Morning came."}));
    // Chunk numbers count from 1 while offsets count from 0. The trace and the manifest must hold
    // the same list.
    const Json expected = Json::parse(R"([{"title": "Chapter One", "offset": 0, "chunk": 1},
        {"title": "Chapter Two", "offset": )" +
                                      std::to_string(two) + R"(, "chunk": 2}])");
    const Json trace = Json::parse(read_text(result.trace_path));
    EXPECT_EQ(trace.at("chapters"), expected);
    EXPECT_EQ(manifest.at("chapters"), expected);
    // The chunk before the boundary ends its paragraph: the planned pause is the long one.
    EXPECT_EQ(trace["processing"]["chunking"]["chunks"][0]["boundary_type"], "paragraph");
    // A resume runs with the same chapters.
    const std::string run_id = result.final_path.parent_path().filename().string();
    // The command is rebuilt from the run folder alone. If it lost the chapters, a resumed run
    // would cut its chunks differently from those already stored.
    EXPECT_EQ(stored_run_command(config::settings().audio_dir(), run_id).chapters, cmd.chapters);
}

TEST_F(SynthesizeTextTest, SilentChunkIsRepairedWithTheRepairText) {
    // The first take is refused for silence and the second accepted, so the run makes two requests
    // for its only chunk.
    server.push(FakeReply::silence(1.0));
    server.push(FakeReply::tone(220.0, 2.0));
    const TTSResult result = use_case.execute(command("A short text that fits in one chunk."));
    const auto sent = prompts();
    ASSERT_EQ(sent.size(), 2u);
    // The retry adds its repair as direction before the transcript.
    const auto transcript_at = sent[0].find("TRANSCRIPT:\n");
    // Rebuilding the whole second prompt from the first shows that the retry inserts one direction
    // block and changes nothing else. The first prompt has no direction of its own, because a
    // first chunk has nothing before it to continue.
    EXPECT_EQ(
        sent[1],
        sent[0].substr(0, transcript_at) +
            "DIRECTION:\nIncrease speaking energy and project your voice clearly. Speak with "
            "more energy and clarity. Speak clearly and naturally. Do not remain silent.\n\n" +
            sent[0].substr(transcript_at));
    const Json trace = Json::parse(read_text(result.trace_path));
    const Json& entry = trace["processing"]["quality_repair"]["chunks"][0];
    EXPECT_EQ(entry["attempts"], 2);
    EXPECT_EQ(entry["accepted"], true);
    EXPECT_EQ(entry["flow_position"], "start");  // a one-chunk run starts, and is an intro
    EXPECT_EQ(entry["role"], "intro");
}

TEST_F(SynthesizeTextTest, DriftingChunkGetsAVoiceCorrection) {
    server.push(FakeReply::tone(220.0, kParagraphSeconds));  // chunk 1: the reference voice
    // The length is the same as for the other takes, so pitch is the only thing that can cause the
    // retry.
    server.push(FakeReply::tone(900.0, kParagraphSeconds));  // chunk 2: pitch drift
    server.push(FakeReply::tone(220.0, kParagraphSeconds));  // chunk 2 again
    const TTSResult result =
        use_case.execute(command(text_of_paragraphs({"the lesson", "the garden"})));
    ASSERT_EQ(result.chunks, 2);
    const auto sent = prompts();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].find("Keep the same pitch and tone."), std::string::npos);
    // The correction is the last direction before the transcript. The first request for chunk 2
    // did not have it, so it comes from the comparison with chunk 1's voice.
    EXPECT_NE(sent[2].find("Keep the same pitch and tone.\n\nTRANSCRIPT:"), std::string::npos);
    const Json trace = Json::parse(read_text(result.trace_path));
    const Json& chunks = trace["processing"]["quality_repair"]["chunks"];
    EXPECT_EQ(chunks[0]["consistency_adjusted"], false);
    EXPECT_EQ(chunks[1]["consistency_adjusted"], true);
    // The voice-correction take counts as an attempt, and the trace lists both takes.
    EXPECT_EQ(chunks[1]["attempts"], 2);
    ASSERT_EQ(chunks[1]["takes"].size(), 2u);
    EXPECT_EQ(chunks[1]["takes"][0]["verdict"], "retry_consistency");
    EXPECT_EQ(chunks[1]["takes"][0]["consistency_hint"], "Keep the same pitch and tone.");
}

TEST_F(SynthesizeTextTest, RateLimitedRequestIsRetriedAndTheRunCompletes) {
    // Only the refusal is scripted; the repeated request gets the fake's default reply. One chunk
    // therefore shows up as two requests.
    server.push(FakeReply::rate_limited("1s"));
    const TTSResult result = use_case.execute(command("Rate limits should not end a run."));
    EXPECT_EQ(result.chunks, 1);
    EXPECT_EQ(server.generate_requests().size(), 2u);
    EXPECT_TRUE(fs::is_regular_file(result.final_path));
}

TEST_F(SynthesizeTextTest, CancellationAfterChunkTwoOfFiveKeepsChunkFilesAndWritesNoTrace) {
    server.push(FakeReply::tone(220.0, kParagraphSeconds), 5);
    const auto folders_before = run_folders();
    const auto traces_before = trace_files();
    // execute() ends by throwing here and returns no result, so the run's folder has to be found
    // while the run is going on.
    fs::path run_dir;
    std::atomic<bool> stop{false};
    int total = 0;
    // Asked by the run whether to stop. Until the progress callback has found the folder the
    // answer is no, and once set, stop stays set.
    const CancelProbe probe = [&] {
        // The user presses Stop once chunk 2 is on disk.
        if (!run_dir.empty() && fs::exists(run_dir / "chunk_02.wav")) {
            stop = true;
        }
        return stop.load();
    };
    const std::string error = error_of([&] {
        use_case.execute(command(text_of_paragraphs({"one", "two", "three", "four", "five"})),
                         probe, [&](int, int count) {
                             total = count;
                             // On the first progress call, the one folder missing from the earlier
                             // snapshot is this run's. Later calls keep the path already found.
                             if (run_dir.empty()) {
                                 for (const auto& folder : run_folders()) {
                                     if (!folders_before.count(folder)) {
                                         run_dir = folder;
                                     }
                                 }
                             }
                         });
    });
    EXPECT_EQ(error, "CancelledError: TTS synthesis cancelled by user");
    EXPECT_EQ(total, 5);
    ASSERT_FALSE(run_dir.empty());
    EXPECT_TRUE(fs::exists(run_dir / "chunk_01.wav"));
    EXPECT_TRUE(fs::exists(run_dir / "chunk_02.wav"));
    EXPECT_FALSE(fs::exists(run_dir / "chunk_03.wav"));
    // The chunk files, and the manifest that says which chunks are done (with the text it needs
    // to resume).
    EXPECT_EQ(testing::entries_of(run_dir),
              (std::set<fs::path>{run_dir / "chunk_01.wav", run_dir / "chunk_02.wav",
                                  run_dir / "run.json", run_dir / "source.txt"}));
    const Json manifest = Json::parse(read_text(run_dir / "run.json"));
    EXPECT_EQ(manifest["state"], "incomplete");
    EXPECT_EQ(manifest["chunks_done"], 2);
    EXPECT_EQ(manifest["chunks_total"], 5);
    // Five replies were ready, so a third request would have succeeded. Two requests show that the
    // stop took effect before chunk 3 was asked for.
    EXPECT_EQ(server.generate_requests().size(), 2u);
    EXPECT_EQ(trace_files(), traces_before);
}

TEST_F(SynthesizeTextTest, MissingApiKeyFailsAfterTheRunFolderExists) {
    config::set_runtime_api_key("");
    // Clearing the runtime key uncovers whatever the settings hold. If a key is configured there
    // the run would succeed, so the test has nothing to check.
    if (!config::settings().gemini_api_key.empty()) {
        GTEST_SKIP() << "a key is configured in the environment";
    }
    const auto folders_before = run_folders();
    const auto traces_before = trace_files();
    EXPECT_EQ(error_of([&] { use_case.execute(command("Any text at all.")); }),
              std::string("RuntimeError: ") + config::kMissingApiKeyMessage);
    const auto folders_after = run_folders();
    // The folder is made before the key is needed, so one new folder stays behind even though no
    // request was sent and no trace written.
    ASSERT_EQ(folders_after.size(), folders_before.size() + 1);
    EXPECT_EQ(trace_files(), traces_before);
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SynthesizeTextTest, BadInputFailsBeforeAnythingIsWritten) {
    // Three refusals share this snapshot: an unknown pacing name, a text of white space only, and
    // a speaking rate of 3.0 where 2.0 is the highest allowed. None may leave a folder or send a
    // request.
    const auto folders_before = run_folders();
    SynthesizeTextCommand pacing = command("Some text.");
    pacing.pacing = "neutral";
    EXPECT_EQ(error_of([&] { use_case.execute(pacing); }),
              "InvalidArgumentError: Unknown pacing 'neutral'. Valid pacings: teacher_slow, "
              "teacher_medium, narration_medium, fast_clear, documentary_slow, news_medium, "
              "storytelling_medium, social_fast.");
    // White space alone counts as an empty text.
    EXPECT_EQ(error_of([&] { use_case.execute(command(" \n\t ")); }),
              "InvalidArgumentError: text is required");
    SynthesizeTextCommand rate = command("Some text.");
    rate.parameter_overrides = {{"speaking_rate", 3.0}};
    EXPECT_EQ(error_of([&] { use_case.execute(rate); }),
              "InvalidArgumentError: speaking_rate must be between 0.5 and 2.0");
    EXPECT_EQ(run_folders(), folders_before);
    EXPECT_EQ(server.request_count(), 0u);
}

// A chunk that never gets a passing take is rejected, not called done: the run still assembles
// the final (nothing paid for is lost) but says it needs attention, everywhere.
TEST_F(SynthesizeTextTest, RejectedChunkMakesTheRunNeedAttention) {
    server.push(FakeReply::tone(220.0, kParagraphSeconds));  // chunk 1 passes
    server.push(FakeReply::silence(3.0), 4);                 // chunk 2 (the outro): 4 attempts
    const TTSResult result =
        use_case.execute(command(text_of_paragraphs({"the lesson", "the garden"})));
    EXPECT_EQ(result.status, "completed_with_rejected_chunks");
    EXPECT_TRUE(result.needs_attention());
    ASSERT_EQ(result.rejected_chunks.size(), 1u);
    EXPECT_EQ(result.rejected_chunks[0]["chunk"], 2);
    EXPECT_EQ(result.rejected_chunks[0]["reasons"][0], "too_silent: silence_ratio 100.00% > 40%");
    EXPECT_TRUE(fs::is_regular_file(result.final_path));

    const Json trace = Json::parse(read_text(result.trace_path));
    EXPECT_EQ(trace["run"]["status"], "completed_with_rejected_chunks");
    EXPECT_EQ(trace["status"]["success"], false);
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // reasons after it open.
    EXPECT_EQ(trace["status"]["warnings"][0].get<std::string>().rfind("Chunk 2 was rejected: ", 0),
              0u);
    const Json& chunks = trace["processing"]["quality_repair"]["chunks"];
    EXPECT_EQ(chunks[0]["status"], "accepted");
    EXPECT_EQ(chunks[1]["status"], "rejected");
    EXPECT_EQ(chunks[1]["attempts"], 4);
    // The trace and the result must list the same rejections, so a caller can rely on either.
    EXPECT_EQ(trace["processing"]["quality_repair"]["rejected_chunks"], result.rejected_chunks);
    const Json& qa = trace["processing"]["final_audio_qa"];
    EXPECT_EQ(qa["passed"], false);
    // Looks through all issues, because the check may report others and their order is not fixed
    // here.
    bool named = false;
    for (const Json& issue : qa["issues"]) {
        named = named || issue["category"] == "rejected_chunks";
    }
    EXPECT_TRUE(named);
}

TEST_F(SynthesizeTextTest, StopOnRejectedChunkFailsKeepingTheChunksMadeSoFar) {
    // The variable must be set before load() reads it. The fixture's use case works from settings
    // built earlier and would not see it, hence a use case of its own.
    ScopedEnv stop{"ON_REJECTED_CHUNK", "stop"};
    auto settings = config::Settings::load();
    // The use case gets a plain pointer, so the settings are declared first and outlive it.
    SynthesizeTextUseCase stopping(nullptr, settings.get());
    server.push(FakeReply::tone(220.0, kParagraphSeconds));
    // A middle chunk gets three attempts, the figure the trace gives as max_retry_attempts; the
    // last chunk of a run gets one more, as the four silent replies in the test above show.
    server.push(FakeReply::silence(3.0), 3);  // chunk 2 of 3: three attempts
    const auto traces_before = trace_files();
    const auto folders_before = run_folders();
    const std::string error = error_of([&] {
        stopping.execute(command(text_of_paragraphs({"the lesson", "the garden", "the river"})));
    });
    EXPECT_EQ(error.rfind("RuntimeError: Chunk 2 was rejected (too_silent: ", 0), 0u) << error;
    EXPECT_NE(error.find("ON_REJECTED_CHUNK=stop"), std::string::npos);
    // One request for chunk 1 and three for chunk 2.
    EXPECT_EQ(server.generate_requests().size(), 4u);  // chunk 3 is never asked for
    EXPECT_EQ(trace_files(), traces_before);           // no file claims anything
    const auto folders_after = run_folders();
    ASSERT_EQ(folders_after.size(), folders_before.size() + 1);
    // Picks out the one folder that was not there before; folders of other tests are left alone.
    for (const auto& folder : folders_after) {
        if (!folders_before.count(folder)) {
            EXPECT_TRUE(fs::exists(folder / "chunk_01.wav"));
            EXPECT_TRUE(fs::exists(folder / "chunk_02.wav"));  // its best take, for a later look
            EXPECT_FALSE(fs::exists(folder / "chunk_03.wav"));
        }
    }
}

TEST_F(SynthesizeTextTest, InvalidUtf8AndAClaimedOutputAreRefusedBeforeAnythingIsMade) {
    const auto folders_before = run_folders();
    // "Good text, then " is 16 bytes long, so the bad byte is at offset 16 counted from 0. 0xC3
    // opens a two-byte character, and 0x28 cannot be its second byte.
    EXPECT_EQ(
        error_of([&] { use_case.execute(command(std::string("Good text, then \xC3\x28 bad."))); }),
        "InvalidArgumentError: The text is not valid UTF-8 (invalid byte at offset 16).");

    testing::TempFolder elsewhere;
    const fs::path output = elsewhere.path() / "book.wav";
    // The claim is held until the end of the test. Without it in scope the output would be free
    // and the run would go ahead.
    const auto claim = FileLock::claim(output);  // another run is writing it
    SynthesizeTextCommand cmd = command("Two runs, one output file.");
    cmd.output_filename = output.string();
    EXPECT_EQ(
        error_of([&] { use_case.execute(cmd); }),
        "RuntimeError: The output file " + output.string() + " is being written by another run.");
    EXPECT_EQ(run_folders(), folders_before);
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SynthesizeTextTest, AChunkBeyondTheModelsInputIsRefusedBeforeAnyRequest) {
    // Both limits are raised so that the 8500 bytes of text stay in one chunk. With the usual
    // limits the text would be split and the model's input limit would not be reached.
    ScopedEnv base{"CHUNK_BASE_MAX", "9000"};
    ScopedEnv max{"CHUNK_MAX", "9000"};
    auto settings = config::Settings::load();
    SynthesizeTextUseCase wide(nullptr, settings.get());
    std::string text;
    while (text.size() < 8500) {
        text += "word ";
    }
    const std::string error = error_of([&] { wide.execute(command(text)); });
    EXPECT_EQ(error.rfind("InvalidArgumentError: Chunk 1 needs up to ", 0), 0u) << error;
    EXPECT_NE(error.find("more than the 8192 the speech model gemini-2.5-flash-preview-tts takes. "
                         "Lower CHUNK_MAX."),
              std::string::npos)
        << error;
    // The size check covers the chunks before the first one is sent, so a text that cannot be
    // finished costs nothing.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(SynthesizeTextTest, AbsoluteOutputFileLandsOutsideTheRunFolder) {
    testing::TempFolder elsewhere;
    SynthesizeTextCommand cmd = command("Write the narration somewhere else.");
    // An absolute path places only the final file. Chunk files and the rest of the run's records
    // stay in the run folder, which is why the trace's output_dir must differ from this one.
    cmd.output_filename = (elsewhere.path() / "lesson.wav").string();
    server.push(FakeReply::tone(220.0, 2.0));
    const TTSResult result = use_case.execute(cmd);
    EXPECT_EQ(result.final_path, elsewhere.path() / "lesson.wav");
    EXPECT_TRUE(fs::is_regular_file(result.final_path));
    const Json trace = Json::parse(read_text(result.trace_path));
    EXPECT_EQ(trace["artifacts"]["final_file"], result.final_path.string());
    EXPECT_EQ(trace["artifacts"]["chunk_files"], Json::array({"chunk_01.wav"}));
    EXPECT_NE(trace["artifacts"]["output_dir"], elsewhere.path().string());
}

// Text, settings and replies are equal, and still the fingerprints differ: the value marks one
// run, so it cannot be used to find runs with the same input.
TEST_F(SynthesizeTextTest, TwoRunsOfOneTextHaveDifferentLockFingerprints) {
    server.push(FakeReply::tone(220.0, 2.0), 2);
    const TTSResult first = use_case.execute(command("The same text twice."));
    const TTSResult second = use_case.execute(command("The same text twice."));
    EXPECT_NE(first.metrics["voice_consistency"]["fingerprint"],
              second.metrics["voice_consistency"]["fingerprint"]);
}

TEST(SynthesisRunTables, ProfilesLanguagesSummariesAndFileNames) {
    struct ProfileCase {
        std::string key;
        std::string name;
    };
    // Keys are matched without regard to case or surrounding spaces, and several spellings lead to
    // one profile. An empty or unknown key gives teacher_strict instead of an error.
    for (const auto& c : std::vector<ProfileCase>{{"narration", "general_narration"},
                                                  {" Documentary ", "documentary"},
                                                  {"v1_social", "social"},
                                                  // The desktop's "Teacher" choice.
                                                  {"teacher_v1", "teacher"},
                                                  {"", "teacher_strict"},
                                                  {"khmer_narrator", "teacher_strict"}}) {
        EXPECT_EQ(load_profile(c.key).name, c.name) << c.key;
    }
    EXPECT_EQ(load_profile("teacher_strict").version, "2.0");
    EXPECT_EQ(load_profile("teacher").hash.size(), 64u);

    struct LanguageCase {
        std::string key;
        std::string text;
        LanguageProfile expected;
    };
    // A named language decides by itself, whatever its case. With "auto" or an empty key the text
    // decides, by its script. An unknown name with no text to go by ends at Khmer with English as
    // the second language.
    const std::vector<LanguageCase> languages = {
        {"mixed_km_en", "", {"km", "neutral", {"en"}}},
        {"mixed_tech_strict", "", {"mixed", "neutral", {"km", "en"}}},
        {"EN_Neutral", "", {"en", "neutral", {}}},
        {"klingon", "", {"km", "neutral", {"en"}}},
        {"auto", "Plain English words only here.", {"en", "neutral", {}}},
        {"", "សួស្តី", {"km", "neutral", {"en"}}},
    };
    for (const auto& c : languages) {
        EXPECT_EQ(run_language_profile(c.key, c.text), c.expected) << c.key;
    }

    const std::string fifty(50, 'a');
    // A text within the limit comes back unchanged.
    EXPECT_EQ(carry_summary(fifty), fifty);
    std::string long_text;
    // Ten words of 6 characters and three of 7, spaces included, make 81, and the 40 z's bring it
    // to 121, one over the limit of 120. The cut falls back to the last space, at index 80, so the
    // summary ends with "word12".
    for (int i = 0; i < 13; ++i) {
        long_text += "word" + std::to_string(i) + " ";  // 6-7 characters per word
    }
    long_text += std::string(40, 'z');
    const std::string summary = carry_summary(long_text);
    EXPECT_LT(summary.size(), 120u);
    EXPECT_EQ(long_text.rfind(summary, 0), 0u);
    EXPECT_EQ(long_text[summary.size()], ' ');
    // With no space to fall back to, the cut is made at exactly 120 characters.
    EXPECT_EQ(carry_summary(std::string(130, 'x')), std::string(120, 'x'));

    // The number is padded to two digits and simply grows from 100 on; it is not cut off.
    EXPECT_EQ(chunk_file_name(1), "chunk_01.wav");
    EXPECT_EQ(chunk_file_name(12), "chunk_12.wav");
    EXPECT_EQ(chunk_file_name(100), "chunk_100.wav");
}

}  // namespace
}  // namespace quillsong
