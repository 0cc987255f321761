#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <tuple>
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

TEST(ChunkingService, LongSentenceIsCutAtTheLastSpaceWithinTheLimit) {
    std::string text;
    for (int i = 0; i < 400; ++i) {
        text += "word ";
    }
    text = utf8::trim(text);  // 1999 characters, no terminator
    text += "s";
    const auto chunks = ChunkingService().split_with_metadata(text).chunks;  // limit 900
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].char_count(), 899);  // 180 words; the space after them is dropped
    EXPECT_EQ(chunks[1].char_count(), 899);
    EXPECT_EQ(chunks[2].char_count(), 200);
    EXPECT_EQ(chunks[0].semantic_boundary_type(), SemanticBoundaryType::UNKNOWN);
    EXPECT_EQ(chunks[0].pause_hint(), std::nullopt);
    EXPECT_EQ(chunks[2].semantic_boundary_type(), SemanticBoundaryType::PARAGRAPH);
    EXPECT_EQ(chunks[2].carry_over_context(), "word word word word words");
}

// Khmer words with subscripts (COENG + consonant), dependent vowels and signs.
const char* const kKhmerWords[] = {"ស្ត្រី", "ភាសាខ្មែរ", "សិស្ស", "ក្មេងៗ",
                                   "ញ៉ាំ",  "ព្រះអាទិត្យ", "រៀន", "ចំណេះដឹង"};

// `length` characters (at least) of Khmer words without any space between them.
std::string khmer_without_spaces(std::size_t length) {
    std::string out;
    for (std::size_t i = 0, count = 0; count < length; ++i) {
        const char* word = kKhmerWords[i % std::size(kKhmerWords)];
        out += word;
        count += utf8::length(word);
    }
    return out;
}

bool is_khmer_sign(char32_t c) {
    return (c >= U'\u17B6' && c <= U'\u17D3') || c == U'\u17DD';
}

std::string without_whitespace(const std::string& text) {
    return utf8::join(utf8::split_whitespace(text), "");
}

TEST(ChunkingService, NoChunkIsLongerThanTheLimit) {
    std::string latin_run;  // Latin letters with combining accents, no space
    for (int i = 0; i < 200; ++i) {
        latin_run += "cafe\u0301re\u0301sume\u0301";
    }
    std::string mixed;  // Khmer runs without spaces between a few English words
    for (int i = 0; i < 40; ++i) {
        mixed += khmer_without_spaces(700) + " Python API " + khmer_without_spaces(300) + "។ ";
    }
    const std::string khmer_line = khmer_without_spaces(68266);  // 204,804 bytes of UTF-8
    const struct {
        const char* name;
        std::string text;
        config::AdaptiveChunkPolicy policy;
    } cases[] = {
        {"latin words, no marks", std::string(5000, 'a') + " " + sentence(3000, ""), {}},
        {"latin with combining marks, no spaces",
         latin_run,
         {.base_max_chars = 50, .max_chars = 77}},
        {"khmer line, no spaces", khmer_line, {}},
        {"khmer, tiny limit", khmer_without_spaces(500), {.base_max_chars = 5, .max_chars = 7}},
        {"mixed khmer and english", mixed, {}},
        {"mark at the limit",
         khmer_without_spaces(20) + "។",
         {.base_max_chars = 10, .max_chars = 20}},
        {"mark after a space", "word word word word ។", {.base_max_chars = 5, .max_chars = 20}},
        {"packing limit above the maximum", mixed, {.base_max_chars = 2000, .max_chars = 900}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chunks = ChunkingService(c.policy).split_with_metadata(c.text).chunks;
        ASSERT_FALSE(chunks.empty());
        std::string joined;
        std::u32string previous;
        for (const Chunk& chunk : chunks) {
            EXPECT_LE(chunk.char_count(), c.policy.max_chars);
            const std::u32string text = utf8::decode(chunk.text());
            ASSERT_FALSE(text.empty());
            EXPECT_FALSE(is_khmer_sign(text.front())) << chunk.index();
            EXPECT_FALSE(text.front() == U'\u0301' || text.front() == U'\u17D4') << chunk.index();
            EXPECT_FALSE(!previous.empty() && previous.back() == U'\u17D2') << chunk.index();
            if (chunk.semantic_boundary_type() == SemanticBoundaryType::UNKNOWN) {
                EXPECT_EQ(chunk.pause_hint(), std::nullopt);
            }
            joined += chunk.text();
            previous = text;
        }
        EXPECT_EQ(without_whitespace(joined), without_whitespace(c.text));
    }

    // The long Khmer line is cut as late as its clusters allow: only the last chunk is short.
    const auto chunks = ChunkingService().split_with_metadata(khmer_line).chunks;
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
        EXPECT_GE(chunks[i].char_count(), 890) << i;
    }
    EXPECT_EQ(chunks.front().semantic_boundary_type(), SemanticBoundaryType::UNKNOWN);
    EXPECT_EQ(chunks.back().semantic_boundary_type(), SemanticBoundaryType::PARAGRAPH);
}

