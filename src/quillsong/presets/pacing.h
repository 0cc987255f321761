#pragma once

// Pacing presets: how fast and with which pauses the speech model should read, as an instruction
// text whose hash goes into the run trace and the locked voice identity. Entries are compile-time
// constants (string views into static text), safe to read from any thread and at any time.
//
//   using namespace quillsong::presets;
//   const pacing::PacingPreset& p = pacing::get_pacing("teacher_medium");  // exact key
//   std::string text = p.instructions();
//   std::string hint = pacing::continuity_hint(pacing::tail_of(previous_text));

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quillsong/domain/value_objects/enum_text.h"

namespace quillsong::presets::pacing {

enum class Pace { VERY_SLOW, SLOW, MEDIUM, FAST };

}  // namespace quillsong::presets::pacing

namespace quillsong {

template <>
struct EnumTags<presets::pacing::Pace> {
    using P = presets::pacing::Pace;
    static constexpr std::string_view name = "Pace";
    static constexpr std::array<std::pair<P, std::string_view>, 4> tags{{
        {P::VERY_SLOW, "very_slow"},
        {P::SLOW, "slow"},
        {P::MEDIUM, "medium"},
        {P::FAST, "fast"},
    }};
};

}  // namespace quillsong

namespace quillsong::presets::pacing {

struct PacingPreset {
    std::string_view name;  // the key
    std::string_view version;
    Pace pace = Pace::MEDIUM;
    std::string_view description;
    std::string_view target_style;  // "teacher" or "narration"
    std::string_view pause_policy;  // "punctuation_only" or "natural"
    bool avoid_speedup_end = true;
    bool avoid_chunk_reset = true;

    // Sentences joined with single spaces: the pace, the pause policy, the two avoid flags, the
    // target style (unknown policy or style values add nothing).
    std::string instructions() const;
    // SHA-256 of instructions() alone.
    std::string fingerprint() const;
};

inline constexpr std::array<PacingPreset, 8> PRESETS{{
    {"teacher_slow", "1.0", Pace::SLOW,
     "Slow, educational pace for teacher voice; stable across chunks.", "teacher",
     "punctuation_only"},
    {"teacher_medium", "1.0", Pace::MEDIUM, "Balanced educational pace; stable across chunks.",
     "teacher", "punctuation_only"},
    {"narration_medium", "1.0", Pace::MEDIUM, "Neutral narration pace; stable across chunks.",
     "narration", "natural"},
    {"fast_clear", "1.0", Pace::FAST, "Faster but still clear; avoid end speed-up and chunk reset.",
     "narration", "punctuation_only"},
    {"documentary_slow", "1.0", Pace::SLOW,
     "Slow, measured pace for documentary narration; stable and clear.", "narration", "natural"},
    {"news_medium", "1.0", Pace::MEDIUM,
     "Steady, professional pace for news delivery; clear and authoritative.", "narration",
     "punctuation_only"},
    {"storytelling_medium", "1.0", Pace::MEDIUM,
     "Expressive pace for storytelling; natural rhythm with dramatic pauses.", "narration",
     "natural"},
    {"social_fast", "1.0", Pace::FAST, "Upbeat, conversational pace for social media content.",
     "narration", "natural"},
}};

// The entry for exactly this key (no trimming, no case folding);
// NotFoundError "Unknown pacing preset: <key>" otherwise.
const PacingPreset& get_pacing(std::string_view name);

// Empty when the tail is absent or empty; otherwise
// "Continue seamlessly from the previous context (do NOT restart): " + tail.
// Accepts texts, string views, optional texts and std::nullopt.
std::string continuity_hint(std::optional<std::string_view> previous_tail);

// The text trimmed; when longer than n code points, its last n code points.
std::string tail_of(std::string_view text, std::size_t n = 120);

}  // namespace quillsong::presets::pacing
