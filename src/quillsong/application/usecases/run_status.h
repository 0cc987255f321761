#pragma once

// One answer to "how did this run end?", read from the run's folder (its manifest, "run.json")
// and its trace, for every place that shows a run: the desktop's result card, chunk list, Runs
// page and status line, and `quillsong-cli runs`. Nobody else decides a run's state.
//
//   std::optional<RunStatus> status = read_run_status(audio_dir / run_id, traces_dir);
//   run_status_headline(*status);   // "Done, needs attention: chunk 2 rejected (...); misses ACX"
//
// The conditions:
//   done        every chunk passed, the final is assembled, no target missed;
//   attention   the final is assembled, but a chunk was kept without a passing take, the final
//               check failed or the delivery target was missed (which chunks, which targets, why);
//   incomplete  a chunk is still to be made (interrupted, or stopped by a quota): resumable;
//   cancelled   stopped by the user with chunks still to make: resumable;
//   failed      the run ended with an error, or no chunk is pending yet the final was never
//               assembled: resumable, with the reason when one was recorded.
// A missed delivery target is never "done". Durations are the final's (from the trace, else the
// WAV header); a run without a final counts the audio of its done chunks.
//
// How a run stopped (cancelled, failed and why) is not in the manifest: the program that ran it
// records it with record_run_stop, in "run_stop.json" beside the manifest. A later finished run
// (a resume) outranks the note.
//
// Plain functions over files; any thread. Reading never throws for a damaged trace or note (they
// read as absent); a damaged manifest throws as read_run_manifest does.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillsong/common/json.h"
#include "quillsong/domain/value_objects/enum_text.h"
#include "quillsong/domain/value_objects/run_manifest.h"

namespace quillsong {

enum class RunCondition { DONE, ATTENTION, INCOMPLETE, CANCELLED, FAILED };

template <>
struct EnumTags<RunCondition> {
    static constexpr std::string_view name = "RunCondition";
    static constexpr std::array<std::pair<RunCondition, std::string_view>, 5> tags{{
        {RunCondition::DONE, "done"},
        {RunCondition::ATTENTION, "attention"},
        {RunCondition::INCOMPLETE, "incomplete"},
        {RunCondition::CANCELLED, "cancelled"},
        {RunCondition::FAILED, "failed"},
    }};
};

inline constexpr const char* kRunStopFileName = "run_stop.json";

// A chunk kept without a passing take.
struct ChunkAttention {
    int chunk = 0;  // 1-based
    std::vector<std::string> reasons;
    bool operator==(const ChunkAttention&) const = default;
};

struct RunStatus {
    std::string run_id;
    RunCondition condition = RunCondition::INCOMPLETE;
    // Chunks made (with a passing take or kept without one): every view's progress; a finished
    // run has made all of them.
    int chunks_done = 0;
    int chunks_total = 0;
    double duration_sec = 0.0;  // the final's; without a final, the done chunks'
    std::vector<ChunkAttention> attention_chunks;
    // One sentence per missed target: "misses ACX: <limit>" for the delivery, and each failed
    // final check ("The final audio ...").
    std::vector<std::string> missed_targets;
    std::string why;                   // cancelled or failed: the recorded reason; may be empty
    std::string delivery_target;       // the target's name ("ACX"); empty when the trace has none
    std::filesystem::path final_file;  // empty when the run has no assembled final
    std::filesystem::path trace_file;  // empty when there is no trace
    std::string model;
    std::string created_at;

    bool finished() const {
        return condition == RunCondition::DONE || condition == RunCondition::ATTENTION;
    }
    // A run that is not finished can be resumed (the chunks made are kept).
    bool resumable() const { return !finished(); }
    bool operator==(const RunStatus&) const = default;
};

// The status of `manifest`'s run, whose folder is `run_dir`; the trace is looked for as
// `traces_dir` / run id + ".json".
RunStatus run_status(const RunManifest& manifest, const std::filesystem::path& run_dir,
                     const std::filesystem::path& traces_dir);
// The same, reading the manifest; nullopt when the folder has none.
std::optional<RunStatus> read_run_status(const std::filesystem::path& run_dir,
                                         const std::filesystem::path& traces_dir);

// The condition in words: "done", "done, needs attention", "incomplete", "cancelled", "failed".
std::string run_condition_text(RunCondition condition);
// One line for a status line or a card's title: the condition and what it concerns, e.g.
// "Done, needs attention: chunk 2 rejected (too much silence); misses ACX: peaks above -3 dBFS."
// "Incomplete: 3 of 10 chunks made; resume to finish." "Cancelled: 3 of 10 chunks made; resume
// to finish." "Failed: <why>; resume to try again."
std::string run_status_headline(const RunStatus& status);
// The document `quillsong-cli runs --json` prints per run: "run_id", "state" (the condition's
// tag), "state_text", "headline", "chunks_done", "chunks_total", "duration_sec", "model",
// "created_at", "attention_chunks" [{"chunk", "reasons"}], "missed_targets", "why",
// "delivery_target", "final_file", "resumable".
Json run_status_json(const RunStatus& status);

// Records how the run in `run_dir` stopped (`condition` CANCELLED or FAILED, `why` the error's
// text), atomically, replacing an earlier note. RuntimeError when it cannot be written.
void record_run_stop(const std::filesystem::path& run_dir, RunCondition condition,
                     const std::string& why);

}  // namespace quillsong
