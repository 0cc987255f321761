#pragma once

// SynthesisRepairService: synthesises one chunk and does not give up on the first bad take.
//
// Every attempt is synthesised (one provider call, the request put together by the composer from
// the chunk and this attempt's adjustments), evaluated (measured by the analyser, checked by the
// retry rules and the spoken-length check, and - when a consistency service and a reference voice
// exist - compared with the run's voice) and decided: accept; retry with a repair (its texts and,
// from the third attempt, prosody overrides become adjustments); retry once with a voice
// correction; or stop when the attempts are used up.
//
// The take kept: a take that passes every check always beats one that fails; among passing takes
// the higher quality score wins (the later on a tie); among failing takes the least severe worst
// failure wins (failure_severity), then the score. When no take passes, the chunk comes back with
// `accepted` false: it is rejected, and the caller says so instead of calling the audio good.
//
//   SynthesisRepairService repair(analyzer, RetryPolicy{}, consistency);
//   RepairOutcome outcome = repair.synthesize_chunk_with_repair(
//       provider, composer, chunk_speech, 3,
//       {.cancelled = probe, .role = role, .memory = &memory, .global_state = &state,
//        .chunk_context = context, .length_check = &check});
//
// Errors the provider throws (the model is not served, the request is refused, quota) propagate at
// once; answers without audio are failed attempts (NO_AUDIO). The cancellation probe is tested
// before every attempt ("TTS synthesis cancelled by user"). After a cancellation nothing is
// recorded in the memory. Bad audio never raises.
//
// Threads: runs on the synthesis worker thread; the memory and the voice state it is given are
// touched only there. Logs through "quillsong.synthesis_repair".

#include <optional>
#include <string>
#include <vector>

#include "quillsong/application/services/audio_quality_analyzer.h"
#include "quillsong/application/services/chunk_context.h"
#include "quillsong/application/services/listening_check.h"
#include "quillsong/application/services/prompt_memory.h"
#include "quillsong/application/services/retry_policy.h"
#include "quillsong/application/services/scene_classifier.h"
#include "quillsong/application/services/speech_request_composer.h"
#include "quillsong/application/services/spoken_length_check.h"
#include "quillsong/application/services/tts_provider.h"
#include "quillsong/application/services/voice_consistency_service.h"
#include "quillsong/common/cancel.h"
#include "quillsong/domain/entities/chunk_result.h"

