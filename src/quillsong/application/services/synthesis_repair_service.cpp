/*
 * Gets one chunk spoken by asking a provider for a take, judging it and asking again with a
 * changed adjustment until a take is accepted or the attempts run out. In
 * synthesize_chunk_with_repair each request goes through the composer, _evaluate turns the take
 * into a verdict, _pick_best holds on to the best evaluation so far, and the verdict decides what
 * the next request says. Evaluation runs from signal and length checks to listening and then to
 * voice drift, so a take that fails early costs no transcription. State that outlives the chunk,
 * the run's voice and the repair memory, comes in through the options and is updated here.
 */
#include "quillsong/application/services/synthesis_repair_service.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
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
        // A text with an apostrophe and no double quote is wrapped in double quotes, as in
        // ["it's"]. One holding both kinds keeps single quotes and nothing is escaped, so the
        // result is for reading, not for parsing.
        const bool has_single = items[i].find('\'') != std::string::npos;
        const bool has_double = items[i].find('"') != std::string::npos;
        const char quote = has_single && !has_double ? '"' : '\'';
        out += quote + items[i] + quote;
    }
    return out + "]";
}

// "length_mismatch: spoken 3.10s, expected 12.40s (ratio 0.25 outside 0.60-1.60)".
std::string length_mismatch_text(const LengthVerdict& verdict, double seconds) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "length_mismatch: spoken %.2fs, expected %.2fs (ratio %.2f outside %.2f-%.2f)",
                  seconds, verdict.expected_sec, verdict.ratio, verdict.low, verdict.high);
    return text;
}

// "words_missing: 'Warm air lifts the water up and' (error rate 28.1%)".
std::string listening_failure_text(RetryReason reason, const HeardSpan& span, double error_rate) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f%%", error_rate * 100.0);
    std::string text(to_text(reason));
    text.append(": ");
    // A misreading shows both sides. Otherwise the written words are shown, or the heard ones when
    // nothing was written, so words that were only added still appear in the message.
    if (reason == RetryReason::WORDS_MISREAD && !span.written.empty()) {
        text.append("'").append(span.written).append("' heard as '").append(span.heard).append("'");
    } else {
        text.append("'").append(span.written.empty() ? span.heard : span.written).append("'");
    }
    text.append(" (error rate ").append(rate).append(")");
    return text;
}

}  // namespace

// Without a policy a default-built RetryPolicy is used. Without a consistency service the drift
// check is skipped and accepted takes do not update the run's voice.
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
    // Reached only by a value outside the enum, since each enumerator returns above.
    return "";
}

// Gives the request that attempt 1 of synthesize_chunk_with_repair composes: the same context hint
// and an empty adjustment. The two must stay alike if a take made from this request is to stand in
// for the first attempt's. Unlike the loop, it does not set the request's kind.
SpeechRequest SynthesisRepairService::first_request(
    const SpeechRequestComposer& composer, const ChunkSpeech& chunk,
    const std::optional<ChunkContext>& chunk_context) {
    const std::string context_hint =
        chunk_context ? composer.context_hint(*chunk_context) : std::string();
    return composer.compose(chunk, {context_hint, std::string()});
}

// An empty finish reason passes; only a non-empty one other than "STOP" counts as an early end, as
// in _evaluate. Length is not tested here, so a take that passes can still be turned down there.
bool SynthesisRepairService::_signal_passes(const SpeechTake& take) const {
    if (!take.has_audio() || (!take.finish_reason.empty() && take.finish_reason != "STOP")) {
        return false;
    }
    return policy_.should_retry(analyzer_.analyze(take.pcm)).empty();
}

// Stores the transcription in the take, and _evaluate then uses it instead of calling transcribe
// itself. Takes that fail the signal tests are left alone because _evaluate returns before
// listening to them. If transcribe gives no value, heard stays empty and _evaluate asks again.
void SynthesisRepairService::listen_ahead(TTSProviderProtocol& provider, SpeechTake& take,
                                          const ListeningSettings& listening,
                                          const CancelProbe& cancelled) const {
    if (listening.mode == ListenMode::OFF || take.heard || !_signal_passes(take)) {
        return;
    }
    take.heard = provider.transcribe(take.pcm, listening.language, cancelled);
}

