#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillsong/application/services/adaptive_chunker.h"
#include "quillsong/application/services/chunking_service.h"
#include "quillsong/application/services/legacy_chunking_service.h"
#include "quillsong/common/utf8.h"

namespace quillsong {
namespace {

using Texts = std::vector<std::string>;

// A sentence of exactly `length` characters made of words, ending with `mark`.
std::string sentence(std::size_t length, const std::string& mark = ".") {
    std::string out;
    while (out.size() + mark.size() < length) {
        out += (out.size() % 6 == 5) ? ' ' : 'x';
    }
    return out + mark;
}

TEST(ChunkingService, BlankInputGivesNoChunks) {
    const ChunkingService service;
    for (const char* text : {"", "   ", "\n\n\r\n\t"}) {
        EXPECT_TRUE(service.split_with_metadata(text).chunks.empty());
        EXPECT_TRUE(AdaptiveChunker().split(text).empty());
    }
}

TEST(ChunkingService, SingleShortParagraph) {
    const auto chunks = ChunkingService().split_with_metadata("Hello there. How are you?").chunks;
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].index(), 1);
    EXPECT_EQ(chunks[0].text(), "Hello there. How are you?");
    EXPECT_EQ(chunks[0].semantic_boundary_type(), SemanticBoundaryType::PARAGRAPH);
    EXPECT_EQ(chunks[0].pause_hint(), "long_pause");
    EXPECT_EQ(chunks[0].carry_over_context(), "Hello there. How are you?");
    EXPECT_EQ(chunks[0].token_count(), 5);
    EXPECT_EQ(chunks[0].char_count(), 25);
}

TEST(ChunkingService, GreedyPackingAndBoundaries) {
    const ChunkingService service;  // base 650
    const std::string a = sentence(300), b = sentence(300), c = sentence(300);
    auto chunks = service.split_with_metadata(a + " " + b + " " + c).chunks;
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].text(), a + " " + b);
    EXPECT_EQ(chunks[0].char_count(), 601);
    EXPECT_EQ(chunks[0].semantic_boundary_type(), SemanticBoundaryType::SENTENCE);
    EXPECT_EQ(chunks[0].pause_hint(), "sentence_pause");
    EXPECT_EQ(chunks[1].index(), 2);
    EXPECT_EQ(chunks[1].semantic_boundary_type(), SemanticBoundaryType::PARAGRAPH);

    const std::string q = sentence(300, "?"), e = sentence(300, "!");
    EXPECT_EQ(service.split_with_metadata(a + " " + q + " " + c).chunks[0].pause_hint(),
              "question_pause");
    EXPECT_EQ(service.split_with_metadata(a + " " + e + " " + c).chunks[0].pause_hint(),
              "emphatic_pause");

    // Exactly the limit is accepted; one more character starts a new chunk.
    EXPECT_EQ(service.split_with_metadata(sentence(324) + " " + sentence(325)).chunks.size(), 1u);
    EXPECT_EQ(service.split_with_metadata(sentence(325) + " " + sentence(325)).chunks.size(), 2u);
}

TEST(ChunkingService, LongSentenceIsNeverCut) {
    std::string text;
    for (int i = 0; i < 400; ++i) {
        text += "word ";
    }
    text = utf8::trim(text);  // 1999 characters, no terminator
    text += "s";
    const auto chunks = ChunkingService().split_with_metadata(text).chunks;
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].char_count(), 2000);
    EXPECT_EQ(chunks[0].carry_over_context(), "word word word word words");
}

TEST(ChunkingService, KhmerSentencesAndParagraphs) {
    const config::AdaptiveChunkPolicy small{.base_max_chars = 10};
    const ChunkingService service(small);
    EXPECT_EQ(service.split("សួស្តី។ អរុណសួស្តី។ លាហើយ។"), (Texts{"សួស្តី។", "អរុណសួស្តី។", "លាហើយ។"}));
    // Two paragraphs separated by CR LF CR LF.
    const auto chunks = ChunkingService().split_with_metadata("One.\r\n\r\nTwo.").chunks;
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].index(), 1);
    EXPECT_EQ(chunks[1].index(), 2);
    EXPECT_EQ(chunks[0].semantic_boundary_type(), SemanticBoundaryType::PARAGRAPH);
    EXPECT_EQ(chunks[1].semantic_boundary_type(), SemanticBoundaryType::PARAGRAPH);
    // Three and four line feeds each give one break; inner single line feeds stay.
    EXPECT_EQ(ChunkingService().split("a\nb\n\n\nc\n\n\n\nd"), (Texts{"a\nb", "c", "d"}));
}

TEST(ChunkingService, SentenceRules) {
    const ChunkingService service;
    // Extra terminators after the first belong to no sentence.
    EXPECT_EQ(service.split("Wait... what"), (Texts{"Wait. what"}));
    EXPECT_EQ(service.split("Really?! Yes"), (Texts{"Really? Yes"}));
    // A paragraph of terminators only is one sentence.
    EXPECT_EQ(service.split("?!"), (Texts{"?!"}));
    // A full stop between digits belongs to its number, so packing adds no space inside it.
    const ChunkingService tiny(config::AdaptiveChunkPolicy{.base_max_chars = 1});
    EXPECT_EQ(tiny.split("Pi is ៣.១៤ today. v2.10.3 ok. End 5."),
              (Texts{"Pi is ៣.១៤ today.", "v2.10.3 ok.", "End 5."}));
    EXPECT_EQ(tiny.split("1.a"), (Texts{"1.", "a"}));  // a letter after it: a sentence end
    EXPECT_EQ(service.split_with_metadata("It is 3.5").chunks[0].carry_over_context(), "It is 3.5");
}

