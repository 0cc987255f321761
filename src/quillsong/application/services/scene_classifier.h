#pragma once

// Light text classifiers that tell the repair loop what kind of passage a chunk belongs to and how
// important it is:
//
//   classify_scene(text)             the mode of the whole text (teaching, storytelling, ...)
//   classify_scene_segments(text)    one segment per paragraph (split at "\n\n"), with exact
//                                    code-point offsets; low-confidence paragraphs are GENERAL
//   classify_chunk(text, i, n)       a chunk's role (intro, outro, emphasis, transition, ...)
//
// Every keyword test is a plain substring test on the lower-cased text, so "story" also matches
// inside "history" and "but" inside "button". The keyword lists hold English and Thai-script
// words. Pure functions, safe from any thread.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillsong/domain/value_objects/enum_text.h"

namespace quillsong {

enum class SceneMode { TEACHING, STORYTELLING, EXPLANATION_BLOCK, NARRATION, DIALOGUE, GENERAL };

template <>
struct EnumTags<SceneMode> {
    static constexpr std::string_view name = "SceneMode";
    static constexpr std::array<std::pair<SceneMode, std::string_view>, 6> tags = {{
        {SceneMode::TEACHING, "teaching"},
        {SceneMode::STORYTELLING, "storytelling"},
        {SceneMode::EXPLANATION_BLOCK, "explanation_block"},
        {SceneMode::NARRATION, "narration"},
        {SceneMode::DIALOGUE, "dialogue"},
        {SceneMode::GENERAL, "general"},
    }};
};

enum class ChunkRole { INTRO, EXPLANATION, EMPHASIS, TRANSITION, OUTRO, NORMAL };

template <>
struct EnumTags<ChunkRole> {
    static constexpr std::string_view name = "ChunkRole";
    static constexpr std::array<std::pair<ChunkRole, std::string_view>, 6> tags = {{
        {ChunkRole::INTRO, "intro"},
        {ChunkRole::EXPLANATION, "explanation"},
        {ChunkRole::EMPHASIS, "emphasis"},
        {ChunkRole::TRANSITION, "transition"},
        {ChunkRole::OUTRO, "outro"},
        {ChunkRole::NORMAL, "normal"},
    }};
};

// Roles that get one more attempt in the repair loop: intro, emphasis, outro.
bool is_important_role(ChunkRole role);

// One paragraph of a classified text: [start_char, end_char) in code points.
struct SceneSegment {
    int start_char = 0;
    int end_char = 0;
    SceneMode mode = SceneMode::GENERAL;
    double confidence = 0.0;
};

// The best-scoring mode and its score (0..1). Score of a mode = min(hits / words * 5, 1.0), where
// hits counts its distinct keywords present; ties go to the earlier mode in table order
// (teaching, storytelling, dialogue, explanation block, narration). No hits: GENERAL, 0.0.
std::pair<SceneMode, double> score_scene(std::string_view text);

SceneMode classify_scene(std::string_view text);

// Never empty: a text without a non-blank paragraph gives one GENERAL segment over the text.
std::vector<SceneSegment> classify_scene_segments(std::string_view text,
                                                  double confidence_threshold = 0.3);

// First rule that holds: index 1 is INTRO (also for a single chunk), the last index is OUTRO,
// then an emphasis, transition or explanation keyword, else NORMAL.
ChunkRole classify_chunk(std::string_view text, int chunk_index, int total_chunks);

}  // namespace quillsong
