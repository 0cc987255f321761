#pragma once

// ChunkSynthesisLoop: the part of a narration run that speaks its chunks, in order. For every
// chunk it builds the continuity context from the chunk before, runs the repair loop, checks the
// spoken length, normalises the kept take to the target loudness, writes it as "chunk_NN.wav" in
// the run folder and records one repair-log entry.
//
// A chunk without a passing take is rejected, not accepted: its best take still goes into the
// run (nothing paid for is lost) but it is listed in `rejected`; with `stop_on_rejected` the loop
// ends at the first one. Chunks whose answers held no audio at all have no file.
//
// Hooks (optional) let a run keep a record of every chunk and take chunks it already has: `reuse`
// is asked before each chunk and may hand back the chunk as made before (its file already in
// place); the loop then feeds the run's order-dependent state (reference voice, voice state,
// prompt memory, length prior) exactly as making it did, so the chunks after it are asked for
// exactly as in a run that made it. `made` is told about each chunk made, once its file is on
// disk and synced.
//
// With a concurrency above 1 the first requests of up to twice that many chunks ahead are out
// at once, and `reuse` is asked for those chunks as they come into that window (still in chunk
// order); the chunks are decided, written and reported to `made` in chunk order, so the files,
// the repair log and the manifest are those of a run that sends one request after another.
//
// Memory: a chunk's audio goes to its file and is not kept. The first run fixes glibc's mmap and
// trim thresholds at 4 MiB for the process, and free pages are handed back every 8 chunks, so the
// per-chunk buffers do not fragment the heaps (see the implementation); a run's resident memory
// then stays about flat whatever the book's length.
//
// Errors of the provider (model not served, refused request, quota) and CancelledError ("TTS
// synthesis cancelled by user", asked before every chunk) propagate; a stop aborts every request
// in flight; chunk files written so far stay. Runs on the run's thread; the hooks are called on
// it; the provider is called from several threads at once when the concurrency is above 1.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quillsong/application/services/chunk_context.h"
#include "quillsong/application/services/prompt_memory.h"
#include "quillsong/application/services/scene_classifier.h"
#include "quillsong/application/services/speech_request_composer.h"
#include "quillsong/application/services/synthesis_repair_service.h"
#include "quillsong/application/services/tts_provider.h"
#include "quillsong/application/services/voice_consistency_service.h"
#include "quillsong/common/cancel.h"
#include "quillsong/common/json.h"
#include "quillsong/domain/entities/chunk.h"
#include "quillsong/infrastructure/audio/wav_writer.h"

namespace quillsong {

struct RejectedChunk {
    int chunk = 0;                     // 1-based
    std::vector<std::string> reasons;  // readable, as the repair loop gives them
};

struct ChunkLoopResult {
    // The file of every chunk with audio, in order. Their audio is not kept: a run's memory does
    // not grow with its length.
    std::vector<std::filesystem::path> chunk_files;
    // One entry per chunk made; empty when the settings hand each entry to `log` instead.
    Json repair_log = Json::array();
    std::vector<RejectedChunk> rejected;
    std::vector<int> clipped_chunks;  // kept takes that clipped as the model sent them
    bool stopped_on_rejected = false;
    // First takes sent ahead whose answers no chunk took (0 when every request sent was used).
    int first_takes_unused = 0;
    // Requests this loop made of the provider: speech takes and listening transcriptions.
    int speech_requests = 0;
    int transcription_requests = 0;
};

// What one chunk left in the run: its audio, its outcome and what the run's order-dependent state
// took from it - enough to take the chunk again without asking the model.
struct MadeChunk {
    std::string pcm;  // the normalised PCM its file holds; empty when no answer held audio
    bool accepted = false;
    int attempts = 1;
    double quality_score = 0.0;        // rounded to 4 decimals
    double duration_sec = 0.0;         // the kept take's, unrounded
    std::vector<std::string> reasons;  // why it was rejected; empty when accepted
    bool clipped = false;
    std::optional<VoiceFingerprint> voice_update;  // what the voice state took in
    std::optional<PromptMemoryEntry> memory;       // what the prompt memory recorded
    Json log_entry = Json::object();               // its repair-log entry
};

struct ChunkLoopHooks {
    // Asked before chunk i (1-based): the chunk as made before, with its file already in place
    // as chunk_file_name(i), to be taken instead of synthesised; nullopt to synthesise it.
    std::function<std::optional<MadeChunk>(int chunk)> reuse;
    // Told after chunk i was synthesised, once its file (when it has audio) is written and synced.
    std::function<void(int chunk, const MadeChunk& made)> made;
};

struct ChunkLoopSettings {
    std::filesystem::path run_dir;
    int target_rms = 1600;
    bool stop_on_rejected = false;
    std::string language = "km";  // the length check's prior: "km", "en" or "mixed"
    // Speech requests in flight at once. Above 1 the first request of the chunks ahead is sent
    // early (FirstTakePrefetcher) while every decision is still made in chunk order; 1 sends one
    // request after another.
    int concurrency = 1;
    // The chunk a redo makes again (1-based; 0: none). Its take is written beside the chunk's
    // file (redo_take_file_name) and moved over it only when it passes its checks; a take that
    // does not pass is removed and the loop ends with RuntimeError "The new take of chunk N did
    // not pass its checks (<reasons>); chunk N, the final and the run are kept as they were.",
    // before `made` hears of it, so the chunk's file stays as it was.
    int redo_chunk = 0;
    ChunkLoopHooks hooks;
    // Given each chunk's repair-log entry, in chunk order, as the chunk is decided (a long run
    // keeps its log on disk as it goes); absent: the entries are kept in `repair_log`.
    std::function<void(const Json& entry)> log;
    // How each take is listened to; absent: not at all. With requests in flight ahead of the
    // loop, a first take is transcribed on the thread that got it, so the transcriptions share
    // the run's requests in flight.
    std::optional<ListeningSettings> listening;
};

// "chunk_" + the number with at least two digits + ".take.wav": where a redo's new take waits
// until it has passed its checks.
std::string redo_take_file_name(int chunk_number);

// How each chunk sits in the run: its role, place in the flow, scene, and the continuity context
// its first request carries. The context of a chunk is built from the chunk before it.
struct ChunkPlace {
    ChunkRole role = ChunkRole::NORMAL;
    std::string flow;  // "start", "middle" or "end"
    SceneMode scene_mode = SceneMode::GENERAL;
    double scene_confidence = 0.0;
    ChunkContext context;
};

std::vector<ChunkPlace> place_chunks(const std::vector<Chunk>& chunks,
                                     const std::string& tts_ready);

class ChunkSynthesisLoop {
  public:
    // All references are borrowed for the loop's lifetime.
    ChunkSynthesisLoop(TTSProviderProtocol& provider, const SpeechRequestComposer& composer,
                       const SynthesisRepairService& repair, const WavAssembler& assembler,
                       ChunkLoopSettings settings);

    // `speeches[i]` is the request material of `chunks[i]`; `tts_ready` the whole text the chunks
    // come from (for their scenes). `progress(i, n)` is called before chunk i.
    ChunkLoopResult run(const std::vector<Chunk>& chunks, const std::vector<ChunkSpeech>& speeches,
                        const std::string& tts_ready, const CancelProbe& cancelled,
                        const std::function<void(int, int)>& progress) const;

  private:
    TTSProviderProtocol& provider_;
    const SpeechRequestComposer& composer_;
    const SynthesisRepairService& repair_;
    const WavAssembler& assembler_;
    ChunkLoopSettings settings_;
};

}  // namespace quillsong