// Makes up to `limit` attempts and returns the best take even when none passes; `accepted` is then
// false and failed_checks says why. Cancelling is different: it throws CancelledError and no
// outcome is returned, even if earlier attempts gave a take.
RepairOutcome SynthesisRepairService::synthesize_chunk_with_repair(
    TTSProviderProtocol& provider, const SpeechRequestComposer& composer, const ChunkSpeech& chunk,
    int chunk_index, const ChunkRepairOptions& options) const {
    const int limit = policy_.effective_max_attempts(options.role);
    const std::string context_hint =
        options.chunk_context ? composer.context_hint(*options.chunk_context) : std::string();

    // The reference stays fixed for the whole chunk.
    std::optional<VoiceFingerprint> reference;
    // Once the run has an accepted chunk, its own voice takes the place of the base fingerprint.
    // With neither, the reference stays empty and _evaluate skips the drift check.
    if (options.global_state != nullptr && options.global_state->accepted_count > 0) {
        reference = options.global_state->as_fingerprint();
    } else {
        reference = options.base_fingerprint;
    }

    // Each retry starts again from the context hint, so repairs never pile up across attempts.
    std::string adjustment;
    std::string last_adjustment;
    std::vector<RepairAction> repairs;
    std::optional<EvalResult> best;
    bool voice_corrected = false;
    std::optional<VoiceFingerprint> voice_update;
    UsageKind next_kind = UsageKind::FIRST_TAKE;  // what the next request is for, in the usage
    Json attempt_log = Json::array();
    int takes = 0;

    for (int attempt = 1; attempt <= limit; ++attempt) {
        if (is_cancelled(options.cancelled)) {
            throw CancelledError("TTS synthesis cancelled by user");
        }
        // Keeps the adjustment this take was asked with, so that after the loop the memory records
        // the text behind the final attempt.
        last_adjustment = adjustment;
        SpeechRequest request = composer.compose(chunk, {context_hint, adjustment});
        request.kind = next_kind;
        SpeechTake take = provider.synthesize(request, options.cancelled);
        ++takes;
        EvalResult evaluation = _evaluate(provider, std::move(take), chunk, chunk_index, attempt,
                                          limit, reference, voice_corrected, options);
        // Must come before _pick_best, which copies the whole evaluation: the kept take then
        // carries the request that made it. It is a copy because the evaluation is still read
        // below for the log, the fingerprint and the next repair.
        evaluation.request = std::move(request);
        _pick_best(best, evaluation);
        _decide_next_action(evaluation, chunk_index, attempt, limit);

        Json logged = Json::object();
        logged["attempt"] = attempt;
        logged["verdict"] = verdict_text(evaluation.verdict);
        logged["reasons"] = evaluation.diagnostics;
        // Rounds the score to four decimals and the duration to three: 0.87654 is logged as 0.8765
        // and 3.14159 s as 3.142.
        logged["quality_score"] = std::round(evaluation.result.quality_score() * 10000.0) / 10000.0;
        logged["duration_sec"] = std::round(evaluation.result.duration * 1000.0) / 1000.0;
        logged["heard"] = evaluation.heard_state;
        if (evaluation.listening) {
            logged["listening"] = evaluation.listening->to_json();
        }
        if (evaluation.consistency_hint) {
            logged["consistency_hint"] = *evaluation.consistency_hint;
        }
        attempt_log.push_back(std::move(logged));

        if (evaluation.verdict == Verdict::ACCEPT) {
            // Only a take with the ACCEPT verdict feeds the run's voice. _evaluate leaves the
            // fingerprint empty when there was no reference to compare with or the voice had
            // already been corrected, so it is extracted here in those cases.
            if (options.global_state != nullptr && consistency_) {
                voice_update =
                    evaluation.fingerprint
                        ? *evaluation.fingerprint
                        : consistency_->extract_fingerprint(evaluation.result.audio_bytes());
                options.global_state->update(*voice_update, evaluation.result.duration);
            }
            break;
        }
        if (evaluation.verdict == Verdict::EXHAUST) {
            break;
        }
        if (evaluation.verdict == Verdict::RETRY_QUALITY) {
            // Planned for the coming attempt, hence attempt + 1. The list of failed checks has at
            // least one entry here, because each path in _evaluate that returns a failed verdict
            // fills it; the front() calls below rely on that.
            RepairAction repair = plan_repair(attempt + 1, evaluation.triggered, options.memory);
            // A take heard to say other words is told which part it got wrong.
            if (evaluation.listening && !evaluation.listening->passed() &&
                evaluation.triggered.front() == evaluation.listening->failures.front()) {
                repair.prompt_suffix = evaluation.listening->repair_text();
            }
            adjustment = composer.repair_adjustment(repair);
            repairs.push_back(std::move(repair));
            next_kind = UsageKind::REPAIR;
        } else {
            // From now on _evaluate skips the drift check for this chunk, so a chunk gets at most
            // one retake for its voice. That retake is not added to `repairs`.
            voice_corrected = true;
            next_kind = UsageKind::CONSISTENCY_RETAKE;
            adjustment = evaluation.consistency_hint.value_or("");
        }
    }

    // Needs at least one finished attempt, so the policy's limit must be 1 or more; otherwise
    // `best` would be empty here.
    EvalResult& kept = *best;
    // Decided by the failed checks of the kept take, not by the last verdict. A take sent back
    // only for voice drift has none, so it still counts as accepted when its retake comes out with
    // a higher severity and _pick_best stays with the earlier one.
    const bool accepted = kept.triggered.empty();
    if (!accepted) {
        logger().warning("chunk %d has no passing take after %d attempts; rejected: %s",
                         chunk_index, static_cast<int>(repairs.size()) + 1,
                         list_text(kept.diagnostics).c_str());
    }

    if (options.memory != nullptr) {
        options.memory->record(chunk_index, static_cast<int>(repairs.size()) + 1,
                               utf8::trim(last_adjustment), accepted);
    }

    // attempt_used is the number of takes made, not the position of the kept one. The fields of
    // `kept` are moved out here, so nothing may read it afterwards.
    return RepairOutcome{
        .chunk_index = chunk_index,
        .accepted = accepted,
        .attempt_used = takes,
        .result = std::move(kept.result),
        .repair_actions = std::move(repairs),
        .quality_reasons = accepted ? std::vector<std::string>{} : std::move(kept.diagnostics),
        .failed_checks = std::move(kept.triggered),
        .consistency_adjusted = voice_corrected,
        .length = kept.length,
        .finish_reason = std::move(kept.finish_reason),
        .request = std::move(kept.request),
        .voice_update = voice_update,
        .heard_state = kept.heard_state,
        .listening = std::move(kept.listening),
        .attempt_log = std::move(attempt_log),
    };
}

