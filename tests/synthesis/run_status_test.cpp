// A run's one status, read from its manifest, trace and stop note: every way a run can stand,
// in one table, and what the headline and the JSON of `runs --json` say for each.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quillsong/application/usecases/run_status.h"
#include "quillsong/common/json.h"
#include "quillsong/domain/value_objects/run_manifest.h"
#include "quillsong/infrastructure/audio/wav_writer.h"
#include "quillsong/infrastructure/storage/run_manifest_file.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::write_text;

// The same id names the run folder, the manifest, the final WAV and the trace file.
// read_run_status() is given only the run folder and the traces folder, so this id is what ties
// the pieces together.
constexpr const char* kRunId = "tts_20261213T174500Z_9f03a2c1";

// A pending chunk keeps its defaults, with no file or digest; a done or failed one gets both,
// because a manifest whose done chunk lacks its file digest is refused on reading. Indexes have to
// run 1, 2, ... in list order for the same reason. Two made chunks add up to 3.0 s, on purpose
// unlike the final's 2.0 s.
ManifestChunk chunk(int index, ChunkState state, std::vector<std::string> reasons = {}) {
    ManifestChunk made;
    made.index = index;
    made.text = "Chunk " + std::to_string(index) + ".";
    made.request_digest = std::string(64, 'a');
    made.state = state;
    if (state != ChunkState::PENDING) {
        made.file = "chunk_0" + std::to_string(index) + ".wav";
        made.file_sha256 = std::string(64, 'b');
        made.duration_sec = 1.5;
        made.attempts = 1;
    }
    made.reasons = std::move(reasons);
    return made;
}

// One row of the table: what is put on disk for a run, then what must be read back. A null
// delivery means that no trace is written at all, so final_issues has an effect only where
// delivery is set.
struct Case {
    const char* name;
    std::vector<ManifestChunk> chunks;
    bool assembled;
    Json delivery;                     // the trace's "audio" "delivery"; null: no trace
    std::vector<Json> final_issues;    // the trace's final check issues
    std::optional<RunCondition> stop;  // a stop note
    RunCondition expected;
    std::string headline;
};

class RunStatusTable : public ::testing::TestWithParam<Case> {};

// Each row is written to disk the way a run leaves it (manifest, then trace, then stop note) and
// read back through read_run_status() alone, so the status can depend on nothing but those files.
TEST_P(RunStatusTable, ReadsTheRunsOneState) {
    const Case& c = GetParam();
    const TempFolder folder;
    const fs::path run_dir = folder.path() / "audio" / kRunId;
    const fs::path traces = folder.path() / "traces";
    fs::create_directories(run_dir);
    fs::create_directories(traces);
    RunManifest manifest;
    manifest.run_id = kRunId;
    manifest.created_at = "2026-12-13T17:45:00Z";
    manifest.updated_at = manifest.created_at;
    manifest.settings = {{"model", "gemini-3.8-flash-tts"}};
    manifest.source_file = "source.txt";
    manifest.chunks = c.chunks;
    if (c.assembled) {
        // A final of 2.0 s; the chunks' sum (3.0 s) is not the run's length.
        const fs::path final_file = run_dir / ("final_" + std::string(kRunId) + ".wav");
        // 2 s of 24000 samples at 2 bytes each: 96000 zero bytes.
        WavAssembler().write_wav(final_file, std::string(2 * 24000 * 2, 0));
        manifest.assembled = true;
        manifest.final_file = final_file.string();
    }
    // Written only now, so that the assembled flag and the final file's path set above are in it.
    write_run_manifest(run_dir, manifest);
    if (!c.delivery.is_null()) {
        Json issues = Json::array();
        for (const Json& issue : c.final_issues) {
            issues.push_back(issue);
        }
        // The trace and the final WAV both say 2.0 s, so the duration check below tells them from
        // the chunks' 3.0 s but not from each other.
        const Json trace{{"audio", {{"delivery", c.delivery}}},
                         {"processing", {{"final_audio_qa", {{"issues", issues}}}}},
                         {"metrics", {{"runtime", {{"audio_duration_sec", 2.0}}}}}};
        write_text(traces / (std::string(kRunId) + ".json"), dump_json(trace));
    }
    // The text of a failure ends up in the headline; the text of a cancellation does not, as the
    // "cancelled" row shows.
    if (c.stop) {
        record_run_stop(run_dir, *c.stop,
                        *c.stop == RunCondition::CANCELLED ? "Stopped by the user."
                                                           : "RuntimeError: quota exhausted");
    }

    const std::optional<RunStatus> status = read_run_status(run_dir, traces);
    // An assert, since the lines below dereference the status.
    ASSERT_TRUE(status);
    EXPECT_EQ(status->condition, c.expected);
    EXPECT_EQ(run_status_headline(*status), c.headline);
    // Done and attention are the two finished conditions. Incomplete, cancelled and failed runs
    // can all be resumed, so exactly one of finished() and resumable() holds.
    EXPECT_EQ(status->finished(),
              c.expected == RunCondition::DONE || c.expected == RunCondition::ATTENTION);
    EXPECT_EQ(status->resumable(), !status->finished());
    if (status->finished()) {
        EXPECT_DOUBLE_EQ(status->duration_sec, 2.0);  // the final's, not the chunks'
        // Progress follows the state: a chunk kept without a passing take is made, so a run
        // that is done (needing attention or not) never shows "1/2".
        EXPECT_EQ(status->chunks_done, status->chunks_total);
    }
    const Json doc = run_status_json(*status);
    EXPECT_EQ(doc["state"], to_text(c.expected));
    EXPECT_EQ(doc["headline"], c.headline);
    EXPECT_EQ(doc["run_id"], kRunId);
}

