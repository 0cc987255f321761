/*
 * Checks a run's JSON trace from its first default document to the written file and back. A tracer
 * starts with its sections filled with defaults, the record calls merge facts into them, and
 * finalize() adds the end state, writes the file and returns its path. Tests look either at
 * document() while the tracer lives or at the parsed file afterwards. RunTrace::from_payload()
 * then turns such a document, or a flatter layout, into ids, hashes and versions. Many checks
 * compare exact text, because key order and number format are part of what must not change. The
 * rest cover the git lookup, JSON conversion, rounding and canonical hashing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillsong/common/errors.h"
#include "quillsong/common/json.h"
#include "quillsong/common/process.h"
#include "quillsong/common/sha256.h"
#include "quillsong/infrastructure/storage/json_safe.h"
#include "quillsong/application/services/run_tracer.h"
#include "quillsong/infrastructure/storage/observability.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;

// A canonical PCM WAV header followed by `data_bytes` zero bytes.
std::string wav_bytes(std::uint32_t rate, std::uint16_t channels, std::uint16_t width,
                      std::uint32_t data_bytes) {
    std::string out;
    // Lowest byte first, as WAV requires: 24000 is 0x5DC0 and goes out as C0 5D 00 00.
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        }
    };
    auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    };
    out += "RIFF";
    // The RIFF size leaves out its own first 8 bytes: the 44-byte header less 8 is 36, plus the
    // data.
    u32(36 + data_bytes);
    out += "WAVEfmt ";
    // The format block is 16 bytes long, and the 1 after it marks plain PCM.
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    // Bytes per second, the figure that turns a data size into a duration: 24000 * 1 * 2 = 48000,
    // so 48000 data bytes last one second.
    u32(rate * channels * width);
    u16(static_cast<std::uint16_t>(channels * width));
    u16(static_cast<std::uint16_t>(8 * width));
    out += "data";
    u32(data_bytes);
    out.append(data_bytes, '\0');
    return out;
}

// Keys come back in the order the object stores them, which lets tests check section order and not
// just presence.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.push_back(key);
    }
    return keys;
}

// GoogleTest builds a new fixture for each test, so each one gets its own empty root. The traces
// folder below it does not exist until make() runs, as the tracer's constructor creates it.
class RunTracerTest : public ::testing::Test {
  protected:
    TempFolder root;
    fs::path traces() const { return root.path() / "data" / "traces"; }
    // The run id is fixed, so the trace file is traces() / "tts_test_run.json" in each test that
    // uses this.
    RunTracer make() {
        return RunTracer(root.path(), "tts_test_run", "rewrite_then_tts", traces());
    }
};

// Pins the document before anything is recorded. Readers can count on these keys even when a stage
// never ran, so a key dropped or moved here changes what each trace looks like.
TEST_F(RunTracerTest, InitialDocumentHasSectionsAndKeysInOrder) {
    RunTracer tracer = make();
    EXPECT_TRUE(fs::is_directory(traces()));
    const Json& doc = tracer.document();
    EXPECT_EQ(keys_of(doc),
              (std::vector<std::string>{"schema", "run", "source_control", "request", "resolution",
                                        "input_text", "processing", "prompting", "audio", "metrics",
                                        "artifacts", "integrity", "status"}));
    // An indent of -1 gives one line without spaces, so a whole section can be compared as a
    // single text, key order included.
    EXPECT_EQ(dump_json(doc["schema"], -1), R"({"name":"quillsong_trace","version":"2.0"})");
    EXPECT_EQ(keys_of(doc["run"]),
              (std::vector<std::string>{"run_id", "workflow", "started_at_unix", "started_at_iso",
                                        "finished_at_unix", "finished_at_iso",
                                        "wall_clock_duration_sec", "status"}));
    EXPECT_EQ(doc["run"]["status"], "running");
    // A time in UTC to the second, such as 2026-12-13T17:45:00Z, is 20 characters; the value
    // itself depends on the clock.
    EXPECT_EQ(doc["run"]["started_at_iso"].get<std::string>().size(), 20u);
    EXPECT_EQ(dump_json(doc["request"], -1),
              R"({"preset_name":"","language":"auto","deterministic_mode":true,)"
              R"("enable_postprocess":true,"output_filename":"","input_mode":"text",)"
              R"("requested_by":"unknown"})");
    EXPECT_EQ(dump_json(doc["resolution"], -1),
              R"({"voice_name":"","language_key":"","profile":{"name":"","version":"","hash":""},)"
              R"("pacing":{"name":"","version":"","hash":""},"merge_trace":{"preset":"",)"
              R"("overrides_applied":false,"deterministic_policy":"unknown"},"final_options":{}})");
    // Text comparison also tells 0.0 from 0: the average pace starts as a decimal and the counts
    // as integers, which comparing parsed numbers would not show.
    EXPECT_EQ(
        dump_json(doc["processing"], -1),
        R"({"normalization":{"applied":false,"normalizer_version":""},)"
        R"("pronunciation":{"preset":"none","rules_applied":[],"hint_count":0,)"
        R"("phonetic_hints":{}},"prosody":{"chunk_count":0,"avg_recommended_pace":0.0,)"
        R"("rhythm_types":[]},"chunking":{"strategy":"semantic","adaptive":true,"chunks":[]}})");
    EXPECT_EQ(dump_json(doc["audio"], -1),
              R"({"provider":{"model":"","voice_name":"","sample_rate":0,"channels":0,)"
              R"("sample_width":0},"postprocess":{"enabled":true,"crossfade_ms":0,"target_rms":0,)"
              R"("output_rms":0,"output_peak":0,"audio_duration_sec":0.0},"chunks":[]})");
    EXPECT_EQ(dump_json(doc["metrics"], -1),
              R"({"runtime":{"wall_clock_duration_sec":0.0,"audio_duration_sec":0.0,)"
              R"("chunk_count":0,"bytes":0},"stage_timings_ms":{}})");
}

TEST_F(RunTracerTest, MergesOneLevelDeepAndAppendsNewKeys) {
    RunTracer tracer = make();
    // Only preset_name is given, and the other six request keys keep their defaults.
    tracer.record_request(Json{{"preset_name", "teacher_strict"}});
    EXPECT_EQ(dump_json(tracer.document()["request"], -1),
              R"({"preset_name":"teacher_strict","language":"auto","deterministic_mode":true,)"
              R"("enable_postprocess":true,"output_filename":"","input_mode":"text",)"
              R"("requested_by":"unknown"})");

    // A nested object replaces the old one whole: its missing keys disappear.
    tracer.record_resolution(Json{{"merge_trace", Json{{"preset", "x"}}}, {"extra", 1}});
    EXPECT_EQ(dump_json(tracer.document()["resolution"]["merge_trace"], -1), R"({"preset":"x"})");
    // A key the section did not have goes after the existing ones, so the known keys keep their
    // order.
    EXPECT_EQ(keys_of(tracer.document()["resolution"]).back(), "extra");

    // Odd values never fail; a non-object merges nothing.
    tracer.record_metrics(Json::array({1, 2}));
    // The integer key 7 becomes the text "7", since JSON keys are text, and the byte vector is
    // replaced by a note of its length rather than its contents.
    tracer.record_prompting(to_jsonable(std::map<int, std::vector<std::uint8_t>>{{7, {1, 2}}}));
    EXPECT_EQ(dump_json(tracer.document()["prompting"]["7"], -1), R"({"_type":"bytes","len":2})");
}

// Recorded stages come first, in the order first seen; the stages never recorded follow with 0, so
// a reader finds all ten in any finished trace.
TEST_F(RunTracerTest, FinalizeWritesAllTenStageTimingsInFirstRecordedOrder) {
    RunTracer tracer = make();
    tracer.record_stage_timing("synthesis", 1500);
    tracer.record_stage_timing("resolve", -5);
    // Recording a stage again replaces its time, with no adding up, and keeps its first place:
    // synthesis stays ahead of resolve and ends at 1600.
    tracer.record_stage_timing("synthesis", 1600);
    const fs::path path = tracer.finalize();
    EXPECT_EQ(path, traces() / "tts_test_run.json");
    const Json written = Json::parse(read_text(path));
    const Json& timings = written["metrics"]["stage_timings_ms"];
    EXPECT_EQ(keys_of(timings),
              (std::vector<std::string>{"synthesis", "resolve", "normalize", "pronunciation",
                                        "chunking", "prosody", "prompt_build", "merge",
                                        "postprocess", "trace_write"}));
    EXPECT_EQ(timings["synthesis"], 1600);
    // The -5 recorded above is raised to 0, so a time is never negative.
    EXPECT_EQ(timings["resolve"], 0);
    EXPECT_EQ(timings["merge"], 0);
    // Nobody recorded this stage, so the tracer timed its own write. The value varies from run to
    // run, and only its type and sign can be checked.
    EXPECT_TRUE(timings["trace_write"].is_number_integer());
    EXPECT_GE(timings["trace_write"].get<long long>(), 0);

    EXPECT_EQ(written["run"]["status"], "completed");
    EXPECT_TRUE(written["run"]["wall_clock_duration_sec"].is_number_float());
    // The duration is stored in two places, and both must carry the same figure.
    EXPECT_EQ(written["metrics"]["runtime"]["wall_clock_duration_sec"],
              written["run"]["wall_clock_duration_sec"]);
    EXPECT_EQ(written["artifacts"]["trace_file"], path.string());
    EXPECT_EQ(dump_json(written["status"], -1), R"({"success":true,"warnings":[],"errors":[]})");
}

TEST_F(RunTracerTest, CallerTimedTraceWriteIsKept) {
    RunTracer tracer = make();
    // A time given by the caller wins over the one finalize() would measure, and it fills the
    // existing tenth slot instead of adding an eleventh.
    tracer.record_stage_timing("trace_write", 42);
    // The arguments are success, warnings, errors and the run's status text; without them a run is
    // written as a completed success with empty lists.
    const Json written = Json::parse(read_text(tracer.finalize(false, {"w"}, {"e"}, "failed")));
    EXPECT_EQ(written["metrics"]["stage_timings_ms"]["trace_write"], 42);
    EXPECT_EQ(written["metrics"]["stage_timings_ms"].size(), 10u);
    EXPECT_EQ(dump_json(written["status"], -1),
              R"({"success":false,"warnings":["w"],"errors":["e"]})");
    EXPECT_EQ(written["run"]["status"], "failed");
}

TEST_F(RunTracerTest, FileTextKeepsKhmerUnescapedAndWholeDecimalsWithFraction) {
    RunTracer tracer = make();
    const std::string khmer = "សួស្តី ពិភពលោក";
    // The third argument is the original text, here two spaces longer than the others. Lengths
    // count code points, not bytes: 14 for the Khmer text and 16 for the original.
    tracer.record_text_stats(khmer, 1, std::string("  ") + khmer, khmer);
    tracer.record_metrics(Json{{"voice_consistency", Json{{"consistency_score", 1.0}}}});
    const std::string text = read_text(tracer.finalize());
    // The preview starts without the two leading spaces, so it is not cut from the original text.
    EXPECT_NE(text.find("\"preview\": \"សួស្តី ពិភពលោក\""), std::string::npos);
    EXPECT_EQ(text.find("\\u17"), std::string::npos);
    EXPECT_NE(text.find("\"consistency_score\": 1.0"), std::string::npos);
    EXPECT_NE(text.find("\"avg_recommended_pace\": 0.0"), std::string::npos);
    // Two-space indentation, as written by the studio.
    EXPECT_EQ(text.rfind("{\n  \"schema\": {\n    \"name\": \"quillsong_trace\",", 0), 0u);
    const Json written = Json::parse(text);
    EXPECT_EQ(written["input_text"]["original_length"], 16);
    EXPECT_EQ(written["input_text"]["normalized_length"], 14);
    EXPECT_EQ(written["input_text"]["tts_ready_length"], 14);
    EXPECT_EQ(written["input_text"]["chunk_count"], 1);
}

// A long run keeps its chunk log in the run folder as it goes: the trace's text is the pretty
// print of the document with the log in its place, byte for byte what a tracer that kept the
// log in memory writes, whatever the entries hold and however deep the log sits.
TEST_F(RunTracerTest, ChunkLogKeptOnDiskIsWrittenAsTheDocumentsOwnText) {
    // Values chosen to upset a log that is stored as lines and later indented into place: empty
    // lists at two depths, quotes, a line break, Khmer, a whole decimal and raw bytes. JSON text
    // has no form for raw bytes, which is why the entries are compared below after safe_dict().
    const std::vector<Json> entries = {
        Json{
            {"chunk_index", 1},
            {"quality_score", 0.8125},
            {"reasons", Json::array()},
            {"style", "សួស្តី \"quoted\"\nline"},
            {"takes", Json::array({Json{{"attempt", 1}, {"heard", "verified"}},
                                   Json{{"attempt", 2}, {"nested", Json{{"a", Json::array()}}}}})}},
        Json{{"chunk_index", 2}, {"duration_sec", 30.0}, {"pcm", Json::binary({1, 2, 3})}},
    };
    // Each count prints differently: an empty list has no inner lines, one entry has no separator,
    // and two need a comma between them.
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, entries.size()}) {
        SCOPED_TRACE(count);
        const TempFolder run_folder;
        // Runs the same calls with or without the log on disk and returns the file's text. The
        // tracer is destroyed on return, which is what the check for the leftover log file relies
        // on. Each variant writes to its own folder, so neither overwrites the other's trace.
        const auto written = [&](bool on_disk) {
            RunTracer tracer(root.path(), "tts_test_run", "rewrite_then_tts",
                             traces() / (on_disk ? "disk" : "memory"));
            // Called before the first entry is recorded, so the whole log goes to the run folder.
            if (on_disk) {
                tracer.keep_chunk_log_in(run_folder.path());
            }
            for (std::size_t i = 0; i < count; ++i) {
                tracer.record_chunk_log(entries[i]);
            }
            // chunks_from_log asks for the log to appear as this section's "chunks" list, three
            // levels down in the document, where it needs deeper indentation than at the top.
            tracer.record_processing(
                TraceProcessing{.quality_repair = TraceQualityRepair{.scene_mode = "general",
                                                                     .chunks_from_log = true}});
            // Adds a key after quality_repair, so text must follow the log and the closing
            // brackets and commas around it are tested too.
            tracer.record_processing(Json{{"listening", Json{{"mode", "off"}}}});
            // A fixed time, because a measured one could differ between the two files and break
            // the comparison.
            tracer.record_stage_timing("trace_write", 3);
            return read_text(tracer.finalize());
        };
        const std::string from_disk = written(true);
        EXPECT_FALSE(fs::exists(run_folder.path() / "trace_chunks.jsonl"));  // gone with the tracer
        const std::string from_memory = written(false);
        const Json document = Json::parse(from_disk);
        // Parsing and printing again must give the same bytes; wrong indentation or a misplaced
        // comma around the inserted log would show up here.
        EXPECT_EQ(dump_json(document), from_disk);
        const Json& logged = document["processing"]["quality_repair"]["chunks"];
        // An assert, so that the loop below never indexes past the end of a list that came out
        // short.
        ASSERT_EQ(logged.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(logged[i], safe_dict(entries[i]));
        }
        // The same text but for the clock and the folder the tracers were given.
        Json memory_document = Json::parse(from_memory);
        // Assigning to a key that is already there keeps its position, so these replacements
        // change values but not the order being compared.
        memory_document["run"] = document["run"];
        memory_document["metrics"]["runtime"] = document["metrics"]["runtime"];
        memory_document["artifacts"] = document["artifacts"];
        EXPECT_EQ(dump_json(memory_document), from_disk);
    }
}

TEST_F(RunTracerTest, PreviewIsFirst120CodePoints) {
    RunTracer tracer = make();
    std::string long_text;
    for (int i = 0; i < 130; ++i) {
        long_text += "ក";
    }
    // With no separate original given, this text counts as the original too, hence the length of
    // 130.
    tracer.record_text_stats(long_text, 3);
    const Json& input = tracer.document()["input_text"];
    EXPECT_EQ(input["original_length"], 130);
    // Each of these letters takes 3 bytes in UTF-8, so 120 of them are 360 bytes. A cut at 120
    // bytes would keep only 40 letters.
    EXPECT_EQ(input["preview"].get<std::string>().size(), 120u * 3u);
}

// The folder mixes chunk files with a text file and the final audio, and only the chunk files may
// be listed. File sizes are picked so that durations come out exact: at 48000 bytes a second,
// 24000 data bytes are 0.5 s and 96000 are 2.0 s.
TEST_F(RunTracerTest, RecordOutputListsChunkFilesInNameOrderWithDigests) {
    RunTracer tracer = make();
    const fs::path run_dir = root.path() / "audio" / "tts_test_run";
    const std::string one_second = wav_bytes(24000, 1, 2, 48000);
    write_text(run_dir / "chunk_11.wav", one_second);
    write_text(run_dir / "chunk_100.wav", wav_bytes(24000, 1, 2, 24000));
    // A damaged chunk is still listed, with its size and digest; only its duration falls back to
    // 0.0.
    write_text(run_dir / "chunk_02.wav", "not a wav");
    write_text(run_dir / "notes.txt", "x");
    write_text(run_dir / "final.wav", wav_bytes(24000, 1, 2, 96000));
    tracer.record_output(run_dir, run_dir / "final.wav", 3);
    const Json& doc = tracer.document();

    const Json& chunks = doc["audio"]["chunks"];
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0]["file"], "chunk_02.wav");
    EXPECT_EQ(chunks[1]["file"], "chunk_100.wav");  // sorted by characters, not numbers
    EXPECT_EQ(chunks[2]["file"], "chunk_11.wav");
    // The index is the place in the sorted list, counted from 1, and not the number in the file's
    // name: chunk_100.wav gets 2.
    EXPECT_EQ(chunks[1]["index"], 2);
    EXPECT_EQ(keys_of(chunks[0]),
              (std::vector<std::string>{"index", "file", "size_bytes", "duration_sec", "sha256"}));
    EXPECT_EQ(chunks[0]["duration_sec"], 0.0);  // unreadable header
    EXPECT_EQ(chunks[1]["duration_sec"], 0.5);
    EXPECT_EQ(chunks[2]["duration_sec"], 1.0);
    // Size and digest cover the whole file, header included: 44 + 48000 bytes.
    EXPECT_EQ(chunks[2]["size_bytes"], one_second.size());
    EXPECT_EQ(chunks[2]["sha256"], sha256_hex(one_second));

    EXPECT_EQ(doc["artifacts"]["chunk_files"],
              Json::array({"chunk_02.wav", "chunk_100.wav", "chunk_11.wav"}));
    EXPECT_EQ(doc["artifacts"]["output_dir"], run_dir.string());
    // The trace's path is already filled in here, before finalize() has written the file.
    EXPECT_EQ(doc["artifacts"]["trace_file"], (traces() / "tts_test_run.json").string());
    EXPECT_EQ(doc["integrity"]["final_size_bytes"], 44 + 96000);
    // The duration and the bytes come from the final file, 96044 being its 96000 data bytes and
    // the header. The wall clock stays at 0.0 because finalize() has not run.
    EXPECT_EQ(dump_json(doc["metrics"]["runtime"], -1),
              R"({"wall_clock_duration_sec":0.0,"audio_duration_sec":2.0,"chunk_count":3,)"
              R"("bytes":96044})");
}

// Neither the folder nor the final file exists, and recording must still succeed. The digest is
// left empty, which keeps a missing file apart from an empty one, whose SHA-256 is a real value.
TEST_F(RunTracerTest, MissingFinalFileGivesZerosAndEmptyDigest) {
    RunTracer tracer = make();
    tracer.record_output(root.path() / "nowhere", root.path() / "nowhere" / "final.wav", 0);
    const Json& doc = tracer.document();
    EXPECT_EQ(dump_json(doc["integrity"], -1), R"({"final_size_bytes":0,"final_sha256":""})");
    EXPECT_EQ(doc["metrics"]["runtime"]["audio_duration_sec"], 0.0);
    EXPECT_TRUE(doc["audio"]["chunks"].empty());
}

TEST(SourceControl, EmptyOutsideARepositoryAndFilledInsideOne) {
    TempFolder plain;
    const SourceControlInfo none = lookup_source_control(plain.path());
    EXPECT_EQ(none.commit, "");
    EXPECT_EQ(none.branch, "");
    // Even a folder that does not exist gives empty fields instead of an error.
    EXPECT_EQ(lookup_source_control(plain.path() / "missing").commit, "");

    TempFolder repo;
    // Git refuses to commit without an author and a committer, so both are given here and the test
    // does not depend on the machine's git settings.
    const std::vector<std::string> env = {"GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@example.org",
                                          "GIT_COMMITTER_NAME=t",
                                          "GIT_COMMITTER_EMAIL=t@example.org"};
    ProcessOptions options;
    options.working_dir = repo.path().string();
    options.extra_env = env;
    // The branch is named explicitly because git's default branch name depends on its settings. If
    // this command fails for any reason, the test is skipped and not failed.
    if (run_process({"git", "init", "-q", "-b", "narration"}, options).exit_code != 0) {
        GTEST_SKIP() << "git is not available";
    }
    // A new repository has no commit hash until its first commit; --allow-empty makes one without
    // needing a file.
    ASSERT_EQ(run_process({"git", "commit", "-q", "--allow-empty", "-m", "x"}, options).exit_code,
              0);
    const SourceControlInfo info = lookup_source_control(repo.path());
    // A full SHA-1 commit id is 40 hex digits, so a shortened one would fail here.
    EXPECT_EQ(info.commit.size(), 40u);
    EXPECT_EQ(info.branch, "narration");
}

TEST(JsonSafe, ConvertsValuesOfEveryKind) {
    enum class Plain { kOne = 1 };
    const std::optional<int> none;
    EXPECT_EQ(to_jsonable(none), Json(nullptr));
    EXPECT_EQ(to_jsonable(std::optional<double>(1.5)), Json(1.5));
    EXPECT_EQ(to_jsonable(std::string("ក")), Json("ក"));
    // A literal must come out as text; a char pointer also converts to bool, which would give
    // true.
    EXPECT_EQ(to_jsonable("text"), Json("text"));
    EXPECT_EQ(to_jsonable(true), Json(true));
    EXPECT_EQ(to_jsonable(Plain::kOne), Json(1));
    EXPECT_EQ(to_jsonable(fs::path("/tmp/a b.wav")), Json("/tmp/a b.wav"));
    // Bytes are summed up by their length, while the vector of doubles below becomes an ordinary
    // list: the element type decides.
    EXPECT_EQ(dump_json(to_jsonable(std::vector<std::uint8_t>(5, 0)), -1),
              R"({"_type":"bytes","len":5})");
    EXPECT_EQ(dump_json(to_jsonable(std::set<int>{3, 1}), -1), "[1,3]");
    EXPECT_EQ(dump_json(to_jsonable(std::map<int, std::vector<double>>{{2, {1.0}}}), -1),
              R"({"2":[1.0]})");
    EXPECT_EQ(dump_json(safe_dict(std::map<std::string, bool>{{"a", false}}), -1),
              R"({"a":false})");
    // safe_dict() gives an object even for a value that is not one: the number 3 becomes {}.
    EXPECT_EQ(dump_json(safe_dict(Json(3)), -1), "{}");
}

// Ties go to the even digit, judged on the exact stored value. 0.125 and 0.375 are exact ties and
// give 0.12 and 0.38. 2.675 is stored slightly below its decimal, so it is no tie and gives 2.67;
// -0.0005 is stored slightly further from zero and gives -0.001.
TEST(JsonSafe, RoundsHalvesToEvenLikeTheTraceExpects) {
    struct Case {
        double value;
        int digits;
        double expected;
    };
    for (const Case& c : {Case{2.675, 2, 2.67}, Case{0.125, 2, 0.12}, Case{0.375, 2, 0.38},
                          Case{1.23456, 4, 1.2346}, Case{0.5, 0, 0.0}, Case{1.5, 0, 2.0},
                          Case{-0.0004, 3, -0.0}, Case{-0.0005, 3, -0.001}, Case{12.0, 3, 12.0}}) {
        // Compared exactly, so the result has to be the very double that the expected decimal
        // reads as. The sign of zero goes unchecked, as -0.0 equals 0.0.
        EXPECT_EQ(round_decimal(c.value, c.digits), c.expected) << c.value << " " << c.digits;
    }
}

// The hash is taken over a text with keys sorted at every depth, so two objects that differ only
// in key order hash alike. Lists keep their order, and 1.0 keeps its fraction, so it does not hash
// like 1.
TEST(ObjectHash, SortsKeysWithSpacedSeparatorsAndKeepsNonAscii) {
    const Json value = Json::parse(R"({"b": 1, "a": [1.0, "ក", null, {"z": true, "y": "\n"}]})");
    EXPECT_EQ(canonical_json(value), R"({"a": [1.0, "ក", null, {"y": "\n", "z": true}], "b": 1})");
    EXPECT_EQ(object_hash(value), sha256_hex(canonical_json(value)));
    EXPECT_EQ(object_hash(Json::object()), sha256_hex("{}"));
}

// With nothing to read, the id comes from the file name without its extension, missing hashes are
// empty and missing versions are "unknown". The request hash is never empty: a missing request
// hashes as the empty object {}.
TEST(RunTraceRead, EmptyPayloadGivesFileStemAndUnknownVersions) {
    const RunTrace trace = RunTrace::from_payload("/traces/tts_x.json", Json::object());
    EXPECT_EQ(trace.trace_id, "tts_x");
    EXPECT_EQ(trace.run_id(), "tts_x");
    EXPECT_EQ(trace.request_hash, sha256_hex("{}"));
    EXPECT_EQ(trace.preset_hash, "");
    EXPECT_EQ(trace.prompt_hash, "");
    EXPECT_EQ(trace.pronunciation_dict_version, "unknown");
    EXPECT_EQ(trace.provider_version, "unknown");
    EXPECT_TRUE(trace.chunk_settings.empty());
    EXPECT_TRUE(trace.postprocess_settings.empty());
}

TEST(RunTraceRead, FlatLayoutFieldsAndFallbacks) {
    // The empty profile hash is deliberate: an empty value counts as missing, so the voice
    // preset's "vp" has to be used instead.
    const Json payload = Json::parse(R"({
        "run_id": "tts_given", "text": "សួស្តី",
        "profile": {"hash": ""}, "voice_preset": {"hash": "vp"},
        "prompt_hash": "ph", "pronunciation": {"name": "km_translit"},
        "config": {"model": "m1"}, "adaptive_chunk_policy": {"base_max_chars": 650},
        "postprocess": {"crossfade_ms": 80}})");
    const RunTrace trace = RunTrace::from_payload("/t/other.json", payload);
    // The payload's own run id wins over the file name, which would give "other".
    EXPECT_EQ(trace.trace_id, "tts_given");
    // There is no request section, so the text is hashed in its place, as JSON and therefore with
    // its quotes.
    EXPECT_EQ(trace.request_hash, sha256_hex("\"សួស្តី\""));
    EXPECT_EQ(trace.preset_hash, "vp");
    EXPECT_EQ(trace.prompt_hash, "ph");
    EXPECT_EQ(trace.pronunciation_dict_version, "km_translit");
    EXPECT_EQ(trace.provider_version, "m1");
    EXPECT_EQ(trace.chunk_settings["base_max_chars"], 650);
    EXPECT_EQ(trace.postprocess_settings["crossfade_ms"], 80);
    EXPECT_EQ(trace.payload, payload);

    // The other side of the fallbacks: an empty model leaves the provider's version in use, the
    // hash inside "prompt" stands in for a missing prompt_hash, and a pronunciation version beats
    // the name.
    const Json provider = Json::parse(R"({"provider": {"version": "2"}, "config": {"model": ""},
        "prompt": {"hash": "p"}, "pronunciation": {"version": "3", "name": "n"}})");
    const RunTrace second = RunTrace::from_payload("x.json", provider);
    EXPECT_EQ(second.provider_version, "2");
    EXPECT_EQ(second.prompt_hash, "p");
    EXPECT_EQ(second.pronunciation_dict_version, "3");
}

// Copying and hashing a document follow its nesting on the stack: a document nested far deeper
// than any trace is turned away first, and one at the limit still reads.
TEST(RunTraceRead, DocumentNestedTooDeeplyIsRejected) {
    // The object is one level and the lists are the rest: a depth of 3 gives {"request":[[]]}. The
    // depth must be at least 1, or the unsigned subtraction wraps round.
    const auto nested = [](std::size_t depth) {  // {"request": [[...]]}, `depth` levels in all
        return Json::parse("{\"request\":" + std::string(depth - 1, '[') +
                           std::string(depth - 1, ']') + "}");
    };
    try {
        RunTrace::from_payload("deep.json", nested(1000000));
        ADD_FAILURE() << "a document nested a million levels deep was read";
    } catch (const InvalidArgumentError& error) {
        // The message has to name the file and the limit, which is why this is a try block and not
        // EXPECT_THROW.
        EXPECT_STREQ(error.what(), "The run trace deep.json is nested deeper than 256 levels");
    }
    // Exactly 256 levels are accepted, so the limit itself is inside the allowed range.
    EXPECT_EQ(RunTrace::from_payload("x.json", nested(256)).trace_id, "x");
}

// Joins both halves: what finalize() writes, from_payload() must read. The request hash covers
// only the request section, so runs with equal requests share it whatever else differs. Nothing
// was recorded, so the preset hash stays empty and the provider version unknown.
TEST_F(RunTracerTest, ReadingBackAWrittenTraceUsesFileNameAndRequestSection) {
    RunTracer tracer = make();
    const fs::path path = tracer.finalize();
    const Json written = Json::parse(read_text(path));
    const RunTrace trace = RunTrace::from_payload(path, written);
    EXPECT_EQ(trace.trace_id, "tts_test_run");
    EXPECT_EQ(trace.request_hash, object_hash(written["request"]));
    EXPECT_EQ(trace.preset_hash, "");
    EXPECT_EQ(trace.provider_version, "unknown");
}

}  // namespace
}  // namespace quillsong