SynthesisRepairService::EvalResult SynthesisRepairService::_evaluate(
    TTSProviderProtocol& provider, SpeechTake take, const ChunkSpeech& chunk, int chunk_index,
    int attempt, int limit, const std::optional<VoiceFingerprint>& reference, bool voice_corrected,
    const ChunkRepairOptions& options) const {
    const SpokenLengthCheck* length_check = options.length_check;
    const ListeningSettings* listening = options.listening;
    // The state reported for a take that fails before listening: off when listening is not wanted,
    // skipped when it is wanted but was never reached.
    const char* unheard_state =
        listening == nullptr || listening->mode == ListenMode::OFF ? kHeardOff : kHeardSkipped;
    // With a limit of 3, a failure on attempt 1 or 2 asks for a retry and one on attempt 3 ends
    // the loop.
    const Verdict failed = attempt < limit ? Verdict::RETRY_QUALITY : Verdict::EXHAUST;
    if (!take.has_audio()) {
        std::vector<std::string> diagnostics = {"no_audio: " + take.failure};
        logger().info("chunk %d attempt %d failed quality: %s", chunk_index, attempt,
                      list_text(diagnostics).c_str());
        // The values fill EvalResult by position, so the order matters in each return below. The
        // empty braces after the finish reason are the request, which the caller sets. Analyzing
        // an empty string still gives a result, so the outcome has one even if no attempt brings
        // audio.
        return {failed,
                analyzer_.analyze(std::string(), chunk_index),
                {RetryReason::NO_AUDIO},
                std::move(diagnostics),
                std::nullopt,
                std::nullopt,
                std::nullopt,
                std::move(take.finish_reason),
                {},
                unheard_state,
                std::nullopt};
    }

    // The audio moves into the result, so later steps read it through result.audio_bytes() and not
    // from the take.
    ChunkResult result = analyzer_.analyze(std::move(take.pcm), chunk_index);
    std::vector<RetryReason> triggered = policy_.should_retry(result);
    std::optional<LengthVerdict> length;
    if (length_check != nullptr) {
        length = length_check->judge(chunk.transcript, result.duration);
        if (length->mismatch) {
            triggered.push_back(RetryReason::LENGTH_MISMATCH);
        }
    }
    // An answer the model ended for another reason than finishing (OTHER, MAX_TOKENS, ...) is cut
    // short, whatever its length looks like.
    const bool stopped_early = !take.finish_reason.empty() && take.finish_reason != "STOP";
    // Adds the reason only if the length check has not done so already, which keeps
    // LENGTH_MISMATCH from being listed twice.
    if (stopped_early && (!length || !length->mismatch)) {
        triggered.push_back(RetryReason::LENGTH_MISMATCH);
    }

    if (!triggered.empty()) {
        std::vector<std::string> diagnostics = analyzer_.diagnose(result);
        if (length && length->mismatch) {
            diagnostics.push_back(length_mismatch_text(*length, result.duration));
        } else if (stopped_early) {
            diagnostics.push_back("length_mismatch: the answer stopped early (finishReason " +
                                  take.finish_reason + ")");
        }
        logger().info("chunk %d attempt %d failed quality: %s", chunk_index, attempt,
                      list_text(diagnostics).c_str());
        return {failed,
                std::move(result),
                std::move(triggered),
                std::move(diagnostics),
                std::nullopt,
                std::nullopt,
                length,
                std::move(take.finish_reason),
                {},
                unheard_state,
                std::nullopt};
    }

    // Listening: the take passed every signal check; what was heard must be the text.
    std::string heard_state = unheard_state;
    std::optional<ListenVerdict> listened;
    if (listening != nullptr && listening->mode != ListenMode::OFF) {
        std::optional<HeardTake> heard =
            take.heard
                ? std::move(take.heard)
                : provider.transcribe(result.audio_bytes(), listening->language, options.cancelled);
        // No value means listening was unavailable, and a value whose heard() is false means the
        // attempt to listen failed. Neither rejects the take: `listened` stays empty and
        // evaluation goes on, so trouble with listening does not use up attempts.
        if (!heard) {
            heard_state = kHeardUnavailable;
        } else if (!heard->heard()) {
            heard_state = kHeardUnheard;
            logger().warning("chunk %d attempt %d could not be heard: %s", chunk_index, attempt,
                             heard->failure.c_str());
        } else {
            listened = compare_heard(chunk.transcript, heard->transcript, listening->thresholds);
            heard_state = listened->passed() ? kHeardVerified : kHeardDiffers;
        }
    }
    if (listened && !listened->passed()) {
        std::vector<std::string> diagnostics;
        // failures and failing_spans are read with the same index, so each failure needs its span
        // at the same position.
        for (std::size_t k = 0; k < listened->failures.size(); ++k) {
            diagnostics.push_back(listening_failure_text(
                listened->failures[k], listened->failing_spans[k], listened->error_rate));
        }
        logger().info("chunk %d attempt %d heard other words: %s", chunk_index, attempt,
                      list_text(diagnostics).c_str());
        // In other modes a difference is only logged and reported through heard_state and
        // `listening`; the take goes on to the voice check and can be accepted.
        if (listening->mode == ListenMode::REPAIR) {
            // A copy, because the loop later compares the first triggered reason with the first
            // failure still held in `listening`.
            std::vector<RetryReason> failures = listened->failures;
            return {failed,
                    std::move(result),
                    std::move(failures),
                    std::move(diagnostics),
                    std::nullopt,
                    std::nullopt,
                    length,
                    std::move(take.finish_reason),
                    {},
                    heard_state,
                    std::move(listened)};
        }
    }

    std::optional<VoiceFingerprint> fingerprint;
    // Runs only while the chunk has had no voice correction. The fingerprint is returned with the
    // evaluation, so an accepted take does not need it extracted again.
    if (consistency_ && reference && !voice_corrected) {
        fingerprint = consistency_->extract_fingerprint(result.audio_bytes());
        const FingerprintDiff diff = consistency_->compare(*reference, *fingerprint);
        // The seconds of accepted speech behind the reference, given only when the reference is
        // the run's own voice. For the base fingerprint it stays empty.
        std::optional<double> reference_sec;
        if (options.global_state != nullptr && options.global_state->accepted_count > 0) {
            reference_sec = options.global_state->accepted_seconds;
        }
        std::optional<std::string> correction;
        if (voice_correction_warranted(consistency_->classify_drift(diff), result.duration,
                                       reference_sec)) {
            correction = consistency_->suggest_adjustment(diff);
        } else if (consistency_->classify_drift(diff).has_drift()) {
            logger().debug("chunk %d drift within the noise of its fingerprint; not corrected",
                           chunk_index);
        }
        if (correction) {
            logger().info("chunk %d consistency drift: %s", chunk_index, correction->c_str());
            // On the last attempt the drift is logged but the take falls through to ACCEPT: with
            // no attempt left, a voice that drifted is not a reason to reject speech that passed
            // the other checks.
            if (attempt < limit) {
                return {Verdict::RETRY_CONSISTENCY,
                        std::move(result),
                        {},
                        {},
                        std::move(correction),
                        fingerprint,
                        length,
                        std::move(take.finish_reason),
                        {},
                        heard_state,
                        std::move(listened)};
            }
        }
    }
    return {Verdict::ACCEPT,
            std::move(result),
            {},
            {},
            std::nullopt,
            fingerprint,
            length,
            std::move(take.finish_reason),
            {},
            heard_state,
            std::move(listened)};
}