TEST(ChunkingService, KhmerSentencesAndParagraphs) {
    const config::AdaptiveChunkPolicy small{.base_max_chars = 10, .min_chars = 0};
    const ChunkingService service(small);
    EXPECT_EQ(service.split("សួស្តី។ អរុណសួស្តី។ លាហើយ។"), (Texts{"សួស្តី។", "អរុណសួស្តី។", "លាហើយ។"}));
    // Two paragraphs separated by CR LF CR LF.
    const auto chunks =
        ChunkingService(config::AdaptiveChunkPolicy{.base_max_chars = 5, .min_chars = 0})
            .split_with_metadata("One.\r\n\r\nTwo.")
            .chunks;
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].index(), 1);
    EXPECT_EQ(chunks[1].index(), 2);
    EXPECT_EQ(chunks[0].semantic_boundary_type(), SemanticBoundaryType::PARAGRAPH);
    EXPECT_EQ(chunks[1].semantic_boundary_type(), SemanticBoundaryType::PARAGRAPH);
    // Three and four line feeds each give one break, kept as one blank line where paragraphs
    // share a chunk; inner single line feeds stay.
    EXPECT_EQ(ChunkingService().split("a\nb\n\n\nc\n\n\n\nd"), (Texts{"a\nb\n\nc\n\nd"}));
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

TEST(ChunkingService, SectionsAreSplitApartAndNumberedOn) {
    const ChunkingService service;
    // Without sections the two sentences share a chunk; cut between them, each ends a section
    // with the long pause, whatever its last mark.
    ASSERT_EQ(service.split_with_metadata("It was late. Chapter Two starts?").chunks.size(), 1u);
    const SectionSplitResult split = service.split_sections(
        {"It was late. ", "Chapter Two starts?", " \n ", "Last one.\n\nEnd."});
    std::vector<std::tuple<int, std::string, std::string>> chunks;
    for (const Chunk& chunk : split.chunks) {
        chunks.emplace_back(chunk.index(), chunk.text(), chunk.pause_hint().value_or(""));
        EXPECT_EQ(chunk.semantic_boundary_type(), SemanticBoundaryType::PARAGRAPH);
    }
    EXPECT_EQ(chunks, (std::vector<std::tuple<int, std::string, std::string>>{
                          {1, "It was late.", "long_pause"},
                          {2, "Chapter Two starts?", "long_pause"},
                          {3, "Last one.\n\nEnd.", "long_pause"}}));
    EXPECT_EQ(split.first_chunks, (std::vector<int>{1, 2, 0, 3}));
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

TEST(AdaptiveChunker, NoCutInsideProtectedTokens) {
    // M = 650, m = 357: the full stop of the token at 500 would be the best cut, but it belongs
    // to the token, so the Khmer full stop at 420 wins.
    for (const std::u32string token : {U" e.g. ", U" 10.5 ", U" a@b.com ", U" README.md "}) {
        std::u32string text(1100, U'ក');
        text.replace(500, token.size(), token);
        text[420] = U'។';
        const auto pieces = AdaptiveChunker().split(utf8::encode(text));
        ASSERT_EQ(pieces.size(), 2u) << utf8::encode(token);
        EXPECT_EQ(utf8::length(pieces[0]), 421u) << utf8::encode(token);
    }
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

TEST(ChunkingService, ASentenceLongerThanAChunkIsCutAtAClauseBoundary) {
    const ChunkingService service(
        config::AdaptiveChunkPolicy{.base_max_chars = 60, .min_chars = 0, .max_chars = 80});
    const std::string sentence =
        "The committee met on Monday to review the budget, the plans for the new building and "
        "the staff rota for the summer months, but no decision was taken about the roof.";
    const std::vector<Chunk> chunks = service.split_with_metadata(sentence).chunks;
    ASSERT_GE(chunks.size(), 2u);
    // Each cut falls at the last clause boundary of the window - before a conjunction, after a
    // comma - and no full stop is added: a chunk that ends after a comma is a clause with the
    // clause pause, one that ends before "and" has no pause of its own.
    EXPECT_EQ(chunks[0].text(),
              "The committee met on Monday to review the budget, the plans for the new building");
    EXPECT_EQ(chunks[0].semantic_boundary_type(), SemanticBoundaryType::UNKNOWN);
    EXPECT_EQ(chunks[1].text(), "and the staff rota for the summer months,");
    EXPECT_EQ(chunks[1].semantic_boundary_type(), SemanticBoundaryType::CLAUSE);
    EXPECT_EQ(chunks[1].pause_hint(), "clause_pause");
    for (const Chunk& chunk : chunks) {
        EXPECT_FALSE(chunk.text().ends_with(".") && &chunk != &chunks.back()) << chunk.text();
    }
    std::string joined;
    for (const Chunk& chunk : chunks) {
        joined += (joined.empty() ? "" : " ") + chunk.text();
        EXPECT_LE(utf8::length(chunk.text()), 80u);
    }
    EXPECT_EQ(joined, sentence);
}

}  // namespace
}  // namespace quillsong
