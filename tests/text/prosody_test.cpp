/*
 * Checks the delivery plan made for a text chunk and the score given to finished audio. Most tests
 * send a short text through `plan`, which wraps it in a chunk and runs a new planner, then compare
 * pauses, emphasis, pace, rhythm, phrase groups or notes with values worked out by hand. The score
 * tests build raw audio of a known length with `pcm_of`, so that characters per second come out as
 * round numbers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillsong/application/services/prosody_planner.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/utf8.h"
#include "quillsong/metrics/prosody_score.h"

namespace quillsong {
namespace {

// The boundary type matters as much as the text, because it affects how softly the ending is
// spoken. Tests that don't care about it get a plain sentence boundary.
Chunk chunk(const std::string& text, SemanticBoundaryType boundary = SemanticBoundaryType::SENTENCE,
            int index = 1) {
    return Chunk(ChunkFields{.index = index, .text = text, .semantic_boundary_type = boundary});
}

ProsodyAnalysis plan(const std::string& text,
                     SemanticBoundaryType boundary = SemanticBoundaryType::SENTENCE) {
    return ProsodyPlanner().analyze_chunk(chunk(text, boundary));
}

TEST(ProsodyPlanner, PlainKhmerChunk) {
    const auto p = plan("សួស្តី អ្នកទាំងអស់គ្នា ថ្ងៃនេះ យើង រៀន។", SemanticBoundaryType::PARAGRAPH);
    // Exact comparison works here because nothing in the text slows the pace, so it stays at its
    // starting value of 1.0.
    EXPECT_EQ(p.recommended_pace, 1.0);
    EXPECT_EQ(p.rhythm_type, "natural");
    EXPECT_TRUE(p.pause_hints.empty());  // KHAN is no sentence end here
    // The softness comes from the paragraph boundary, not from the closing mark.
    EXPECT_EQ(p.sentence_ending_softness, SentenceEndingSoftness::VERY_SOFT);
    EXPECT_EQ(p.chunk_index, 1);
    ASSERT_EQ(p.phrase_groups.size(), 1u);
    EXPECT_EQ(p.phrase_groups[0].reason, "natural_grouping");
    EXPECT_TRUE(p.notes.empty());
}

TEST(ProsodyPlanner, ExclamationAndQuestionRuns) {
    auto p = plan("Wait!", SemanticBoundaryType::PARAGRAPH);
    EXPECT_EQ(p.rhythm_type, "rapid");
    // A pause position is the number of characters up to and including the mark: "Wait!" has five,
    // so the pause is at 5.
    EXPECT_EQ(p.pause_hints,
              (std::vector<PauseHint>{{5, PauseType::MEDIUM, 350, "sentence_ending"}}));
    EXPECT_EQ(p.sentence_ending_softness, SentenceEndingSoftness::VERY_SOFT);
    // The same text with a sentence boundary is only NORMAL, which shows that the paragraph
    // boundary made the ending above very soft.
    EXPECT_EQ(plan("Wait!").sentence_ending_softness, SentenceEndingSoftness::NORMAL);
    // "?!" is one run: one medium pause at its end.
    p = plan("Really?! Yes.");
    // "Really?!" is 8 characters long, and the space plus "Yes." bring the second pause to 13. Two
    // separate marks would have added a pause at 7.
    EXPECT_EQ(p.pause_hints,
              (std::vector<PauseHint>{{8, PauseType::MEDIUM, 350, "sentence_ending"},
                                      {13, PauseType::MEDIUM, 350, "sentence_ending"}}));
    EXPECT_EQ(plan("Is it? Yes. Fine.").rhythm_type, "conversational");
    EXPECT_EQ(plan("a, b, c - d").rhythm_type, "deliberate");
    // Here the closing marks decide under the same sentence boundary: an ellipsis gives VERY_SOFT,
    // a question mark SOFT. A clause boundary softens even a plain full stop.
    EXPECT_EQ(plan("So it goes...").sentence_ending_softness, SentenceEndingSoftness::VERY_SOFT);
    EXPECT_EQ(plan("Why?").sentence_ending_softness, SentenceEndingSoftness::SOFT);
    EXPECT_EQ(plan("Fine.", SemanticBoundaryType::CLAUSE).sentence_ending_softness,
              SentenceEndingSoftness::SOFT);
}

TEST(ProsodyPlanner, PauseMarksAndPositionsCountCodePoints) {
    const auto p = plan("ក, ខ: ង; ច – ឆ-ជ");
    // Each Khmer letter takes three bytes in UTF-8, so a byte count would put the first comma at 4
    // instead of 2. Colon and semicolon share one pause length. The long dash and the hyphen are
    // treated alike, with or without spaces around them.
    const std::vector<PauseHint> expected = {
        {2, PauseType::SHORT, 150, "comma_break"},
        {5, PauseType::SHORT, 200, "clause_break"},
        {8, PauseType::SHORT, 200, "clause_break"},
        {12, PauseType::SHORT, 120, "dash_connector"},
        {15, PauseType::SHORT, 120, "dash_connector"},
    };
    EXPECT_EQ(p.pause_hints, expected);
}

TEST(ProsodyPlanner, BreathPoints) {
    std::string first, second;
    // Each loop leaves a trailing space, which is trimmed below so that the full stop follows the
    // last word directly. The first piece is then 47 characters plus the stop, which gives the
    // offset of 48.
    for (int i = 0; i < 16; ++i) {
        first += "aa ";
        second += "bb ";
    }
    // First piece: 16 words, half = 8 words = 23 characters. Second piece begins with a space
    // and sits at offset 48, so its point is 48 + 23.
    const std::string text = quillsong::utf8::trim(first) + ". " + quillsong::utf8::trim(second);
    const auto p = plan(text);
    std::vector<int> breath;
    for (const auto& hint : p.pause_hints) {
        // The two full stops may add pauses of their own, so only the breath points are picked out
        // by their reason.
        if (hint.reason == "natural_breath_point") {
            breath.push_back(hint.position);
        }
    }
    EXPECT_EQ(breath, (std::vector<int>{23, 48 + 23}));
}

TEST(ProsodyPlanner, Emphasis) {
    auto p = plan("Call the API, then the API again. Please help.");
    // Hints are grouped by kind, not by place in the text: trigger words come first, then
    // acronyms, then quoted terms. That is why "Please" precedes "API". A repeated "API" is listed
    // once.
    const std::vector<EmphasisHint> expected = {
        {"Please", EmphasisLevel::LIGHT, "trigger_pattern"},
        {"help", EmphasisLevel::LIGHT, "trigger_pattern"},
        {"API", EmphasisLevel::MEDIUM, "acronym_or_proper_noun"},
    };
    EXPECT_EQ(p.emphasis_hints, expected);
    // "must" is a flow word; in capitals it is still an acronym. CRITICAL is stressed twice.
    p = plan("You must and MUST. CRITICAL: say \"hello\" and 'bye' and \"Hello\".");
    // Duplicates are removed within one kind only. Quoted terms are compared without regard to
    // case, so "Hello" is dropped after "hello", and single quotes count like double ones.
    const std::vector<EmphasisHint> expected2 = {
        {"CRITICAL", EmphasisLevel::STRONG, "trigger_pattern"},
        {"MUST", EmphasisLevel::MEDIUM, "acronym_or_proper_noun"},
        {"CRITICAL", EmphasisLevel::MEDIUM, "acronym_or_proper_noun"},
        {"hello", EmphasisLevel::LIGHT, "quoted_term"},
        {"bye", EmphasisLevel::LIGHT, "quoted_term"},
    };
    EXPECT_EQ(p.emphasis_hints, expected2);
}

TEST(ProsodyPlanner, PaceAndNotes) {
    // Two long words (0.1), two technical words (0.2), two digit runs (0.06), two brackets (0.04).
    const auto p = plan("Database (optimization) 12 and 3");
    // The parts add up to 0.4, so the pace is 1 - 0.15 * 0.4 = 0.94. The comparison allows for
    // rounding in the sum.
    EXPECT_DOUBLE_EQ(p.recommended_pace, 1.0 - 0.15 * (0.1 + 0.2 + 0.06 + 0.04));
    // Quote marks weigh 0.02 each, like brackets: 60 of them give 1.2, and 1 - 0.15 * 1.2 = 0.82.
    EXPECT_NEAR(plan(std::string(60, '"')).recommended_pace, 0.82, 1e-12);
    std::string many(80, '(');
    EXPECT_EQ(plan(many).recommended_pace, 0.76);  // 1 - 0.15 * 1.6
    std::string text;
    for (int i = 0; i < 61; ++i) {
        text += "word ";
    }
    const auto long_plan = plan(text);  // 305 characters, 61 words
    EXPECT_EQ(long_plan.notes,
              (std::vector<std::string>{"Long chunk: consider breaking into smaller units",
                                        "High word count: slower pacing recommended"}));
    // Two commas and a full stop make three pauses in only 8 characters, so the note depends on
    // density and not on length.
    EXPECT_EQ(plan("a, b, c.").notes,
              (std::vector<std::string>{"Dense pause pattern: ensure good flow"}));
}

TEST(ProsodyPlanner, PhraseGroups) {
    auto p = plan("Please check the server setup. By the way it works! Done");
    // A wrong count must end the test here, since the lines below index the groups directly. The
    // last group, "Done", shows that text without a closing mark is kept.
    ASSERT_EQ(p.phrase_groups.size(), 3u);
    EXPECT_EQ(p.phrase_groups[0].delivery_style, "quick");
    EXPECT_EQ(p.phrase_groups[1].delivery_style, "casual");
    EXPECT_EQ(p.phrase_groups[2].delivery_style, "normal");
    std::string long_sentence = "Do not";
    // The extra words make the sentence long enough to be split. Shorter sentences stay whole,
    // with their commas inside.
    for (int i = 0; i < 20; ++i) {
        long_sentence += " x";
    }
    long_sentence += ", and more; then";
    p = plan(long_sentence);
    std::vector<std::string> texts;
    for (const auto& g : p.phrase_groups) {
        // Every piece is expected to be slow, even the single word "then", which has nothing of
        // its own to slow it.
        EXPECT_EQ(g.delivery_style, "slow");
        EXPECT_EQ(g.reason, "sub_phrase_of_long_sentence");
        texts.push_back(g.text);
    }
    // "more" is cut at its "or" as well.
    EXPECT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts.back(), "then");
}

TEST(ProsodyPlanner, ProtectedTokensAreNoPunctuation) {
    // Text, the pauses planned, the phrase groups.
    struct Case {
        std::string text;
        std::vector<PauseHint> pauses;
        std::vector<std::string> groups;
    };
    // Dots, colons, commas and hyphens inside times, abbreviations, numbers, links and file names
    // must neither plan a pause nor split a group. In the first row only the final stop at 35
    // counts, although five other marks come before it. In the second, the stop after 1,250,000
    // still ends the sentence at 27. The last row checks the same for Khmer digits.
    const std::vector<Case> cases = {
        {"Dr. Smith came at 10:30 a.m. today.",
         {{35, PauseType::MEDIUM, 350, "sentence_ending"}},
         {"Dr. Smith came at 10:30 a.m. today."}},
        {"It grew 12.5% to 1,250,000. Done.",
         {{27, PauseType::MEDIUM, 350, "sentence_ending"},
          {33, PauseType::MEDIUM, 350, "sentence_ending"}},
         {"It grew 12.5% to 1,250,000.", "Done."}},
        {"Mail user@mail.com, see https://x.org/a-b?c=1 or README.md",
         {{19, PauseType::SHORT, 150, "comma_break"}},
         {"Mail user@mail.com, see https://x.org/a-b?c=1 or README.md"}},
        {"តម្លៃ ១,២០០.៥០ dollars", {}, {"តម្លៃ ១,២០០.៥០ dollars"}},
    };
    for (const Case& c : cases) {
        const auto p = plan(c.text);
        EXPECT_EQ(p.pause_hints, c.pauses) << c.text;
        std::vector<std::string> groups;
        for (const PhraseGroup& group : p.phrase_groups) {
            groups.push_back(group.text);
        }
        EXPECT_EQ(groups, c.groups) << c.text;
    }
    // The marks of a number count for no rhythm: "1,250" is not deliberate, "4.5!" is rapid.
    EXPECT_EQ(plan("1,250 and 3,400").rhythm_type, "natural");
    EXPECT_EQ(plan("It is 4.5!").rhythm_type, "rapid");
    // A long sentence is cut into sub-phrases at commas, never inside a number.
    const auto long_one = plan(
        "one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
        "fifteen sixteen seventeen eighteen costs 1,250, then more words follow here");
    for (const PhraseGroup& group : long_one.phrase_groups) {
        // A cut at the comma inside 1,250 would leave "250" at the start of the next piece or as a
        // piece of its own.
        EXPECT_NE(group.text, "250") << group.text;
    }
    EXPECT_NE(long_one.phrase_groups.front().text.find("1,250"), std::string::npos);
}

TEST(ProsodyPlanner, AnalyzeDocumentKeepsOrder) {
    const std::vector<Chunk> chunks = {chunk("One.", SemanticBoundaryType::SENTENCE, 1),
                                       chunk("Two?", SemanticBoundaryType::PARAGRAPH, 2)};
    const auto plans = ProsodyPlanner().analyze_document(chunks);
    // The size is asserted first so that a missing plan stops the test before `plans[1]` is read.
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[1].chunk_index, 2);
    EXPECT_EQ(plans[1].text, "Two?");
}

// Writes 16-bit samples with the low byte first, so 1000 (0x03E8) becomes E8 03. The result has
// two bytes per sample: 24000 samples are 48000 bytes, or one second of mono sound at 24000 Hz.
std::string pcm_of(std::size_t samples, std::int16_t value) {
    std::string out;
    for (std::size_t i = 0; i < samples; ++i) {
        out.push_back(static_cast<char>(value & 0xFF));
        out.push_back(static_cast<char>((value >> 8) & 0xFF));
    }
    return out;
}

TEST(ProsodyScore, Cases) {
    const std::vector<std::string> twelve_texts(12, std::string(14, 'x'));
    const std::vector<std::string> twelve_parts(12, pcm_of(24000, 1000));  // 1 s each
    // The last arguments are sample rate, channels and bytes per sample. All twelve chunks run at
    // 14 characters per second, so the rate costs nothing and the 20 points lost come from the
    // number of chunks alone.
    auto s = compute_prosody_score(twelve_texts, twelve_parts, 24000, 1, 2);
    EXPECT_EQ(s.chunk_count, 12);
    EXPECT_EQ(s.score, 80);
    EXPECT_EQ(s.avg_chars_per_sec, 14.0);
    EXPECT_EQ(s.reasons, (std::vector<std::string>{"Many chunks; boundary stability risk.",
                                                   "Too many chunks; voice resets likely."}));

    // Text without any audio parts scores 0 instead of raising an error.
    s = compute_prosody_score({"abc"}, {});
    EXPECT_EQ(s.score, 0);
    EXPECT_EQ(s.reasons, (std::vector<std::string>{"No audio/chunks."}));

    s = ProsodyPlanner().score({std::string(14, 'x')}, {pcm_of(24000, 500)});
    EXPECT_EQ(s.score, 100);
    EXPECT_EQ(s.reasons, (std::vector<std::string>{"Prosody appears stable."}));

    // Rates 5 and 15: cv 0.5 -> 35 off (capped); average 10 -> slow.
    s = compute_prosody_score({std::string(5, 'x'), std::string(15, 'x')},
                              {pcm_of(24000, 100), pcm_of(24000, 100)});
    // The mean is 10 and both rates lie 5 away from it, so the deviation is divided by the full
    // count: 5 / 10 = 0.5. Dividing by count minus one would give about 0.71.
    EXPECT_EQ(s.cps_cv, 0.5);
    // The uneven rate takes 35 points and the slow average 8, leaving 57. Only the slow average
    // adds a reason.
    EXPECT_EQ(s.score, 100 - 35 - 8);
    EXPECT_EQ(s.reasons, (std::vector<std::string>{"Very slow pacing avg_cps=10.0."}));
    // 12000 samples last half a second, so 20 characters give 20 / 0.5 = 40 per second.
    s = compute_prosody_score({std::string(20, 'x')}, {pcm_of(12000, 100)});  // 40 cps
    EXPECT_EQ(s.reasons, (std::vector<std::string>{"Very fast pacing avg_cps=40.0."}));
    // Empty audio: rate 0.0.
    s = compute_prosody_score({"x"}, {""});
    EXPECT_EQ(s.avg_chars_per_sec, 0.0);
    // The four bytes would be one whole sample at this width, so it is the sample width of 4 that
    // is rejected, not the length of the data.
    EXPECT_THROW(compute_prosody_score({"x"}, {"abcd"}, 24000, 1, 4), InvalidArgumentError);
}

}  // namespace
}  // namespace quillsong
