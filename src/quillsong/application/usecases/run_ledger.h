#pragma once

// RunLedger: keeps the manifest of one narration run ("run.json" in the run folder, see
// run_manifest.h) and decides which chunks the run can take as they are instead of asking the
// model again. It is what makes a run resumable after a crash, lets an edited text pay only for
// the chunks whose request changed, and redoes a single chunk.
//
// The request digest of a chunk covers everything that decides what the model is asked and what
// the chunk file holds: the speech model, the voice, the exact first request (text part, and
// style for verbatim models: the chunk's direction, its continuity hint, any redo edit), the
// audio format and the target loudness. Any change there makes a chunk new.
//
// Where a chunk comes from:
// - a resume (same run id): the run folder's chunk file, when the manifest calls the chunk done,
//   its request digest is unchanged and the file still has the recorded SHA-256;
// - with `reuse_unchanged`: the chunk store, by request digest (the chunk may have sat anywhere
//   in any earlier run);
// - otherwise the model, through the repair loop (ChunkSynthesisLoop).
// A redo's chunk always comes from the model.
//
// Crash safety: the manifest is written whole (durably, see run_manifest_file.h) when the ledger
// is opened - every chunk not taken from the run folder is `pending` before any file is
// replaced - and each chunk's record is appended to its journal once the chunk's file is on disk
// and synced; the journal is folded into run.json now and then, when the final is assembled and
// when the ledger is closed. So a run killed at any moment leaves
// a manifest whose `done` chunks all have complete files with the recorded digests.
// A redo is the exception: it leaves the manifest as it is until the redone chunk's new take has
// passed and replaced the chunk's file, so a redo that fails, is refused by the model or is
// stopped leaves the finished run exactly as it was (the final stays "assembled" throughout).
//
//   RunLedger ledger(setup, chunks, speeches, tts_ready, composer);   // may refuse a resume
//   ChunkSynthesisLoop(..., {.hooks = ledger.hooks(), ...}).run(chunks, ledger.speeches(), ...);
//   ... export the final ...
//   ledger.record_assembled(final_path);
//   tracer.record_processing(Json{{"run_manifest", ledger.trace_section()}});
//
// Threads: the hooks may be called from any thread, also concurrently for different chunks
// (chunks finishing out of order are recorded as they finish); one mutex orders the manifest
// writes. The other members are for the run's own thread.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillsong/application/dto/synthesize_text_command.h"
#include "quillsong/application/services/speech_request_composer.h"
#include "quillsong/application/services/usage_ledger.h"
#include "quillsong/application/usecases/chunk_synthesis_loop.h"
#include "quillsong/common/json.h"
#include "quillsong/config/settings.h"
#include "quillsong/domain/entities/chunk.h"
#include "quillsong/domain/value_objects/run_manifest.h"
#include "quillsong/domain/value_objects/speech_request.h"
#include "quillsong/domain/value_objects/synthesis_options.h"
#include "quillsong/infrastructure/storage/chunk_store.h"
#include "quillsong/infrastructure/storage/run_manifest_file.h"

