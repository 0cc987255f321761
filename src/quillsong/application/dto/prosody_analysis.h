#pragma once

// The per-chunk delivery plan that the prosody planner derives from a chunk's text, and its parts.
// Plain immutable value records; the planner fills every field. Positions count code points.
//
//   ProsodyAnalysis plan = ProsodyPlanner().analyze_chunk(chunk);
//   plan.recommended_pace;                       // 1.0 = normal speed, never above 1.0
//   to_text(plan.sentence_ending_softness);      // "very_soft"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillsong/domain/value_objects/enum_text.h"

namespace quillsong {

enum class PauseType { NONE, SHORT, MEDIUM, LONG };
enum class EmphasisLevel { NONE, LIGHT, MEDIUM, STRONG };
enum class SentenceEndingSoftness { HARSH, NORMAL, SOFT, VERY_SOFT };

template <>
struct EnumTags<PauseType> {
    static constexpr std::string_view name = "PauseType";
    static constexpr std::array<std::pair<PauseType, std::string_view>, 4> tags{{
        {PauseType::NONE, "none"},
        {PauseType::SHORT, "short"},
        {PauseType::MEDIUM, "medium"},
        {PauseType::LONG, "long"},
    }};
};

template <>
struct EnumTags<EmphasisLevel> {
    static constexpr std::string_view name = "EmphasisLevel";
    static constexpr std::array<std::pair<EmphasisLevel, std::string_view>, 4> tags{{
        {EmphasisLevel::NONE, "none"},
        {EmphasisLevel::LIGHT, "light"},
        {EmphasisLevel::MEDIUM, "medium"},
        {EmphasisLevel::STRONG, "strong"},
    }};
};

template <>
struct EnumTags<SentenceEndingSoftness> {
    static constexpr std::string_view name = "SentenceEndingSoftness";
    static constexpr std::array<std::pair<SentenceEndingSoftness, std::string_view>, 4> tags{{
        {SentenceEndingSoftness::HARSH, "harsh"},
        {SentenceEndingSoftness::NORMAL, "normal"},
        {SentenceEndingSoftness::SOFT, "soft"},
        {SentenceEndingSoftness::VERY_SOFT, "very_soft"},
    }};
};

// A pause wanted just after the mark at `position` (character offset in the chunk text).
// The reason of the long pause planned at a paragraph break inside a chunk.
inline constexpr std::string_view PARAGRAPH_BREAK_REASON = "paragraph_break";

struct PauseHint {
    int position = 0;
    PauseType pause_type = PauseType::NONE;
    std::optional<int> duration_ms;
    std::string reason;

    bool operator==(const PauseHint&) const = default;
};

// Words to stress, as they stand in the chunk.
struct EmphasisHint {
    std::string text;
    EmphasisLevel level = EmphasisLevel::NONE;
    std::string reason;

    bool operator==(const EmphasisHint&) const = default;
};

struct PhraseGroup {
    std::string text;
    bool is_natural_group = true;
    std::string delivery_style;  // "quick", "formal", "slow", "casual" or "normal"
    std::string reason;

    bool operator==(const PhraseGroup&) const = default;
};

// The plan for one chunk. The defaults describe an empty plan.
struct ProsodyAnalysis {
    std::optional<int> chunk_index;
    std::string text;
    double recommended_pace = 1.0;
    std::string rhythm_type =
        "normal";  // the planner gives rapid/conversational/deliberate/natural
    std::vector<PauseHint> pause_hints;
    std::vector<EmphasisHint> emphasis_hints;
    SentenceEndingSoftness sentence_ending_softness = SentenceEndingSoftness::SOFT;
    std::vector<PhraseGroup> phrase_groups;
    std::vector<std::string> notes;

    bool operator==(const ProsodyAnalysis&) const = default;
};

}  // namespace quillsong
