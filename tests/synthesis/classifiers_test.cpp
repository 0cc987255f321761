/*
 * Pins down the keyword rules that choose a scene mode and a chunk role, the prompt hint built
 * from a chunk's context, and the memory of prompt adjustments already tried. Most checks are
 * tables whose rows sit on a boundary: ties between modes, keywords inside longer words, rules
 * that compete for one chunk. The expected hint sentences are compared whole, so a change of
 * wording, order or spacing in the hint has to be made here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillsong/application/services/chunk_context.h"
#include "quillsong/application/services/prompt_memory.h"
#include "quillsong/application/services/scene_classifier.h"

namespace quillsong {
namespace {

// `count` includes `first`: words(10, "lesson") is "lesson" and nine times "word". The filler
// holds no keyword, so it only lengthens the text and thins out the score.
std::string words(int count, const std::string& first = "") {
    std::string text = first;
    for (int i = first.empty() ? 0 : 1; i < count; ++i) {
        if (!text.empty()) {
            text += ' ';
        }
        text += "word";
    }
    return text;
}

TEST(SceneScoring, TableOfTexts) {
    struct Case {
        std::string text;
        SceneMode mode;
        double score;
    };
    // The expected scores fit keyword hits x 5 / word count, capped at 1: one hit in 10 words
    // gives 0.5, one in 100 gives 0.05, and "said" with "replied" in 40 words gives 2 x 5 / 40 =
    // 0.25. Without a hit the mode is GENERAL with score 0.
    const std::vector<Case> cases = {
        {words(10, "lesson"), SceneMode::TEACHING, 0.5},
        {words(100, "lesson"), SceneMode::TEACHING, 0.05},
        {"a story lesson", SceneMode::TEACHING, 1.0},  // equal scores: the earlier mode
        {"once upon a time there was a tale", SceneMode::STORYTELLING, 1.0},
        {"history", SceneMode::STORYTELLING, 1.0},  // "story" inside "history"
        {"Because", SceneMode::EXPLANATION_BLOCK, 1.0},
        {words(20, "because"), SceneMode::EXPLANATION_BLOCK, 0.5},  // "because" and "cause"
        {words(20, "said") + " " + words(20, "replied"), SceneMode::DIALOGUE, 0.25},
        {"ผู้บรรยาย สารคดี", SceneMode::NARRATION, 1.0},
        {"", SceneMode::GENERAL, 0.0},
        {"nothing to see here", SceneMode::GENERAL, 0.0},
    };
    for (const auto& c : cases) {
        const auto [mode, score] = score_scene(c.text);
        EXPECT_EQ(mode, c.mode) << c.text;
        EXPECT_DOUBLE_EQ(score, c.score) << c.text;
        // classify_scene must agree with score_scene however low the score is; the 0.05 row still
        // gives TEACHING.
        EXPECT_EQ(classify_scene(c.text), c.mode) << c.text;
    }
    EXPECT_EQ(to_text(SceneMode::EXPLANATION_BLOCK), "explanation_block");
}

TEST(SceneSegments, OffsetsCountCodePointsAndSkipBlankParagraphs) {
    auto segments = classify_scene_segments("abcd\n\nefghi");
    // ASSERT, not EXPECT: indexing a shorter vector below would be undefined.
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].start_char, 0);
    EXPECT_EQ(segments[0].end_char, 4);
    // The end offset is exclusive and the blank line counts as two characters, so the second
    // paragraph starts at 4 + 2 = 6.
    EXPECT_EQ(segments[1].start_char, 6);
    EXPECT_EQ(segments[1].end_char, 11);

    // A blank middle paragraph shifts the next offset by its length + 2; Khmer counts per code
    // point.
    segments = classify_scene_segments("កខគ\n\n   \n\nlesson two");
    ASSERT_EQ(segments.size(), 2u);
    // Each Khmer letter takes three bytes in UTF-8, so counting bytes would give 16 here instead
    // of 10.
    EXPECT_EQ(segments[1].start_char, 3 + 2 + 3 + 2);
    EXPECT_EQ(segments[1].end_char, 10 + 10);
    EXPECT_EQ(segments[1].mode, SceneMode::TEACHING);
    EXPECT_DOUBLE_EQ(segments[1].confidence, 1.0);

    // Below the threshold a paragraph becomes GENERAL with confidence 0.
    segments = classify_scene_segments(words(100, "lesson"));
    // The same text scores 0.05 as TEACHING in the table above, so the threshold belongs to the
    // segments and not to classify_scene.
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].mode, SceneMode::GENERAL);
    EXPECT_DOUBLE_EQ(segments[0].confidence, 0.0);

    // Text with no paragraph to classify still yields one segment that spans all of it. Both
    // samples are ASCII, so size() equals the number of code points.
    for (const std::string blank : {"", "  \n\n \t"}) {
        segments = classify_scene_segments(blank);
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_EQ(segments[0].start_char, 0);
        EXPECT_EQ(segments[0].end_char, static_cast<int>(blank.size()));
        EXPECT_EQ(segments[0].mode, SceneMode::GENERAL);
    }
}

TEST(ChunkRoles, FirstRuleThatHolds) {
    struct Case {
        std::string text;
        int index;
        int total;
        ChunkRole role;
    };
    // Indexes start at 1. Position is tested before words: "however" in chunk 1 is INTRO and
    // "important" in chunk 5 of 5 is OUTRO. In between, emphasis wins over transition, as "A
    // WARNING, but" shows, and letter case is ignored.
    const std::vector<Case> cases = {
        {"This is important", 1, 1, ChunkRole::INTRO},  // a one-chunk run: intro, not outro
        {"however", 1, 5, ChunkRole::INTRO},
        {"important", 5, 5, ChunkRole::OUTRO},
        {"A WARNING, but", 2, 5, ChunkRole::EMPHASIS},
        {"press the button", 3, 5, ChunkRole::TRANSITION},  // "but" inside "button"
        {"this means that", 3, 5, ChunkRole::EXPLANATION},
        {"สำคัญ", 2, 3, ChunkRole::EMPHASIS},
        {"plain words", 2, 3, ChunkRole::NORMAL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_chunk(c.text, c.index, c.total), c.role) << c.text;
    }
    EXPECT_TRUE(is_important_role(ChunkRole::INTRO));
    EXPECT_TRUE(is_important_role(ChunkRole::EMPHASIS));
    EXPECT_TRUE(is_important_role(ChunkRole::OUTRO));
    EXPECT_FALSE(is_important_role(ChunkRole::TRANSITION));
    EXPECT_FALSE(is_important_role(ChunkRole::NORMAL));
}

TEST(ChunkContextHint, SentencesInOrder) {
    ChunkContext middle;
    middle.flow_position = "middle";
    middle.continuity_weight = 0.7;
    middle.scene_mode = SceneMode::DIALOGUE;
    middle.previous_summary = "the rules";
    middle.previous_intent = "intro";
    middle.previous_role = "intro";
    // Neither this text nor the scene confidence set below may show up in the hint.
    middle.previous_text = "ignored";
    middle.scene_confidence = 0.9;
    EXPECT_EQ(middle.as_prompt_hint(),
              "Continue naturally from the previous section. Speak naturally as in conversation. "
              "The previous section covered: the rules. Its intent was intro. The introduction is "
              "complete; maintain momentum.");

    struct Case {
        std::string flow;
        double weight;
        SceneMode scene;
        std::string role;
        std::string expected;
    };
    // The weight matters only for "middle": 0.7 above asks to continue, 0.3 asks for a similar
    // style and 0.0 adds nothing. "end" brings its own closing sentence, while "start" and an
    // unknown position add none, even at 0.9. The roles "none" and "normal" are silent too.
    const std::vector<Case> cases = {
        {"start", 0.3, SceneMode::GENERAL, "none", ""},
        {"middle", 0.3, SceneMode::GENERAL, "none",
         "Maintain a similar style to the previous section."},
        {"middle", 0.0, SceneMode::TEACHING, "none", "Use a clear, instructional tone."},
        {"end", 0.3, SceneMode::NARRATION, "emphasis",
         "Bring the narration to a natural close. Use a neutral, documentary narration tone. "
         "Ease the intensity slightly from the previous emphasis."},
        {"other", 0.9, SceneMode::STORYTELLING, "normal", "Use an engaging, narrative tone."},
        {"start", 0.3, SceneMode::EXPLANATION_BLOCK, "none", "Use a calm, explanatory tone."},
    };
    for (const auto& c : cases) {
        // Summary and intent keep their defaults, which must add no sentence of their own.
        ChunkContext context;
        context.flow_position = c.flow;
        context.continuity_weight = c.weight;
        context.scene_mode = c.scene;
        context.previous_role = c.role;
        EXPECT_EQ(context.as_prompt_hint(), c.expected) << c.flow;
    }
}

TEST(PromptMemoryTest, RecordsHistoryAndSuccessfulAdjustments) {
    PromptMemory memory;
    memory.record(1, 1, "", true);
    memory.record(2, 2, "Speak the full text without omitting any words.", false);
    memory.record(3, 2, "Speak clearly and naturally.", true);
    ASSERT_EQ(memory.history().size(), 3u);
    EXPECT_EQ(memory.history()[1].chunk_index, 2);
    // Chunk 1 also succeeded, but its empty adjustment is left out; chunk 2's is left out because
    // it failed.
    EXPECT_EQ(memory.successful_adjustments(),
              std::vector<std::string>{"Speak clearly and naturally."});
    // A failed adjustment counts as tried as well. Surrounding spaces are ignored, so the leading
    // space here still matches the text recorded without one.
    EXPECT_TRUE(memory.has_been_tried(" Speak the full text without omitting any words."));
    EXPECT_TRUE(memory.has_been_tried("  "));  // the empty adjustment of chunk 1
    EXPECT_FALSE(memory.has_been_tried(" Speak with more energy and clarity."));
}

}  // namespace
}  // namespace quillsong
