#pragma once

// The rules that decide whether a synthesised chunk must be tried again, and how the next attempt
// is changed.
//
//   RetryPolicy policy;                                   // 3 attempts, 4 for important roles
//   std::vector<RetryReason> why = policy.should_retry(result);   // empty: the result passes
//   RepairAction next = plan_repair(2, why, &memory);     // text to append, prosody overrides
//
// Six quality rules over a ChunkResult, in order: too short (< 0.5 s), too silent (silence ratio
// > 0.4), clipping, low energy (RMS < 200), no speech (speech presence < 0.3), noisy (zero-crossing
// rate > 0.35). Each names a retry reason whose repair text and prosody overrides shape the next
// prompt. Everything here is stateless except the PromptMemory the caller passes in.

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillsong/application/services/prompt_memory.h"
#include "quillsong/application/services/scene_classifier.h"
#include "quillsong/domain/value_objects/enum_text.h"

namespace quillsong {

struct ChunkResult;

// The six quality rules' reasons, then those the repair loop finds itself: a take whose spoken
// length does not fit its text (SpokenLengthCheck), an answer that held no audio at all, and the
// three of the listening check (the transcript of the take leaves out, repeats or misreads part
// of the text).
enum class RetryReason {
    TOO_SHORT,
    TOO_SILENT,
    CLIPPING,
    LOW_ENERGY,
    NO_SPEECH,
    NOISY,
    LENGTH_MISMATCH,
    NO_AUDIO,
    WORDS_MISSING,
    WORDS_REPEATED,
    WORDS_MISREAD,
};

template <>
struct EnumTags<RetryReason> {
    static constexpr std::string_view name = "RetryReason";
    static constexpr std::array<std::pair<RetryReason, std::string_view>, 11> tags = {{
        {RetryReason::TOO_SHORT, "too_short"},
        {RetryReason::TOO_SILENT, "too_silent"},
        {RetryReason::CLIPPING, "clipping"},
        {RetryReason::LOW_ENERGY, "low_energy"},
        {RetryReason::NO_SPEECH, "no_speech"},
        {RetryReason::NOISY, "noisy"},
        {RetryReason::LENGTH_MISMATCH, "length_mismatch"},
        {RetryReason::NO_AUDIO, "no_audio"},
        {RetryReason::WORDS_MISSING, "words_missing"},
        {RetryReason::WORDS_REPEATED, "words_repeated"},
        {RetryReason::WORDS_MISREAD, "words_misread"},
    }};
};

// Ordered key/value prosody overrides ("energy" = "high", ...); a key keeps its first position.
using ProsodyOverrides = std::vector<std::pair<std::string, std::string>>;

// How bad a failure is, for choosing among takes that all failed: the worst reason of a take
// counts. No audio (10) > no speech (9) > too short (8) > too silent (7) > words missing (6) >
// words repeated (5) > words misread (4) > noisy (3) > length mismatch (2) > clipping and low
// energy (1). A take that was heard to leave words out is worse than one with noise in it, but
// better than one that is hardly speech at all.
int failure_severity(RetryReason reason);

// The repair text of a reason; every text begins with one space (NO_AUDIO has none). The
// listening reasons' general texts; the repair loop uses the span-naming ones of the listening
// check instead.
std::string_view repair_text(RetryReason reason);
// " Speak clearly and naturally.", used when no other text is chosen.
inline constexpr std::string_view kFallbackRepairText = " Speak clearly and naturally.";
// The prosody overrides of a reason (none for TOO_SHORT and NOISY).
ProsodyOverrides repair_prosody(RetryReason reason);

// One quality rule: the reason it names and the predicate that fires it.
struct RetryRule {
    RetryReason reason;
    std::function<bool(const ChunkResult&)> check;
};

// The six default rules in their fixed order.
const std::vector<RetryRule>& default_retry_rules();

struct RetryPolicy {
    int max_attempts = 3;
    int important_max_attempts = 4;
    std::vector<RetryRule> rules = default_retry_rules();

    // All attempts of a chunk, the first included: important_max_attempts for intro, emphasis and
    // outro, else max_attempts.
    int effective_max_attempts(ChunkRole role = ChunkRole::NORMAL) const;

    // The reasons of the rules that fire, in rule order; empty when the result passes.
    std::vector<RetryReason> should_retry(const ChunkResult& result) const;
};

// One planned repair (mutable record, kept by the repair loop for its audit trail).
struct RepairAction {
    int attempt = 0;
    std::string prompt_suffix;
    ProsodyOverrides prosody_overrides;
    std::vector<RetryReason> reasons;
};

// Plans the repair for `attempt` (2 for the first retry) after a failed attempt with `reasons`.
// Attempt 1 or lower: nothing to change. Otherwise the suffix is made of each reason's repair text
// not yet tried in `memory` (or the fallback text when none is left), from attempt 3 on followed
// by the first successful adjustment of `memory` not already chosen (after one space); duplicates
// are dropped. From attempt 3 on, the reasons' prosody overrides are merged too (a later reason's
// value replaces an earlier one's, keeping the first position). `memory` may be null.
RepairAction plan_repair(int attempt, const std::vector<RetryReason>& reasons,
                         const PromptMemory* memory = nullptr);

// The prompt of a retry: `base`, the repair's suffix, and, when there are overrides, one space and
// the overrides written as "[key=value]" joined by single spaces, in order.
std::string apply_prompt_repair(const std::string& base, const RepairAction& repair);

}  // namespace quillsong