void SynthesisRepairService::_pick_best(std::optional<EvalResult>& kept,
                                        const EvalResult& current) {
    if (!kept) {
        kept = current;
        return;
    }
    // A take is ranked by its most severe failed check, not by how many it failed; with none the
    // severity is 0.
    const auto worst = [](const EvalResult& e) {
        int severity = 0;
        for (const RetryReason reason : e.triggered) {
            severity = std::max(severity, failure_severity(reason));
        }
        return severity;
    };
    const int kept_severity = worst(*kept);
    const int current_severity = worst(current);
    // Lower severity first (0: passes every check), then the higher score; on equal scores the
    // later attempt.
    // Among takes that were heard to say other words, the one closer to the text.
    const bool both_heard = current_severity == kept_severity && current_severity > 0 &&
                            current.listening && kept->listening &&
                            current.listening->error_rate != kept->listening->error_rate;
    // Here the error rate outranks the quality score: a take at 12% replaces one at 28.1% even if
    // it scores lower. Equal rates do not enter this branch and are settled by the score below.
    if (both_heard) {
        if (current.listening->error_rate < kept->listening->error_rate) {
            kept = current;
        }
        return;
    }
    // Severity is compared before score, so a take with severity 1 and score 0.5 replaces one with
    // severity 2 and score 0.9.
    if (current_severity < kept_severity ||
        (current_severity == kept_severity &&
         current.result.quality_score() >= kept->result.quality_score())) {
        kept = current;
    }
}

// Only writes the debug log. The verdict comes from _evaluate, and the loop in
// synthesize_chunk_with_repair acts on it, so a new verdict needs handling there as well as here.
void SynthesisRepairService::_decide_next_action(const EvalResult& evaluation, int chunk_index,
                                                 int attempt, int limit) const {
    switch (evaluation.verdict) {
        case Verdict::ACCEPT:
            logger().debug("chunk %d accepted on attempt %d", chunk_index, attempt);
            break;
        case Verdict::EXHAUST:
            logger().debug("chunk %d used its %d attempts", chunk_index, limit);
            break;
        case Verdict::RETRY_QUALITY:
        case Verdict::RETRY_CONSISTENCY:
            logger().debug("chunk %d retrying (%s) on attempt %d", chunk_index,
                           verdict_text(evaluation.verdict), attempt);
            break;
    }
}

}  // namespace quillsong
