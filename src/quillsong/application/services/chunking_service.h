#pragma once

// ChunkingService: the semantic splitter every synthesis run uses. Cuts speech-ready text into
// the chunks sent to the speech model one at a time. The text is split into paragraphs (at two
// line feeds or CR LF CR LF), paragraphs into sentences (each ends with one terminator), and whole
// sentences are packed greedily into chunks of at most `policy.base_max_chars` characters; a
// longer sentence becomes a chunk of its own. Chunks never span paragraphs.
//
// No chunk is ever longer than `policy.max_chars` (at least 1), whatever its spaces and marks: a
// sentence longer than that is cut into pieces first, each as long as possible: at the last
// whitespace within the limit (the whitespace is dropped); or else, for text without spaces such
// as Khmer, at the last place within the limit that splits no character cluster (never before a
// combining mark, a Khmer dependent vowel or sign, or a subscript COENG + consonant) and leaves no
// sentence mark at the start of a piece; or, when a cluster alone is longer than the limit, at
// the limit itself. The pieces are packed like sentences; a chunk that ends inside a cut sentence
// is UNKNOWN (or CLAUSE after a comma, semicolon or colon) and has no pause hint. Packing uses the
// smaller of the two limits when `base_max_chars` exceeds `max_chars`.
//
// Each Chunk carries its 1-based index (running across paragraphs), its text (sentences joined by
// single spaces), how it ends (PARAGRAPH for the last chunk of a paragraph, else SENTENCE, CLAUSE
// or UNKNOWN), a carry-over excerpt of its own ending and a pause hint ("long_pause",
// "question_pause", "emphatic_pause", "sentence_pause", "clause_pause" or none).
//
// Marks that end no sentence (they neither split sentences nor count for the carry-over or the
// boundary type): a full stop with a decimal digit directly before and after it ("3.14",
// "v2.10"); the marks inside a URL, an e-mail address, a file name or a dotted abbreviation
// ("e.g.", "Dr.", protected_tokens.h); and YUUKALEAPINTU U+17C8 when a Khmer letter follows it
// (invisible marks between - zero-width space, non-joiner, joiner, word joiner, U+FEFF - do not
// count), as inside លក្ខណៈពិសេស, or another sentence mark does
// (that mark then ends the sentence).
//
// Paragraphs are the normaliser's: it keeps every blank line as two line feeds.
//
// All lengths count code points. Immutable; safe to call from any thread, also concurrently.

#include <string>
#include <string_view>
#include <vector>

#include "quillsong/common/json.h"
#include "quillsong/config/settings.h"
#include "quillsong/domain/entities/chunk.h"

namespace quillsong {

struct ChunkingSplitResult {
    std::vector<Chunk> chunks;  // in reading order
};

// The result of split_sections: the chunks of all sections, numbered on across them, and for
// each section the number (1-based) of its first chunk, or 0 when it gave none.
struct SectionSplitResult {
    std::vector<Chunk> chunks;
    std::vector<int> first_chunks;
};

class ChunkingService {
  public:
    // FULL STOP, "!", "?", KHAN U+17D4, YUUKALEAPINTU U+17C8, LEK ATTAK PRAM U+17F5, "…".
    static const std::u32string& default_sentence_terminators();
    // Comma, semicolon, hyphen-minus, colon, EN DASH, EM DASH. Declared for callers; the
    // splitter itself does not read it.
    static const std::u32string& default_clause_markers();

    explicit ChunkingService(config::AdaptiveChunkPolicy policy = {},
                             std::u32string sentence_terminators = default_sentence_terminators());

    const config::AdaptiveChunkPolicy& policy() const { return policy_; }
    const std::u32string& sentence_terminators() const { return sentence_terminators_; }
    const std::u32string& clause_markers() const { return default_clause_markers(); }

    // Empty or blank text gives no chunks (the caller decides whether that is an error).
    ChunkingSplitResult split_with_metadata(std::string_view text) const;

    // Splits each section (a chapter's text) on its own, so no chunk spans two sections: the
    // last chunk of a section ends its last paragraph (PARAGRAPH, "long_pause"). The chunks are
    // those split_with_metadata gives each section, numbered on across the sections.
    SectionSplitResult split_sections(const std::vector<std::string>& sections) const;

    // The text of each chunk of split_with_metadata, in order.
    std::vector<std::string> split(std::string_view text) const;

    // Diagnostics: "paragraph_count", "sentence_count", "total_words", "total_chars",
    // "avg_words_per_sentence", "avg_chars_per_sentence" (divisions by the sentence count, 0.0
    // without sentences).
    Json analyze_text_structure(std::string_view text) const;

  private:
    std::vector<std::u32string> paragraphs(std::string_view text) const;
    std::vector<std::u32string> sentences(const std::u32string& paragraph) const;
    // The sentence itself when it fits `limit`, else its pieces (see above).
    std::vector<std::u32string> cut_to_limit(const std::u32string& sentence,
                                             std::size_t limit) const;
    bool is_terminator_at(const std::u32string& text, std::size_t i) const;
    // For each position of `text`, whether a sentence ends there (the rules above).
    std::vector<bool> terminators(const std::u32string& text) const;

    config::AdaptiveChunkPolicy policy_;
    std::u32string sentence_terminators_;
};

}  // namespace quillsong