namespace quillsong {

// The file in the run folder that keeps the run's text, for resumes and redos.
inline constexpr const char* kRunSourceFileName = "source.txt";

// The chunk store of the settings' data folder ("<data>/chunk_store", capped at
// CHUNK_STORE_MAX_MB).
std::shared_ptr<ChunkStore> run_chunk_store(const config::Settings& settings);

// The digest of a chunk's first request (see above), 64 lower-case hex digits.
std::string chunk_request_digest(const config::TTSConfig& cfg, const SpeechRequest& first_request,
                                 int target_rms);

// The run id a command runs under: a new one (the command's `run_id` when given), or the resumed
// run's after checking it names a run
// with a manifest under `audio_dir`. InvalidArgumentError "Not a run id: <text>" (so a path can
// never slip in); NotFoundError "No run <id> in <audio_dir>" and "Run <id> has no manifest (it
// was made before runs could be resumed)".
std::string run_id_for(const SynthesizeTextCommand& cmd, const std::filesystem::path& audio_dir);

// The command that made run `run_id`, with its text read back from the run folder, for a resume
// or a redo (`resume_run_id` set). Errors as run_id_for, and RuntimeError "The text of run <id>
// (<path>) is missing or was changed; the run cannot be resumed." and the manifest reader's.
SynthesizeTextCommand stored_run_command(const std::filesystem::path& audio_dir,
                                         const std::string& run_id);

// Everything a run needs to know to keep its manifest.
struct RunLedgerSetup {
    std::filesystem::path run_dir;
    std::string run_id;
    const SynthesizeTextCommand* command = nullptr;  // the run's command (its text too)
    config::TTSConfig cfg;                           // model and resolved voice
    std::string output_filename;                     // as the run resolved it
    const SynthesisOptions* options = nullptr;       // the resolved options
    config::AdaptiveChunkPolicy chunking;
    // The chunk store for `reuse_unchanged` and for keeping every chunk made; null: none.
    std::shared_ptr<ChunkStore> store;
    // The run's chapters with their first chunks, for the manifest ([{"title", "offset",
    // "chunk"}]); empty without chapters.
    Json chapters = Json::array();
    // The run's usage ledger, written into the manifest with every write; a resume or a redo
    // first adds what the manifest says the run cost before. Null: the manifest keeps none.
    UsageLedger* usage = nullptr;
};

class RunLedger {
  public:
    // Opens the run's manifest: a new one, or for a resume the run folder's, which must exist.
    // Writes the run's text and the manifest before returning. Refuses, before changing anything,
    // with InvalidArgumentError:
    // - a resume with other settings and without `reuse_unchanged`: "Run <id> was made with
    //   other settings (<keys>). Resume it with the same settings, add --reuse-unchanged to take
    //   only the chunks whose requests did not change, or start a new run.";
    // - a redo of a run that is not finished: "Run <id> is incomplete (<d> of <n> chunks done);
    //   finish it first with: quillsong-cli narrate --resume <id>";
    // - a redo of a chunk the run does not have: "Run <id> has <n> chunks; there is no chunk N.";
    // - a redo --say term the chunk's text does not hold: "\"<term>\" does not occur in chunk N.".
    RunLedger(RunLedgerSetup setup, const std::vector<Chunk>& chunks,
              std::vector<ChunkSpeech> speeches, const std::string& tts_ready,
              const SpeechRequestComposer& composer);
    // Folds the manifest's journal into run.json, however the run ended (done, stopped,
    // failed), so a finished run folder holds one whole manifest. A failure to write is left
    // for the next open: the journal is still there and is replayed.
    ~RunLedger();
    RunLedger(const RunLedger&) = delete;
    RunLedger& operator=(const RunLedger&) = delete;

    // The chunks' request material with the run's redo edits applied: what the loop must send.
    const std::vector<ChunkSpeech>& speeches() const { return speeches_; }

    // The loop's hooks; they refer to this ledger, which must outlive the loop.
    ChunkLoopHooks hooks();

    // The final file was written from the current chunks.
    void record_assembled(const std::filesystem::path& final_path);

    // For the trace: "manifest" (its path), "resumed", "reuse_unchanged", "reused_chunks"
    // (objects "chunk" and "from": "run" or "store"), "synthesised_chunks", "redo_history".
    Json trace_section() const;

    // File name -> SHA-256 of every chunk file the manifest records, as taken when written.
    std::map<std::string, std::string> chunk_file_digests() const;

  private:
    std::optional<MadeChunk> reuse(int chunk);
    void made(int chunk, const MadeChunk& made);
    // Writes the manifest; `changed`: the one chunk changed since the last write (else any).
    void write_locked(std::optional<std::size_t> changed = std::nullopt);
    // Drops what the chunk's record carries for later runs once it is written: a book's run
    // keeps a few short fields per chunk in memory, not every take's log.
    void lighten_locked(std::size_t position);

    RunLedgerSetup setup_;
    std::vector<ChunkSpeech> speeches_;
    std::vector<std::string> digests_;
    bool resumed_ = false;
    bool reuse_unchanged_ = false;
    std::optional<ChunkRedo> redo_;
    Json redo_previous_ = nullptr;     // the redone chunk's record before the redo
    std::set<int> reusable_in_place_;  // chunks whose run-folder file is taken as it is

    mutable std::mutex mutex_;
    RunManifest manifest_;
    RunManifestWriter writer_;  // rewrites only what changed since the last write
    Json reused_ = Json::array();
    std::vector<int> synthesised_;
};

}  // namespace quillsong
