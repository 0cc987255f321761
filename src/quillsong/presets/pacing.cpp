/*
 * Turns a pacing preset into English directions for the speech model and prepares the text that
 * links one chunk to the next. A preset is found by key, its fields select fixed sentences, and
 * the joined result is also what gets hashed. For continuity, tail_of cuts the end of the earlier
 * text and continuity_hint wraps it in a request to carry on.
 */
#include "quillsong/presets/pacing.h"

#include <vector>

#include "quillsong/common/errors.h"
#include "quillsong/common/sha256.h"
#include "quillsong/common/utf8.h"

namespace quillsong::presets::pacing {

std::string PacingPreset::instructions() const {
    std::vector<std::string> parts;
    // There is no default case: a new Pace value without a case here would leave the pace sentence
    // out of the text.
    switch (pace) {
        case Pace::VERY_SLOW:
            parts.emplace_back("Speak very slowly with clear articulation.");
            break;
        case Pace::SLOW:
            parts.emplace_back("Speak slowly with clear articulation.");
            break;
        case Pace::MEDIUM:
            parts.emplace_back("Speak at a steady medium pace with clear articulation.");
            break;
        case Pace::FAST:
            parts.emplace_back(
                "Speak slightly faster than normal but remain clear and understandable.");
            break;
    }
    if (pause_policy == "punctuation_only") {
        parts.emplace_back("Pause briefly only at punctuation. Do not insert extra pauses.");
    } else if (pause_policy == "natural") {
        parts.emplace_back(
            "Use natural short pauses mainly at punctuation. Do not add dramatic pauses.");
    }
    if (avoid_speedup_end) {
        parts.emplace_back(
            "Do not speed up near the end. Keep the same pace from start to finish.");
    }
    if (avoid_chunk_reset) {
        parts.emplace_back(
            "Do not reset your voice or pace at chunk boundaries. Continue seamlessly across "
            "chunks.");
    }
    if (target_style == "teacher") {
        parts.emplace_back(
            "Keep an instructional classroom cadence (calm, consistent, not theatrical).");
    } else if (target_style == "narration") {
        parts.emplace_back("Keep a neutral narration cadence (consistent, not emotional).");
    }
    return utf8::join(parts, " ");
}

std::string PacingPreset::fingerprint() const {
    // Name, version and description do not count. "narration_medium" and "storytelling_medium"
    // share pace, policy, style and flags, so they give the same hash, and rewording any sentence
    // above changes the hash of the presets that use it.
    return sha256_hex(instructions());
}

const PacingPreset& get_pacing(std::string_view name) {
    for (const auto& preset : PRESETS) {
        if (preset.name == name) {
            return preset;
        }
    }
    throw NotFoundError("Unknown pacing preset: " + std::string(name));
}

std::string continuity_hint(std::optional<std::string_view> previous_tail) {
    // A whitespace-only text trimmed by tail_of arrives here as empty, so the first chunk or a
    // blank one gets no hint.
    if (!previous_tail || previous_tail->empty()) {
        return {};
    }
    return "Continue seamlessly from the previous context (do NOT restart): " +
           std::string(*previous_tail);
}

std::string tail_of(std::string_view text, std::size_t n) {
    // Trimming comes before counting so that outer whitespace does not use up the n code points: "
    // abcdef " with n = 3 gives "def". The cut may fall inside a word.
    const std::string trimmed = utf8::trim(text);
    if (utf8::length(trimmed) > n) {
        return utf8::right(trimmed, n);
    }
    return trimmed;
}

}  // namespace quillsong::presets::pacing
