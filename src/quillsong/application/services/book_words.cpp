/*
 * Maps chunks of spoken text back to the matching stretches of the book's own text. The spoken
 * chunks are first joined again into paragraphs, and each chunk's start and end are noted as a
 * paragraph number and a code point offset. The book's text is cut into paragraphs too, and
 * book_offset carries both ends of a chunk over, by sentence or else by share of words. Inside a
 * paragraph, one chunk's end and the next one's start land on the same cut, so the shown texts
 * join without gap or overlap.
 */
#include "quillsong/application/services/book_words.h"

#include <algorithm>
#include <cstddef>

#include "quillsong/application/services/text_patterns.h"
#include "quillsong/common/utf8.h"

namespace quillsong {

namespace {

bool ends_sentence(char32_t c) {
    return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026' || c == U'\u17D4' ||
           c == U'\u17D5';
}

// Offsets (code points) just after each sentence of a paragraph: a mark followed by whitespace
// or the end. The last one is the paragraph's end.
std::vector<std::size_t> sentence_ends(const std::u32string& paragraph) {
    // A mark inside a number doesn't count, because no whitespace follows it: "It cost 3.50. Yes."
    // has its ends at 13 and 18.
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < paragraph.size(); ++i) {
        if (ends_sentence(paragraph[i]) &&
            (i + 1 == paragraph.size() || utf8::is_space(paragraph[i + 1]))) {
            out.push_back(i + 1);
        }
    }
    // Text after the last mark counts as a sentence of its own, and an empty paragraph gives the
    // one offset 0, so the result is never empty.
    if (out.empty() || out.back() != paragraph.size()) {
        out.push_back(paragraph.size());
    }
    return out;
}

// Offsets of the starts of the words of a paragraph.
std::vector<std::size_t> word_starts(const std::u32string& paragraph) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < paragraph.size(); ++i) {
        if (!utf8::is_space(paragraph[i]) && (i == 0 || utf8::is_space(paragraph[i - 1]))) {
            out.push_back(i);
        }
    }
    return out;
}

// Where an offset of the spoken paragraph falls in the book's paragraph.
std::size_t book_offset(const std::u32string& spoken, const std::u32string& book,
                        std::size_t offset) {
    if (offset == 0) {
        return 0;
    }
    if (offset >= spoken.size()) {
        return book.size();
    }
    const std::vector<std::size_t> said = sentence_ends(spoken);
    const std::vector<std::size_t> shown = sentence_ends(book);
    if (said.size() == shown.size()) {
        for (std::size_t k = 0; k < said.size(); ++k) {
            // A chunk's start lies after the space that joined it to the chunk before, so an
            // offset also matches when only whitespace separates it from the sentence end: in
            // "Hello. Bye." the offsets 6 and 7 both give the end of the book's first sentence.
            if (said[k] == offset ||
                (said[k] < offset &&
                 std::all_of(spoken.begin() + static_cast<std::ptrdiff_t>(said[k]),
                             spoken.begin() + static_cast<std::ptrdiff_t>(offset),
                             [](char32_t c) { return utf8::is_space(c); }))) {
                return shown[k];
            }
        }
    }
    const std::vector<std::size_t> said_words = word_starts(spoken);
    const std::vector<std::size_t> shown_words = word_starts(book);
    if (said_words.empty() || shown_words.empty()) {
        return book.size();
    }
    // Counts the words that begin before the offset and takes the same share of the book's words,
    // rounded: with 3 of 6 spoken words before the cut and 4 words in the book, (3 * 4 + 3) / 6
    // gives 2, so the cut falls before the book's third word.
    const auto before = static_cast<std::size_t>(
        std::lower_bound(said_words.begin(), said_words.end(), offset) - said_words.begin());
    // Capped at the last word, since rounding up can give an index one past the end.
    const std::size_t word =
        std::min(shown_words.size() - 1,
                 (before * shown_words.size() + said_words.size() / 2) / said_words.size());
    return word == 0 ? 0 : shown_words[word];
}

