#pragma once

// What a whole-text synthesis run returns.
//
//   TTSResult result{.chunks = 3, .final_path = dir / "final.wav",
//                    .trace_path = traces / "tts_20261213T174500Z_0a1b2c3d.json",
//                    .metrics = {{"runtime", {{"audio_duration_sec", 12.5}}}}};
//
// A plain value record, safe to copy across threads.

#include <filesystem>
#include <string>
#include <vector>

#include "quillsong/common/json.h"

namespace quillsong {

// The outcome of a run that produced a final file.
inline constexpr const char* kRunCompleted = "completed";
// Some chunks had no take that passed their checks: the final exists but needs attention.
inline constexpr const char* kRunCompletedWithRejectedChunks = "completed_with_rejected_chunks";
// Every chunk passed, yet the final check of the joined file failed: it needs attention too.
inline constexpr const char* kRunCompletedWithFailedFinalCheck =
    "completed_with_failed_final_check";

struct TTSResult {
    int chunks = 0;                    // number of chunks synthesised
    std::filesystem::path final_path;  // the final WAV file
    std::filesystem::path trace_path;  // the run trace file
    Json metrics = Json::object();     // content described by the synthesis run
    std::string status = kRunCompleted;
    // [{"chunk": n, "reasons": [...]}, ...] for the rejected chunks; empty when none.
    Json rejected_chunks = Json::array();
    // The final check's errors ("The final audio lasts ..."); empty when it passed.
    std::vector<std::string> final_check_errors;
    std::string model;  // the speech model that spoke the run
    // The final's delivery: the target's report (figures before and after, gain, limits met),
    // the chunk times and chapters, the subtitle files; empty for a result made without one.
    Json delivery = Json::object();
    // Why the trace could not be written (a full disk); empty when it was. The final and the
    // manifest are done then, `trace_path` is empty, and a resume of the run writes the trace.
    std::string trace_error;
    // What the run's requests used and cost (UsageLedger::to_json); empty for a result made
    // without one.
    Json usage = Json::object();
    // What listening made of the run: {"mode", "max_error", "verified", "repaired", "differs",
    // "differing_chunks", "unheard_chunks", "speech_requests", "transcription_requests"}; empty
    // for a result made without one.
    Json listening = Json::object();
    // A cast's run: {"lines": the lines a character speaks, "kept": those found word for word in
    // the narrated text, which keep their speaker, "to_narrator": the others}; empty otherwise.
    Json cast = Json::object();

    bool needs_attention() const { return status != kRunCompleted || !trace_error.empty(); }
    bool operator==(const TTSResult&) const = default;
};

}  // namespace quillsong
