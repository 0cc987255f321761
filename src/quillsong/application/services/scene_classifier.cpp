/*
 * Scores text against fixed keyword tables to find a passage's mode and a chunk's role. Both paths
 * lower-case the text first and then test for substrings. The mode path weighs the keywords found
 * against the word count, and the segment variant runs that same scoring on each non-blank
 * paragraph while tracking code-point offsets. The role path does no scoring: position decides
 * first, then the first table row with a match. The functions share only the constant tables, so
 * they can be called in any order.
 */
#include "quillsong/application/services/scene_classifier.h"

#include <algorithm>
#include <initializer_list>

#include "quillsong/common/utf8.h"

namespace quillsong {
namespace {

// Words must be written in lower case, because the text is lower-cased before the comparison and a
// capital in the table would never match. Copying a row copies only the list's handle, not its
// words, so rows have to stay in a table that outlives their use.
struct SceneKeywords {
    SceneMode mode;
    std::initializer_list<std::string_view> words;
};

// Scoring order: a later mode wins only with a strictly higher score.
const SceneKeywords kSceneKeywords[] = {
    {SceneMode::TEACHING,
     {"step", "lesson", "learn", "exercise", "quiz", "บทเรียน", "ขั้นตอน", "แบบฝึกหัด"}},
    {SceneMode::STORYTELLING,
     {"once upon", "story", "tale", "adventure", "journey", "เรื่องเล่า", "นิทาน", "การผจญภัย"}},
    {SceneMode::DIALOGUE,
     {"said", "replied", "asked", "exclaimed", "whispered", "พูดว่า", "ถามว่า", "ตอบว่า"}},
    {SceneMode::EXPLANATION_BLOCK,
     {"explain", "because", "therefore", "reason", "cause", "อธิบาย", "เพราะ", "สาเหตุ"}},
    {SceneMode::NARRATION, {"narrator", "documentary", "overview", "observe", "ผู้บรรยาย", "สารคดี"}},
};

// One matching word is enough to choose the role, so adding a word here has a stronger effect than
// adding one to the scored scene table.
struct RoleKeywords {
    ChunkRole role;
    std::initializer_list<std::string_view> words;
};

// Row order is priority: "but this is important" matches two rows and becomes EMPHASIS, because
// that row is tested first.
const RoleKeywords kRoleKeywords[] = {
    {ChunkRole::EMPHASIS, {"important", "critical", "must", "warning", "สำคัญ"}},
    {ChunkRole::TRANSITION, {"however", "but", "although", "meanwhile", "แต่", "อย่างไรก็ตาม"}},
    {ChunkRole::EXPLANATION, {"because", "therefore", "explain", "means", "เพราะ", "หมายความว่า"}},
};

bool contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}

bool is_blank(std::string_view text) {
    return utf8::trim(text).empty();
}

}  // namespace

bool is_important_role(ChunkRole role) {
    return role == ChunkRole::INTRO || role == ChunkRole::EMPHASIS || role == ChunkRole::OUTRO;
}

std::pair<SceneMode, double> score_scene(std::string_view text) {
    const std::string lowered = utf8::to_lower(text);
    // At least 1, so blank text does not divide by zero. Words are separated by whitespace, so a
    // run of Thai script without spaces counts as a single word and one hit in it already scores
    // 1.0.
    const double words =
        static_cast<double>(std::max<std::size_t>(utf8::split_whitespace(lowered).size(), 1));
    SceneMode best = SceneMode::GENERAL;
    double best_score = 0.0;
    bool any_hit = false;
    for (const auto& entry : kSceneKeywords) {
        const auto hits =
            std::count_if(entry.words.begin(), entry.words.end(),
                          [&](std::string_view word) { return contains(lowered, word); });
        if (hits == 0) {
            continue;
        }
        // The factor 5 means that one hit in every five words reaches full score: 2 hits in 20
        // words give 0.5, and 1 hit in 3 words is capped at 1.0.
        const double score = std::min(static_cast<double>(hits) / words * 5.0, 1.0);
        // The strict comparison keeps the earlier row on a tie. "said a story" scores 1.0 for both
        // STORYTELLING and DIALOGUE and stays STORYTELLING.
        if (!any_hit || score > best_score) {
            best = entry.mode;
            best_score = score;
            any_hit = true;
        }
    }
    return {best, best_score};
}

SceneMode classify_scene(std::string_view text) {
    return score_scene(text).first;
}

std::vector<SceneSegment> classify_scene_segments(std::string_view text,
                                                  double confidence_threshold) {
    std::vector<SceneSegment> segments;
    int offset = 0;
    for (const std::string& piece : utf8::split(text, "\n\n")) {
        const int length = static_cast<int>(utf8::length(piece));
        if (!is_blank(piece)) {
            auto [mode, confidence] = score_scene(piece);
            // At the default threshold of 0.3, a single hit is enough in a paragraph of up to 16
            // words (5/16 = 0.31) but not in one of 17 (0.29).
            if (confidence < confidence_threshold) {
                mode = SceneMode::GENERAL;
                confidence = 0.0;
            }
            segments.push_back({offset, offset + length, mode, confidence});
        }
        // The 2 stands for the separator's two newlines. Blank pieces advance the offset too, so
        // later segments keep their true position: "Hi.", a blank line and "Bye" give [0, 3) and
        // [5, 8).
        offset += length + 2;
    }
    if (segments.empty()) {
        segments.push_back({0, static_cast<int>(utf8::length(text)), SceneMode::GENERAL, 0.0});
    }
    return segments;
}

// The index counts from 1. For the first and last chunk the text is not looked at, so an important
// word there does not change the role.
ChunkRole classify_chunk(std::string_view text, int chunk_index, int total_chunks) {
    if (chunk_index == 1) {
        return ChunkRole::INTRO;
    }
    if (chunk_index == total_chunks) {
        return ChunkRole::OUTRO;
    }
    const std::string lowered = utf8::to_lower(text);
    for (const auto& entry : kRoleKeywords) {
        if (std::any_of(entry.words.begin(), entry.words.end(),
                        [&](std::string_view word) { return contains(lowered, word); })) {
            return entry.role;
        }
    }
    return ChunkRole::NORMAL;
}

}  // namespace quillsong
