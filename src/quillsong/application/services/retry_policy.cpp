/*
 * Judges a synthesised chunk and works out how the next prompt should differ.
 * RetryPolicy::should_retry runs its rules over a ChunkResult and hands back reasons; plan_repair
 * turns these into a RepairAction, drawing on repair_text and repair_prosody; apply_prompt_repair
 * then appends that action to the base prompt. The repair grows with the attempt number: text
 * alone on the second, prosody overrides and a remembered adjustment from the third. PromptMemory
 * is only read here, so planning a repair does not mark its texts as tried.
 */
#include "quillsong/application/services/retry_policy.h"

#include <algorithm>

#include "quillsong/application/services/audio_quality_analyzer.h"
#include "quillsong/common/utf8.h"
#include "quillsong/domain/entities/chunk_result.h"

namespace quillsong {

// The views point at string literals, so they stay valid for the whole program. NO_AUDIO yields an
// empty view, which plan_repair skips.
std::string_view repair_text(RetryReason reason) {
    switch (reason) {
        case RetryReason::TOO_SHORT:
            return " Speak the full text without omitting any words.";
        case RetryReason::TOO_SILENT:
            return " Increase speaking energy and project your voice clearly.";
        case RetryReason::CLIPPING:
            return " Use a softer, gentler tone. Avoid shouting.";
        case RetryReason::LOW_ENERGY:
            return " Speak with more energy and clarity.";
        case RetryReason::NO_SPEECH:
            return " Speak clearly and naturally. Do not remain silent.";
        case RetryReason::NOISY:
            return " Speak clearly with minimal background noise.";
        case RetryReason::LENGTH_MISMATCH:
            return " Read the whole text exactly once, without skipping or repeating anything.";
        case RetryReason::WORDS_MISSING:
            return " Read the whole text exactly once; do not leave any part out.";
        case RetryReason::WORDS_REPEATED:
            return " Read the whole text exactly once; do not repeat any part.";
        case RetryReason::WORDS_MISREAD:
            return " Read every word exactly as written.";
        case RetryReason::NO_AUDIO:
            break;
    }
    return {};
}

// The switch has no default, so a compiler that warns about unhandled enum values can point out a
// new reason that lacks a rank. The 0 after it ranks below every listed reason.
int failure_severity(RetryReason reason) {
    switch (reason) {
        case RetryReason::NO_AUDIO:
            return 10;
        case RetryReason::NO_SPEECH:
            return 9;
        case RetryReason::TOO_SHORT:
            return 8;
        case RetryReason::TOO_SILENT:
            return 7;
        case RetryReason::WORDS_MISSING:
            return 6;
        case RetryReason::WORDS_REPEATED:
            return 5;
        case RetryReason::WORDS_MISREAD:
            return 4;
        case RetryReason::NOISY:
            return 3;
        case RetryReason::LENGTH_MISMATCH:
            return 2;
        case RetryReason::CLIPPING:
        case RetryReason::LOW_ENERGY:
            return 1;
    }
    return 0;
}

// Several reasons set the same key, "energy" above all, with different values. The pairs are
// therefore merged by plan_repair rather than simply strung together.
ProsodyOverrides repair_prosody(RetryReason reason) {
    switch (reason) {
        case RetryReason::TOO_SILENT:
            return {{"energy", "high"}, {"volume", "louder"}};
        case RetryReason::CLIPPING:
            return {{"energy", "medium"}, {"volume", "softer"}};
        case RetryReason::LOW_ENERGY:
            return {{"energy", "high"}, {"pace", "steady"}};
        case RetryReason::NO_SPEECH:
            return {{"energy", "high"}, {"pause", "none"}};
        case RetryReason::TOO_SHORT:
        case RetryReason::NOISY:
        case RetryReason::LENGTH_MISMATCH:
        case RetryReason::NO_AUDIO:
        case RetryReason::WORDS_MISSING:
        case RetryReason::WORDS_REPEATED:
        case RetryReason::WORDS_MISREAD:
            break;
    }
    return {};
}

const std::vector<RetryRule>& default_retry_rules() {
    // Built once, on the first call. A RetryPolicy copies the list into its own member, so
    // changing one policy's rules leaves this list and other policies alone. The comparisons are
    // strict: a duration of exactly 0.5 or a silence ratio of exactly 0.4 does not fire.
    static const std::vector<RetryRule> rules = {
        {RetryReason::TOO_SHORT, [](const ChunkResult& r) { return r.duration < 0.5; }},
        {RetryReason::TOO_SILENT, [](const ChunkResult& r) { return r.silence_ratio > 0.4; }},
        {RetryReason::CLIPPING, [](const ChunkResult& r) { return r.has_clipping; }},
        {RetryReason::LOW_ENERGY, [](const ChunkResult& r) { return r.loudness < 200; }},
        {RetryReason::NO_SPEECH, [](const ChunkResult& r) { return r.speech_presence_prob < 0.3; }},
        {RetryReason::NOISY,
         [](const ChunkResult& r) {
             return r.zero_crossing_rate > 0.35 || AudioQualityAnalyzer::has_noise_floor(r);
         }},
    };
    return rules;
}

int RetryPolicy::effective_max_attempts(ChunkRole role) const {
    return is_important_role(role) ? important_max_attempts : max_attempts;
}

std::vector<RetryReason> RetryPolicy::should_retry(const ChunkResult& result) const {
    std::vector<RetryReason> fired;
    for (const auto& rule : rules) {
        // An empty std::function would throw when called, so a rule without a predicate is passed
        // over. The loop does not stop at the first hit: a take with duration 0.3 and loudness 100
        // collects at least TOO_SHORT and LOW_ENERGY under the default rules.
        if (rule.check && rule.check(result)) {
            fired.push_back(rule.reason);
        }
    }
    return fired;
}

RepairAction plan_repair(int attempt, const std::vector<RetryReason>& reasons,
                         const PromptMemory* memory) {
    RepairAction action;
    action.attempt = attempt;
    action.reasons = reasons;
    // The reasons are still recorded in the action, but suffix and overrides stay empty, so
    // apply_prompt_repair returns the base prompt unchanged.
    if (attempt <= 1) {
        return action;
    }

    std::vector<std::string> parts;
    for (const RetryReason reason : reasons) {
        const std::string_view text = repair_text(reason);
        // The memory is asked with the exact text, leading space included. Without a memory every
        // non-empty text is taken.
        if (!text.empty() && (memory == nullptr || !memory->has_been_tried(text))) {
            parts.emplace_back(text);
        }
        // This stands outside the text check on purpose of order: a reason whose text was already
        // tried still contributes its prosody.
        if (attempt >= 3) {
            for (auto& [key, value] : repair_prosody(reason)) {
                // Captured by name: lambdas may not capture structured bindings before C++20,
                // and the fuzzing build's clang 14 does not have that part of C++20 yet.
                auto found = std::find_if(
                    action.prosody_overrides.begin(), action.prosody_overrides.end(),
                    [&wanted = key](const auto& item) { return item.first == wanted; });
                // For TOO_SILENT followed by CLIPPING, energy goes from high to medium and volume
                // from louder to softer, both in their first places. LOW_ENERGY after TOO_SILENT
                // keeps energy=high and volume=louder and adds pace=steady.
                if (found != action.prosody_overrides.end()) {
                    found->second = value;
                } else {
                    action.prosody_overrides.emplace_back(key, value);
                }
            }
        }
    }
    // The fallback is not checked against the memory and may recur on later attempts. It
    // guarantees that every repair from attempt 2 on has a non-empty suffix.
    if (parts.empty()) {
        parts.emplace_back(kFallbackRepairText);
    }

    // An adjustment that worked for an earlier chunk is worth one more try from the third
    // attempt on.
    if (memory != nullptr && attempt >= 3) {
        for (const std::string& adjustment : memory->successful_adjustments()) {
            // Repair texts begin with a space and a remembered adjustment may not, so both sides
            // are trimmed before they are compared. The break below limits the addition to a
            // single adjustment.
            const std::string trimmed = utf8::trim(adjustment);
            const bool already = std::any_of(parts.begin(), parts.end(), [&](const auto& part) {
                return utf8::trim(part) == trimmed;
            });
            if (!already) {
                parts.push_back(" " + adjustment);
                break;
            }
        }
    }

    // The same reason listed twice would put its text in twice. Keeping the first occurrence
    // preserves the order of the reasons, which sorting would lose.
    std::vector<std::string> unique;
    for (auto& part : parts) {
        if (std::find(unique.begin(), unique.end(), part) == unique.end()) {
            unique.push_back(part);
        }
    }
    for (const auto& part : unique) {
        action.prompt_suffix += part;
    }
    return action;
}

std::string apply_prompt_repair(const std::string& base, const RepairAction& repair) {
    std::string prompt = base + repair.prompt_suffix;
    // The suffix texts bring their own leading space, but the overrides need one added. With
    // energy=high and pace=steady the prompt ends in " [energy=high] [pace=steady]".
    if (!repair.prosody_overrides.empty()) {
        std::vector<std::string> items;
        for (const auto& [key, value] : repair.prosody_overrides) {
            items.push_back("[" + key + "=" + value + "]");
        }
        prompt.append(" ").append(utf8::join(items, " "));
    }
    return prompt;
}

}  // namespace quillsong