// The space the normaliser put between a mark and the quote it closes ("tonight, ”") taken out
// again where the book writes that mark and that quote together (",”"); a book that spaces them
// ("ទេ? »") keeps its space.
std::u32string unspaced_quotes(std::u32string shown, const std::u32string& book) {
    static constexpr std::u32string_view kMarks = U",.;:!?";
    static constexpr std::u32string_view kClosing = U"\u201D\u2019\u00BB\u203A\"";
    std::u32string out;
    out.reserve(shown.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        // Whitespace or the end after the quote tells a closing quote from an opening one, which
        // matters for the plain " that serves as both. The pair is looked up anywhere in the book,
        // not at this place.
        const bool inserted =
            shown[i] == U' ' && i > 0 && i + 1 < shown.size() &&
            kMarks.find(shown[i - 1]) != std::u32string_view::npos &&
            kClosing.find(shown[i + 1]) != std::u32string_view::npos &&
            (i + 2 == shown.size() || utf8::is_space(shown[i + 2])) &&
            book.find(std::u32string{shown[i - 1], shown[i + 1]}) != std::u32string::npos;
        if (!inserted) {
            out.push_back(shown[i]);
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> book_words_of_chunks(const std::vector<Chunk>& chunks,
                                              std::string_view book_text,
                                              const TextNormalizer& normalizer) {
    std::vector<std::string> spoken_texts;
    std::vector<SemanticBoundaryType> boundaries;
    for (const Chunk& chunk : chunks) {
        spoken_texts.push_back(chunk.text());
        boundaries.push_back(chunk.semantic_boundary_type());
    }
    return book_words_of_chunks(spoken_texts, boundaries, book_text, normalizer);
}

std::vector<std::string> book_words_of_chunks(const std::vector<std::string>& spoken_texts,
                                              const std::vector<SemanticBoundaryType>& boundaries,
                                              std::string_view book_text,
                                              const TextNormalizer& normalizer) {
    if (boundaries.size() != spoken_texts.size()) {
        return spoken_texts;
    }
    // The spoken paragraphs, and where each chunk starts and ends in them.
    struct Place {
        std::size_t paragraph = 0;
        std::size_t offset = 0;
    };
    std::vector<std::u32string> spoken_paragraphs(1);
    std::vector<std::pair<Place, Place>> places;
    for (std::size_t c = 0; c < spoken_texts.size(); ++c) {
        // `open` must not be used after the pieces are added below, because emplace_back may move
        // the paragraphs.
        std::u32string& open = spoken_paragraphs.back();
        if (!open.empty()) {
            open += U' ';
        }
        // Taken after the joining space, so the offset points at the chunk's first character.
        const Place from{spoken_paragraphs.size() - 1, spoken_paragraphs.back().size()};
        // A chunk can hold several paragraphs: "A\n\nB" as the first chunk puts A in paragraph 0
        // and B in paragraph 1, and its place runs from (0, 0) to (1, 1).
        const std::vector<std::string> pieces = utf8::split(spoken_texts[c], "\n\n");
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            if (k > 0) {
                spoken_paragraphs.emplace_back();
            }
            spoken_paragraphs.back() += utf8::decode(pieces[k]);
        }
        places.emplace_back(from,
                            Place{spoken_paragraphs.size() - 1, spoken_paragraphs.back().size()});
        // The last chunk opens no new paragraph; an empty one at the end would upset the count
        // compared below.
        if (boundaries[c] == SemanticBoundaryType::PARAGRAPH && c + 1 < spoken_texts.size()) {
            spoken_paragraphs.emplace_back();
        }
    }

    // The book's paragraphs, spaced as the normaliser spaces them.
    std::vector<std::u32string> book_paragraphs;
    for (const std::string& paragraph : text_patterns::split_paragraphs(
             normalizer.normalize_punctuation(normalizer.clean_text(book_text)))) {
        const std::u32string trimmed = utf8::trim32(utf8::decode(paragraph));
        if (!trimmed.empty()) {
            book_paragraphs.push_back(trimmed);
        }
    }
    if (book_paragraphs.size() != spoken_paragraphs.size()) {
        return spoken_texts;
    }

    // Decoded from the text as given, because the normaliser's own spacing would hide how the book
    // writes a mark and its quote.
    const std::u32string book_written = utf8::decode(book_text);
    std::vector<std::string> out;
    for (const auto& [from, to] : places) {
        std::u32string shown;
        for (std::size_t p = from.paragraph; p <= to.paragraph; ++p) {
            const std::u32string& book = book_paragraphs[p];
            const std::size_t start =
                p == from.paragraph ? book_offset(spoken_paragraphs[p], book, from.offset) : 0;
            const std::size_t end = p == to.paragraph
                                        ? book_offset(spoken_paragraphs[p], book, to.offset)
                                        : book.size();
            if (!shown.empty()) {
                shown += U"\n\n";
            }
            // std::max keeps the unsigned length from wrapping around should the end map before
            // the start.
            shown +=
                utf8::trim32(std::u32string_view(book).substr(start, std::max(start, end) - start));
        }
        out.push_back(utf8::encode(unspaced_quotes(utf8::trim32(shown), book_written)));
    }
    return out;
}

}  // namespace quillsong
