#pragma once

// The manifest of one narration run ("run.json" in its run folder): what the run was asked to do
// and, chunk by chunk, what it has made. It is what lets a run be resumed after a crash, reuse
// the chunks an edit did not change, and redo one chunk.
//
// A manifest is true at every moment a reader can see it: a chunk it calls `done` has a complete
// file in the run folder whose bytes have the recorded digest, made from a request with the
// recorded request digest. The run ledger keeps it so (the file is written and synced first, the
// manifest after).
//
// Chunks are recorded each on its own, by index, so chunks that finish out of order are recorded
// as they finish.
//
//   RunManifest manifest = RunManifest::from_json(Json::parse(text));   // validates
//   manifest.state();            // RunState::INCOMPLETE while a chunk is pending
//   std::string text = dump_json(manifest.to_json());
//
// Plain values; safe to copy between threads.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillsong/common/json.h"
#include "quillsong/domain/value_objects/enum_text.h"

namespace quillsong {

// A chunk's state: not made yet (or being made again), made with a passing take, or made without
// one (its best take may still be on disk; a resume makes it again).
enum class ChunkState { PENDING, DONE, FAILED };

// A run's state: every chunk done and the final assembled; a chunk still pending (interrupted,
// cancelled, a quota ran out) or the final not assembled yet; no chunk pending but one failed.
enum class RunState { DONE, INCOMPLETE, FAILED };

template <>
struct EnumTags<ChunkState> {
    static constexpr std::string_view name = "ChunkState";
    static constexpr std::array<std::pair<ChunkState, std::string_view>, 3> tags{{
        {ChunkState::PENDING, "pending"},
        {ChunkState::DONE, "done"},
        {ChunkState::FAILED, "failed"},
    }};
};

template <>
struct EnumTags<RunState> {
    static constexpr std::string_view name = "RunState";
    static constexpr std::array<std::pair<RunState, std::string_view>, 3> tags{{
        {RunState::DONE, "done"},
        {RunState::INCOMPLETE, "incomplete"},
        {RunState::FAILED, "failed"},
    }};
};

struct ManifestChunk {
    int index = 0;               // 1-based
    std::string text;            // the chunk's TTS-ready text
    std::string request_digest;  // of the chunk's first request (model, voice, text, style)
    ChunkState state = ChunkState::PENDING;
    std::string file;         // "chunk_NN.wav"; empty while pending or when no audio came back
    std::string file_sha256;  // of the file's bytes; empty without a file
    double duration_sec = 0.0;
    int attempts = 0;
    double quality_score = 0.0;
    std::vector<std::string> reasons;  // why the kept take fails; empty for a done chunk
    // What the run's order-dependent state (voice reference, prompt memory, length prior) took
    // from the chunk, so a later run can take the chunk without asking the model. Owned by the
    // run ledger; null while pending.
    Json carry = nullptr;

    bool operator==(const ManifestChunk&) const = default;
};

struct RunManifest {
    static constexpr int kVersion = 1;

    std::string run_id;
    std::string created_at;  // UTC, "2026-12-13T17:45:00Z"
    std::string updated_at;
    // What the run's chunks depend on (text digest, model, voice, style settings, chunking
    // policy, ...): a resume with other settings is refused unless unchanged chunks are reused.
    Json settings = Json::object();
    // The command that made the run, without its text (kept in `source_file`).
    Json command = Json::object();
    std::string source_file;  // the run's text, in the run folder
    std::vector<ManifestChunk> chunks;
    bool assembled = false;  // the final file holds the current chunks
    std::string final_file;  // its path
    // Redo edits of single chunks: objects "chunk", "text" (the chunk text they apply to), "say"
    // (pairs term, spoken), "style" (text or null). Carried into every later resume.
    Json chunk_edits = Json::array();
    // One object per redo, oldest first.
    Json redo_history = Json::array();
    // The run's chapters, in order: objects "title", "offset" (code points into the run's text)
    // and "chunk" (the 1-based chunk the chapter starts at). Written only when there are any.
    Json chapters = Json::array();
    // What the run's requests used and cost so far, every session of it (the usage ledger's
    // document); null for a run made before runs were counted, and then not written.
    Json usage = nullptr;

    RunState state() const;
    int chunks_done() const;
    int chunks_total() const { return static_cast<int>(chunks.size()); }
    double duration_sec() const;  // of the done chunks

    // The document; "state", "chunks_done" and "chunks_total" are written for readers too.
    Json to_json() const;
    // Throws InvalidArgumentError "Malformed run manifest: <what>" for a document that is not a
    // manifest of this version (missing or mistyped fields, chunk indexes out of order).
    static RunManifest from_json(const Json& document);
};

}  // namespace quillsong