namespace quillsong {

// How a run listens to its takes: the mode (LISTEN), the limits (LISTEN_MAX_ERROR and the
// figures of ListenThresholds) and the run's language ("km", "en", "mixed") for the prompt.
struct ListeningSettings {
    ListenMode mode = ListenMode::REPAIR;
    ListenThresholds thresholds;
    std::string language = "km";
};

// What the chunk's kept take came to by listening: "verified" (heard, the words are the text),
// "differs" (heard, and the words are not the text: rejected with LISTEN=repair, flagged with
// LISTEN=flag), "unheard" (the transcription gave no transcript), "skipped" (not transcribed: it
// failed a signal check), "off" (LISTEN=off) or "unavailable" (the provider cannot listen).
inline constexpr const char* kHeardVerified = "verified";
inline constexpr const char* kHeardDiffers = "differs";
inline constexpr const char* kHeardUnheard = "unheard";
inline constexpr const char* kHeardSkipped = "skipped";
inline constexpr const char* kHeardOff = "off";
inline constexpr const char* kHeardUnavailable = "unavailable";

// What the loop returns for one chunk.
struct RepairOutcome {
    int chunk_index = 0;
    bool accepted = false;  // the kept take passed every check; false: the chunk is rejected
    int attempt_used = 1;   // takes made: quality repairs, voice-correction retries and the first
    ChunkResult result;     // the kept take (see above); empty audio when no answer held any
    std::vector<RepairAction> repair_actions;  // the quality repairs planned, in order
    // Why the kept take fails, readable ("too_short: ...", "length_mismatch: ...", "no_audio:
    // ..."); empty when it passes. The analyser's low-score note is informational only.
    std::vector<std::string> quality_reasons;
    std::vector<RetryReason> failed_checks;  // the kept take's failed checks, in rule order
    bool consistency_adjusted = false;       // whether a voice-correction retry was made
    std::optional<LengthVerdict> length;     // the kept take's spoken-length verdict
    std::string finish_reason;               // the kept take's finishReason
    SpeechRequest request;                   // the request that produced the kept take
    // The fingerprint the run's voice state took in when the chunk ended on an accept (it may be
    // another take's than the kept one); absent otherwise. A run that takes the chunk again later
    // without the model feeds the same value to its voice state.
    std::optional<VoiceFingerprint> voice_update;
    std::string heard_state = kHeardOff;     // what listening made of the kept take (see above)
    std::optional<ListenVerdict> listening;  // the kept take's comparison, when it was heard
    // Every take in the order made: {"attempt", "verdict", "reasons", "quality_score",
    // "duration_sec", "heard" (the state above), "listening" (the comparison, when heard),
    // "consistency_hint" (when a voice correction followed)}.
    Json attempt_log = Json::array();
};

// The optional, named arguments of one chunk's loop. Pointers are borrowed for the call.
struct ChunkRepairOptions {
    // The run's reference voice taken from chunk 1; absent while chunk 1 is being made.
    std::optional<VoiceFingerprint> base_fingerprint;
    CancelProbe cancelled;
    ChunkRole role = ChunkRole::NORMAL;
    PromptMemory* memory = nullptr;                   // gets one entry per finished chunk
    GlobalVoiceState* global_state = nullptr;         // updated when the chunk ends on an accept
    std::optional<ChunkContext> chunk_context;        // its hint is the first adjustment
    const SpokenLengthCheck* length_check = nullptr;  // judges each take's duration
    const ListeningSettings* listening = nullptr;     // absent: takes are not listened to
};

class SynthesisRepairService {
  public:
    explicit SynthesisRepairService(
        AudioQualityAnalyzer analyzer, std::optional<RetryPolicy> retry_policy = std::nullopt,
        std::optional<VoiceConsistencyService> consistency_service = std::nullopt);

    // Runs the attempt loop for one chunk (see above). The first attempt's only adjustment is the
    // context hint.
    RepairOutcome synthesize_chunk_with_repair(TTSProviderProtocol& provider,
                                               const SpeechRequestComposer& composer,
                                               const ChunkSpeech& chunk, int chunk_index,
                                               const ChunkRepairOptions& options = {}) const;

    // The request of a chunk's first attempt: its text with the context hint as the only
    // adjustment. It depends on nothing the chunks before it leave behind, so a run may send it
    // ahead of the loop.
    static SpeechRequest first_request(const SpeechRequestComposer& composer,
                                       const ChunkSpeech& chunk,
                                       const std::optional<ChunkContext>& chunk_context);

    // Transcribes a take that came in ahead of the loop, on the thread that got it, when the
    // loop would: it has audio, ended normally and passes the signal checks, and listening is
    // on. Fills `take.heard`; nothing else changes.
    void listen_ahead(TTSProviderProtocol& provider, SpeechTake& take,
                      const ListeningSettings& listening, const CancelProbe& cancelled) const;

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
        std::optional<LengthVerdict> length;
        std::string finish_reason;
        SpeechRequest request;
        std::string heard_state = kHeardOff;
        std::optional<ListenVerdict> listening;
    };

    EvalResult _evaluate(TTSProviderProtocol& provider, SpeechTake take, const ChunkSpeech& chunk,
                         int chunk_index, int attempt, int limit,
                         const std::optional<VoiceFingerprint>& reference, bool voice_corrected,
                         const ChunkRepairOptions& options) const;
    // Whether a take with audio passes the signal checks (rules, length band, finish reason).
    bool _signal_passes(const SpeechTake& take) const;
    // Keeps the better of the kept take and this attempt's (see the rule above).
    static void _pick_best(std::optional<EvalResult>& kept, const EvalResult& current);
    void _decide_next_action(const EvalResult& evaluation, int chunk_index, int attempt,
                             int limit) const;

    AudioQualityAnalyzer analyzer_;
    RetryPolicy policy_;
    std::optional<VoiceConsistencyService> consistency_;
};

}  // namespace quillsong
