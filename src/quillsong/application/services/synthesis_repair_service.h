#pragma once

// SynthesisRepairService: synthesises one chunk and does not give up on the first bad take.
//
// Every attempt is synthesised (one provider call), evaluated (measured by the analyser, checked
// by the retry rules, and - when a consistency service and a reference voice exist - compared
// with the run's voice) and decided: accept; retry with a repair text (and from the third attempt
// prosody overrides) appended to the prompt; retry once with a voice correction appended; or stop
// when the attempts are used up. The result returned is the best-scoring attempt of all made.
//
//   SynthesisRepairService repair(analyzer, RetryPolicy{}, consistency);
//   RepairOutcome outcome = repair.synthesize_chunk_with_repair(
//       provider, prompt, 3, {.cancelled = probe, .role = role, .memory = &memory,
//                             .global_state = &state, .chunk_context = context});
//
// Errors of the provider propagate at once; the cancellation probe is tested before every attempt
// ("TTS synthesis cancelled by user"). After a cancellation nothing is recorded in the memory.
// Bad audio never raises: at worst the attempts run out and the best attempt comes back with
// `accepted` false.
//
// Threads: runs on the synthesis worker thread; the memory and the voice state it is given are
// touched only there. Logs through "quillsong.synthesis_repair".

#include <optional>
#include <string>
#include <vector>

#include "quillsong/application/services/audio_quality_analyzer.h"
#include "quillsong/application/services/chunk_context.h"
#include "quillsong/application/services/prompt_memory.h"
#include "quillsong/application/services/retry_policy.h"
#include "quillsong/application/services/scene_classifier.h"
#include "quillsong/application/services/tts_provider.h"
#include "quillsong/application/services/voice_consistency_service.h"
#include "quillsong/common/cancel.h"
#include "quillsong/domain/entities/chunk_result.h"

namespace quillsong {

// What the loop returns for one chunk.
struct RepairOutcome {
    int chunk_index = 0;
    bool accepted = false;  // is_acceptable of the analyser for `result`
    int attempt_used = 1;   // quality repairs planned + 1 (a voice-correction retry is not counted)
    ChunkResult result;     // the attempt with the highest quality score (later wins a tie)
    std::vector<RepairAction> repair_actions;  // the quality repairs planned, in order
    std::vector<std::string> quality_reasons;  // diagnose of `result`; empty when it passes
    bool consistency_adjusted = false;         // whether a voice-correction retry was made
};

// The optional, named arguments of one chunk's loop. Pointers are borrowed for the call.
struct ChunkRepairOptions {
    // The run's reference voice taken from chunk 1; absent while chunk 1 is being made.
    std::optional<VoiceFingerprint> base_fingerprint;
    CancelProbe cancelled;
    ChunkRole role = ChunkRole::NORMAL;
    PromptMemory* memory = nullptr;             // gets one entry per finished chunk
    GlobalVoiceState* global_state = nullptr;   // updated when the chunk ends on an accept
    std::optional<ChunkContext> chunk_context;  // its hint is appended to the prompt
};

class SynthesisRepairService {
  public:
    explicit SynthesisRepairService(
        AudioQualityAnalyzer analyzer, std::optional<RetryPolicy> retry_policy = std::nullopt,
        std::optional<VoiceConsistencyService> consistency_service = std::nullopt);

    // Runs the attempt loop for one chunk (see above). `prompt` is the chunk's finished prompt;
    // the first attempt sends it with the context hint appended after one space.
    RepairOutcome synthesize_chunk_with_repair(TTSProviderProtocol& provider,
                                               const std::string& prompt, int chunk_index,
                                               const ChunkRepairOptions& options = {}) const;

    const AudioQualityAnalyzer& analyzer() const { return analyzer_; }
    const RetryPolicy& policy() const { return policy_; }

  private:
    enum class Verdict { ACCEPT, RETRY_QUALITY, RETRY_CONSISTENCY, EXHAUST };
    static const char* verdict_text(Verdict verdict);

    struct EvalResult {
        Verdict verdict;
        ChunkResult result;
        std::vector<RetryReason> triggered;
        std::vector<std::string> diagnostics;
        std::optional<std::string> consistency_hint;
        std::optional<VoiceFingerprint> fingerprint;  // when the voice was compared
    };

    EvalResult _evaluate(std::string audio, int chunk_index, int attempt, int limit,
                         const std::optional<VoiceFingerprint>& reference,
                         bool voice_corrected) const;
    // Keeps the better of the kept result and this attempt's (higher quality score; on equal
    // scores the later attempt).
    static void _pick_best(std::optional<ChunkResult>& kept, const ChunkResult& current);
    void _decide_next_action(const EvalResult& evaluation, int chunk_index, int attempt,
                             int limit) const;
    static std::string _apply_prompt_repair(const std::string& base, const RepairAction& repair);

    AudioQualityAnalyzer analyzer_;
    RetryPolicy policy_;
    std::optional<VoiceConsistencyService> consistency_;
};

}  // namespace quillsong