const Json kStudio = {{"target", "studio"}, {"passed", true}, {"unmet", Json::array()}};
// The unmet text reaches the headline word for word, after the target's name in capitals.
const Json kAcxMissed = {
    {"target", "acx"}, {"passed", false}, {"unmet", {"peaks above -3.0 dBFS"}}};

// The rows also fix which fact wins. Assembly outranks a stop note: a cancelled note on an
// assembled run still reads "Done." A failed chunk means attention once the run is assembled, but
// failure if it never was. Only the part of a reason before its colon is shown, so "too_silent:
// 100% > 40%" becomes "too_silent", and of the final check's issues the error is shown while the
// warning is left out.
INSTANTIATE_TEST_SUITE_P(
    EveryWayARunStands, RunStatusTable,
    ::testing::Values(
        Case{"done",
             {chunk(1, ChunkState::DONE), chunk(2, ChunkState::DONE)},
             true,
             kStudio,
             {},
             std::nullopt,
             RunCondition::DONE,
             "Done."},
        Case{"a rejected chunk",
             {chunk(1, ChunkState::DONE), chunk(2, ChunkState::FAILED, {"too_silent: 100% > 40%"})},
             true,
             kStudio,
             {},
             std::nullopt,
             RunCondition::ATTENTION,
             "Done, needs attention: chunk 2 rejected (too_silent)."},
        Case{"a missed delivery target is never done",
             {chunk(1, ChunkState::DONE), chunk(2, ChunkState::DONE)},
             true,
             kAcxMissed,
             {},
             std::nullopt,
             RunCondition::ATTENTION,
             "Done, needs attention: misses ACX: peaks above -3.0 dBFS."},
        Case{"a failed final check",
             {chunk(1, ChunkState::DONE), chunk(2, ChunkState::DONE)},
             true,
             kStudio,
             {Json{{"severity", "error"}, {"message", "The final audio has a 4.0 s gap."}},
              Json{{"severity", "warning"}, {"message", "A small click."}}},
             std::nullopt,
             RunCondition::ATTENTION,
             "Done, needs attention: The final audio has a 4.0 s gap."},
        Case{"interrupted",
             {chunk(1, ChunkState::DONE), chunk(2, ChunkState::PENDING)},
             false,
             nullptr,
             {},
             std::nullopt,
             RunCondition::INCOMPLETE,
             "Incomplete: 1 of 2 chunks made; resume to finish."},
        Case{"cancelled",
             {chunk(1, ChunkState::DONE), chunk(2, ChunkState::PENDING)},
             false,
             nullptr,
             {},
             RunCondition::CANCELLED,
             RunCondition::CANCELLED,
             "Cancelled: 1 of 2 chunks made; resume to finish."},
        Case{"failed with its reason",
             {chunk(1, ChunkState::DONE), chunk(2, ChunkState::PENDING)},
             false,
             nullptr,
             {},
             RunCondition::FAILED,
             RunCondition::FAILED,
             "Failed: RuntimeError: quota exhausted; resume to try again."},
        Case{"no chunk pending, never assembled",
             {chunk(1, ChunkState::DONE), chunk(2, ChunkState::FAILED, {"no_speech: 0%"})},
             false,
             nullptr,
             {},
             std::nullopt,
             RunCondition::FAILED,
             "Failed: chunk 2 rejected (no_speech); resume to try again."},
        Case{"a finished resume outranks the old stop note",
             {chunk(1, ChunkState::DONE), chunk(2, ChunkState::DONE)},
             true,
             kStudio,
             {},
             RunCondition::CANCELLED,
             RunCondition::DONE,
             "Done."}),
    [](const ::testing::TestParamInfo<Case>& info) {
        // GoogleTest accepts only letters, digits and underscores here, so "a rejected chunk"
        // becomes "a_rejected_chunk". Names must stay unique after this: two that differ only in
        // punctuation would clash.
        std::string name = info.param.name;
        for (char& c : name) {
            // isalnum() is undefined for negative values, which a plain char can hold; hence the
            // cast.
            if (!std::isalnum(static_cast<unsigned char>(c))) {
                c = '_';
            }
        }
        return name;
    });

// The folder exists but holds no run.json: the answer is an empty optional, not an exception.
TEST(RunStatus, AFolderWithoutAManifestHasNoStatus) {
    const TempFolder folder;
    EXPECT_FALSE(read_run_status(folder.path(), folder.path()));
}

}  // namespace
}  // namespace quillsong