TEST(ChunkingService, CarryOver) {
    const ChunkingService service;
    EXPECT_EQ(
        service.split_with_metadata("one two three four five six").chunks[0].carry_over_context(),
        "two three four five six");
    EXPECT_EQ(service.split_with_metadata("one two three four").chunks[0].carry_over_context(),
              "one two three four");
    // The last 140 characters up to the last terminator, plus up to 20 after it, stripped.
    const std::string head(200, 'a');
    const std::string tail = " and then twenty-five more";
    const auto carry =
        service.split_with_metadata(head + "." + tail).chunks[0].carry_over_context();
    EXPECT_EQ(*carry, std::string(139, 'a') + "." + tail.substr(0, 20));
}

TEST(ChunkingService, AnalyzeTextStructure) {
    const Json info = ChunkingService().analyze_text_structure("One two. Three!\n\nFour five six");
    EXPECT_EQ(info["paragraph_count"], 2);
    EXPECT_EQ(info["sentence_count"], 3);
    EXPECT_EQ(info["total_words"], 6);
    EXPECT_EQ(info["total_chars"], 30);
    EXPECT_DOUBLE_EQ(info["avg_words_per_sentence"].get<double>(), 2.0);
    EXPECT_DOUBLE_EQ(info["avg_chars_per_sentence"].get<double>(), 10.0);
    EXPECT_EQ(ChunkingService().analyze_text_structure("")["avg_words_per_sentence"], 0.0);
}

std::string long_english_sentences(std::size_t words_per_sentence, std::size_t sentences) {
    std::string out;
    for (std::size_t s = 0; s < sentences; ++s) {
        for (std::size_t w = 0; w < words_per_sentence; ++w) {
            out += "lorem ";
        }
        out += "end. ";
    }
    return out;
}

TEST(AdaptiveChunker, ChooseMaxChars) {
    const std::string text = long_english_sentences(45, 3);
    EXPECT_EQ(
        AdaptiveChunker(config::AdaptiveChunkPolicy{.base_max_chars = 650}).choose_max_chars(text),
        450);
    EXPECT_EQ(AdaptiveChunker(config::AdaptiveChunkPolicy{.base_max_chars = 300, .min_chars = 280})
                  .choose_max_chars(text),
              280);
    // Khmer text of short sentences keeps the base; dense punctuation takes 50 off.
    EXPECT_EQ(AdaptiveChunker().choose_max_chars("សួស្តី។"), 650);
    EXPECT_EQ(AdaptiveChunker().choose_max_chars("ក,ក,ក,"), 600);
    EXPECT_EQ(
        AdaptiveChunker(config::AdaptiveChunkPolicy{.base_max_chars = 2000}).choose_max_chars(""),
        900);
}

TEST(AdaptiveChunker, FallsThroughToHardCut) {
    // Khmer letters (no Latin share): M = 650, m = 357 with the record default ratio 0.55.
    std::u32string text(1100, U'ក');
    text[100] = U'។';  // the only sentence mark, before m
    const AdaptiveChunker chunker;
    const auto pieces = chunker.split(utf8::encode(text));
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(utf8::length(pieces[0]), 650u);
    EXPECT_EQ(utf8::length(pieces[1]), 450u);
    // With commas allowed, a comma after m wins over the hard cut.
    std::u32string with_comma = text;
    with_comma[500] = U',';
    const auto comma_pieces =
        AdaptiveChunker(config::AdaptiveChunkPolicy{.avoid_comma_split = false})
            .split(utf8::encode(with_comma));
    EXPECT_EQ(utf8::length(comma_pieces[0]), 501u);
}

TEST(AdaptiveChunker, SafeCutsAndMergedRemainder) {
    std::u32string text(900, U'ក');
    text[400] = U'។';
    text[500] = U'(';
    text[600] = U'។';  // after the open bracket: unsafe, so the cut falls at 401
    const AdaptiveChunker chunker;
    auto pieces = chunker.split(utf8::encode(text));
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(utf8::length(pieces[0]), 401u);
    // Every candidate unsafe: the largest one is used.
    std::u32string unsafe(1200, U'ក');
    unsafe[10] = U'"';
    unsafe[400] = U'។';
    unsafe[600] = U'។';
    pieces = chunker.split(utf8::encode(unsafe));
    EXPECT_EQ(utf8::length(pieces[0]), 601u);
    // A remainder shorter than m joins the last piece, which may then exceed M.
    std::u32string merge(800, U'ក');
    merge[599] = U'។';
    pieces = chunker.split(utf8::encode(merge));
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(utf8::length(pieces[0]), 801u);  // 600 + " " + 200
    EXPECT_EQ(LegacyChunkingService().split(utf8::encode(merge)), pieces);
}

}  // namespace
}  // namespace quillsong
