#include "quillsong/application/services/synthesis_repair_service.h"

#include <utility>

#include "quillsong/common/errors.h"
#include "quillsong/common/logging.h"
#include "quillsong/common/utf8.h"

namespace quillsong {
namespace {

const Logger& logger() {
    static const Logger instance("quillsong.synthesis_repair");
    return instance;
}

// A list of texts as the logs show lists: ['a', 'b'].
std::string list_text(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        const bool has_single = items[i].find('\'') != std::string::npos;
        const bool has_double = items[i].find('"') != std::string::npos;
        const char quote = has_single && !has_double ? '"' : '\'';
        out += quote + items[i] + quote;
    }
    return out + "]";
}

}  // namespace

SynthesisRepairService::SynthesisRepairService(
    AudioQualityAnalyzer analyzer, std::optional<RetryPolicy> retry_policy,
    std::optional<VoiceConsistencyService> consistency_service)
    : analyzer_(std::move(analyzer)),
      policy_(retry_policy ? std::move(*retry_policy) : RetryPolicy{}),
      consistency_(std::move(consistency_service)) {}

const char* SynthesisRepairService::verdict_text(Verdict verdict) {
    switch (verdict) {
        case Verdict::ACCEPT:
            return "accept";
        case Verdict::RETRY_QUALITY:
            return "retry_quality";
        case Verdict::RETRY_CONSISTENCY:
            return "retry_consistency";
        case Verdict::EXHAUST:
            return "exhaust";
    }
    return "";
}

RepairOutcome SynthesisRepairService::synthesize_chunk_with_repair(
    TTSProviderProtocol& provider, const std::string& prompt, int chunk_index,
    const ChunkRepairOptions& options) const {
    const int limit = policy_.effective_max_attempts(options.role);

    std::string effective_prompt = prompt;
    if (options.chunk_context) {
        const std::string hint = options.chunk_context->as_prompt_hint();
        if (!hint.empty()) {
            effective_prompt += " " + hint;
        }
    }

    // The reference stays fixed for the whole chunk.
    std::optional<VoiceFingerprint> reference;
    if (options.global_state != nullptr && options.global_state->accepted_count > 0) {
        reference = options.global_state->as_fingerprint();
    } else {
        reference = options.base_fingerprint;
    }

    std::string current_prompt = effective_prompt;
    std::string last_sent = effective_prompt;
    std::vector<RepairAction> repairs;
    std::optional<ChunkResult> best;
    bool voice_corrected = false;

    for (int attempt = 1; attempt <= limit; ++attempt) {
        if (is_cancelled(options.cancelled)) {
            throw CancelledError("TTS synthesis cancelled by user");
        }
        last_sent = current_prompt;
        std::string audio = provider.synthesize_pcm(current_prompt, options.cancelled);
        EvalResult evaluation =
            _evaluate(std::move(audio), chunk_index, attempt, limit, reference, voice_corrected);
        _pick_best(best, evaluation.result);
        _decide_next_action(evaluation, chunk_index, attempt, limit);

        if (evaluation.verdict == Verdict::ACCEPT) {
            if (options.global_state != nullptr && consistency_) {
                options.global_state->update(
                    evaluation.fingerprint
                        ? *evaluation.fingerprint
                        : consistency_->extract_fingerprint(evaluation.result.audio_bytes()));
            }
            break;
        }
        if (evaluation.verdict == Verdict::EXHAUST) {
            break;
        }
        if (evaluation.verdict == Verdict::RETRY_QUALITY) {
            RepairAction repair = plan_repair(attempt + 1, evaluation.triggered, options.memory);
            // Each repair starts again from the prompt with its context hint, so repair texts
            // never pile up across attempts.
            current_prompt = _apply_prompt_repair(effective_prompt, repair);
            repairs.push_back(std::move(repair));
        } else {
            voice_corrected = true;
            current_prompt = effective_prompt + " " + evaluation.consistency_hint.value_or("");
        }
    }

    const ChunkResult& kept = *best;
    const bool accepted = analyzer_.is_acceptable(kept);
    std::vector<std::string> reasons = analyzer_.diagnose(kept);

    if (options.memory != nullptr) {
        const std::string adjustment = utf8::trim(last_sent.substr(effective_prompt.size()));
        options.memory->record(chunk_index, static_cast<int>(repairs.size()) + 1, adjustment,
                               accepted);
    }

    return RepairOutcome{
        .chunk_index = chunk_index,
        .accepted = accepted,
        .attempt_used = static_cast<int>(repairs.size()) + 1,
        .result = kept,
        .repair_actions = std::move(repairs),
        .quality_reasons = std::move(reasons),
        .consistency_adjusted = voice_corrected,
    };
}

SynthesisRepairService::EvalResult SynthesisRepairService::_evaluate(
    std::string audio, int chunk_index, int attempt, int limit,
    const std::optional<VoiceFingerprint>& reference, bool voice_corrected) const {
    ChunkResult result = analyzer_.analyze(std::move(audio), chunk_index);
    std::vector<RetryReason> triggered = policy_.should_retry(result);

    if (!triggered.empty()) {
        std::vector<std::string> diagnostics = analyzer_.diagnose(result);
        logger().info("chunk %d attempt %d failed quality: %s", chunk_index, attempt,
                      list_text(diagnostics).c_str());
        const Verdict verdict = attempt < limit ? Verdict::RETRY_QUALITY : Verdict::EXHAUST;
        return {verdict,      std::move(result), std::move(triggered), std::move(diagnostics),
                std::nullopt, std::nullopt};
    }

    std::optional<VoiceFingerprint> fingerprint;
    if (consistency_ && reference && !voice_corrected) {
        fingerprint = consistency_->extract_fingerprint(result.audio_bytes());
        const FingerprintDiff diff = consistency_->compare(*reference, *fingerprint);
        std::optional<std::string> correction = consistency_->suggest_adjustment(diff);
        if (correction) {
            logger().info("chunk %d consistency drift: %s", chunk_index, correction->c_str());
            if (attempt < limit) {
                return {Verdict::RETRY_CONSISTENCY, std::move(result), {}, {},
                        std::move(correction),      fingerprint};
            }
        }
    }
    return {Verdict::ACCEPT, std::move(result), {}, {}, std::nullopt, fingerprint};
}

void SynthesisRepairService::_pick_best(std::optional<ChunkResult>& kept,
                                        const ChunkResult& current) {
    // On equal scores the later attempt wins.
    if (!kept || current.quality_score() >= kept->quality_score()) {
        kept = current;
    }
}

void SynthesisRepairService::_decide_next_action(const EvalResult& evaluation, int chunk_index,
                                                 int attempt, int limit) const {
    switch (evaluation.verdict) {
        case Verdict::ACCEPT:
            logger().debug("chunk %d accepted on attempt %d", chunk_index, attempt);
            break;
        case Verdict::EXHAUST:
            logger().warning("chunk %d exhausted %d attempts, accepting best result", chunk_index,
                             limit);
            break;
        case Verdict::RETRY_QUALITY:
        case Verdict::RETRY_CONSISTENCY:
            logger().debug("chunk %d retrying (%s) on attempt %d", chunk_index,
                           verdict_text(evaluation.verdict), attempt);
            break;
    }
}

std::string SynthesisRepairService::_apply_prompt_repair(const std::string& base,
                                                         const RepairAction& repair) {
    return apply_prompt_repair(base, repair);
}

}  // namespace quillsong
