// The book's words of each chunk: what the subtitles show, digits, terms and tokens as the book
// writes them, cut where the spoken chunks are cut.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillsong/application/services/book_words.h"
#include "quillsong/application/services/chunking_service.h"
#include "quillsong/application/services/pronunciation_service.h"
#include "quillsong/application/services/text_normalizer.h"
#include "quillsong/application/services/text_pass.h"

namespace quillsong {
namespace {

struct Prepared {
    std::vector<Chunk> chunks;
    std::vector<std::string> shown;
};

Prepared prepare(const std::string& book, TextLanguage language, int base_max_chars = 650) {
    const TextNormalizer normalizer;
    const TextPassResult pass = run_text_pass(normalizer, PronunciationService(), book,
                                              {.language = language, .policy = "km_translit"});
    const ChunkingService chunker(
        config::AdaptiveChunkPolicy{.base_max_chars = base_max_chars, .min_chars = 0});
    Prepared out;
    out.chunks = chunker.split_with_metadata(pass.pronunciation.text).chunks;
    out.shown = book_words_of_chunks(out.chunks, book, normalizer);
    return out;
}

TEST(BookWords, ChunksShowTheBooksDigitsTermsAndTokens) {
    struct Case {
        std::string book;
        TextLanguage language;
        int base_max_chars;
        std::vector<std::string> spoken;
        std::vector<std::string> shown;
    };
    const std::vector<Case> cases = {
        {"សៀវភៅតម្លៃ $3.50 ។ យើងរៀន Python និង AI 2 ម៉ោង។\n\nសូមចូល https://example.org/a ។",
         TextLanguage::KHMER,
         650,
         {"សៀវភៅតម្លៃ ៣.៥០ dollars ។ យើងរៀន ភាយថុន និង A I ២ ម៉ោង។\n\nសូមចូល https://example.org/a ។"},
         {"សៀវភៅតម្លៃ $3.50 ។ យើងរៀន Python និង AI 2 ម៉ោង។\n\nសូមចូល https://example.org/a ។"}},
        // Cut inside a paragraph: after as many sentences as the spoken chunk holds.
        {"It cost $3.50 on 2024-01-15. Then e.g. the API was read. It ended.",
         TextLanguage::ENGLISH,
         30,
         {"It cost 3.50 dollars on 15/01/2024.", "Then e.g. the A P I was red.", "It ended."},
         {"It cost $3.50 on 2024-01-15.", "Then e.g. the API was read.", "It ended."}},
        // A closing quote stays against its mark as the book writes it, and apart from it where
        // the book spaces them.
        {"“Not tonight,” Mara said. \"Wait.\" Then: « ទៅណា? » he asked.",
         TextLanguage::ENGLISH,
         650,
         {"“Not tonight, ” Mara said. \"Wait. \" Then: « ទៅណា? » he asked."},
         {"“Not tonight,” Mara said. \"Wait.\" Then: « ទៅណា? » he asked."}},
    };
    for (const Case& c : cases) {
        const Prepared prepared = prepare(c.book, c.language, c.base_max_chars);
        std::vector<std::string> spoken;
        for (const Chunk& chunk : prepared.chunks) {
            spoken.push_back(chunk.text());
        }
        EXPECT_EQ(spoken, c.spoken) << c.book;
        EXPECT_EQ(prepared.shown, c.shown) << c.book;
    }
}

TEST(BookWords, TextsThatNoLongerMatchParagraphForParagraphStaySpoken) {
    // The book's paragraphs and the spoken ones disagree (here: the chunks come from another
    // text): the spoken texts are shown rather than a guess.
    const Prepared prepared = prepare("One.\n\nTwo.", TextLanguage::ENGLISH);
    const std::vector<std::string> shown =
        book_words_of_chunks(prepared.chunks, "One.\n\nTwo.\n\nThree.", TextNormalizer());
    EXPECT_EQ(shown, std::vector<std::string>{"One.\n\nTwo."});
}

}  // namespace
}  // namespace quillsong
