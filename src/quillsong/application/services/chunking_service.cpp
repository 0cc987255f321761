#include "quillsong/application/services/chunking_service.h"

#include <algorithm>

#include "quillsong/application/services/protected_tokens.h"
#include "quillsong/application/services/text_patterns.h"
#include "quillsong/common/regex.h"
#include "quillsong/common/utf8.h"

namespace quillsong {

namespace {

// The carry-over excerpt reaches back this many code points, counted up to and including the
// chunk's last terminator, and takes up to kCarryOverAfter more behind it. Without a terminator
// the last kCarryOverWords words are used instead.
constexpr std::size_t kCarryOverBefore = 140;
constexpr std::size_t kCarryOverAfter = 20;
constexpr std::size_t kCarryOverWords = 5;

std::u32string trim_right32(const std::u32string& text) {
    std::size_t end = text.size();
    while (end > 0 && utf8::is_space(text[end - 1])) {
        --end;
    }
    return text.substr(0, end);
}

// True when the space at `i` follows a clause mark or comes before a conjunction.
bool is_clause_boundary(std::u32string_view text, std::size_t i) {
    static const std::u32string_view kMarks = U",;:\u2013\u2014";
    if (i > 0 && kMarks.find(text[i - 1]) != std::u32string_view::npos) {
        return true;
    }
    static const std::vector<std::u32string_view> kConjunctions = {
        U"and",     U"but",      U"or",     U"nor",    U"so",    U"yet",   U"because", U"while",
        U"whereas", U"although", U"though", U"unless", U"which", U"where", U"when"};
    std::size_t end = i + 1;
    while (end < text.size() && text[end] >= U'a' && text[end] <= U'z') {
        ++end;
    }
    if (end < text.size() && !utf8::is_space(text[end])) {
        return false;
    }
    const std::u32string_view word = text.substr(i + 1, end - i - 1);
    return std::find(kConjunctions.begin(), kConjunctions.end(), word) != kConjunctions.end();
}

}  // namespace

const std::u32string& ChunkingService::default_sentence_terminators() {
    static const std::u32string set = U".!?\u17D4\u17C8\u17F5\u2026";
    return set;
}

const std::u32string& ChunkingService::default_clause_markers() {
    static const std::u32string set = U",;-:\u2013\u2014";
    return set;
}

ChunkingService::ChunkingService(config::AdaptiveChunkPolicy policy,
                                 std::u32string sentence_terminators)
    : policy_(policy), sentence_terminators_(std::move(sentence_terminators)) {}

bool ChunkingService::is_terminator_at(const std::u32string& text, std::size_t i) const {
    constexpr char32_t kYuukaleapintu = U'\u17C8';
    // Invisible marks that may stand between the sign and the next letter: ZERO WIDTH SPACE,
    // NON-JOINER and JOINER, WORD JOINER and the byte order mark (ZERO WIDTH NO-BREAK SPACE).
    const auto invisible = [](char32_t mark) {
        return mark == U'\u200B' || mark == U'\u200C' || mark == U'\u200D' || mark == U'\u2060' ||
               mark == U'\uFEFF';
    };
    const char32_t c = text[i];
    if (sentence_terminators_.find(c) == std::u32string::npos) {
        return false;
    }
    // A decimal point or version dot between two digits belongs to its number.
    if (c == U'.' && i > 0 && i + 1 < text.size() && text_patterns::is_decimal_digit(text[i - 1]) &&
        text_patterns::is_decimal_digit(text[i + 1])) {
        return false;
    }
    // YUUKALEAPINTU ends words such as លក្ខណៈ: followed by a Khmer letter (across zero-width
    // spaces) the word or phrase goes on, and followed by another mark that mark is the end, so
    // the full stop after it is not lost.
    if (c == kYuukaleapintu) {
        std::size_t next = i + 1;
        while (next < text.size() && invisible(text[next])) {
            ++next;
        }
        if (next < text.size() &&
            ((text[next] >= U'\u1780' && text[next] <= U'\u17B3') ||
             sentence_terminators_.find(text[next]) != std::u32string::npos)) {
            return false;
        }
    }
    return true;
}

std::vector<bool> ChunkingService::terminators(const std::u32string& text) const {
    // The full stops of addresses, file names and dotted abbreviations end no sentence.
    const std::vector<bool> in_token =
        protected_tokens::inside_token(text, protected_tokens::TokenSet::VERBATIM);
    std::vector<bool> out(text.size(), false);
    for (std::size_t i = 0; i < text.size(); ++i) {
        out[i] = !in_token[i] && is_terminator_at(text, i);
    }
    return out;
}

std::vector<std::u32string> ChunkingService::paragraphs(std::string_view text) const {
    // Three line feeds in a row match once: "a\n\n\nb" splits into "a" and "\nb", and the trim
    // below removes the leftover break. Longer runs give blank pieces, which are dropped, so
    // callers never see an empty paragraph.
    static const Regex paragraph_break("\\n\\n|\\r\\n\\r\\n");
    std::vector<std::u32string> out;
    for (const std::string& piece : paragraph_break.split(text)) {
        std::u32string paragraph = utf8::decode(utf8::trim(piece));
        if (!paragraph.empty()) {
            out.push_back(std::move(paragraph));
        }
    }
    return out;
}

std::vector<std::u32string> ChunkingService::sentences(const std::u32string& paragraph) const {
    // Runs of non-terminators that end with one terminator, or reach the end of the paragraph;
    // terminators that follow a terminator belong to no sentence.
    std::vector<std::u32string> out;
    const std::size_t n = paragraph.size();
    const std::vector<bool> ends = terminators(paragraph);
    std::size_t i = 0;
    while (i < n) {
        if (ends[i]) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < n && !ends[j]) {
            ++j;
        }
        const std::size_t end = j < n ? j + 1 : n;
        std::u32string sentence = utf8::trim32(paragraph.substr(i, end - i));
        if (!sentence.empty()) {
            out.push_back(std::move(sentence));
        }
        i = end;
    }
    if (out.empty()) {
        out.push_back(utf8::trim32(paragraph));
    }
    return out;
}

std::vector<std::u32string> ChunkingService::cut_to_limit(const std::u32string& sentence,
                                                          std::size_t limit) const {
    std::vector<std::u32string> pieces;
    std::size_t start = 0;
    while (sentence.size() - start > limit) {
        const std::u32string_view rest(sentence.data() + start, sentence.size() - start);
        // The sentence's own mark stays with the words before it: no piece starts with one.
        const auto mark_follows = [&](std::size_t i) {
            while (i < rest.size() && utf8::is_space(rest[i])) {
                ++i;
            }
            return i < rest.size() && sentence_terminators_.find(rest[i]) != std::u32string::npos;
        };
        // A space at `limit` still leaves a piece of exactly `limit` characters. In the second
        // half of the window a line end comes first, then a clause boundary (after a comma,
        // semicolon, colon or dash, or before a conjunction), so the piece ends where a reader
        // pauses; only then any space.
        std::size_t cut = 0;
        std::size_t resume = 0;
        // A line end (in a list or a block of code) first, then a clause boundary.
        for (std::size_t i = limit; i > limit / 2; --i) {
            if (rest[i] == U'\n' && !mark_follows(i)) {
                cut = i;
                break;
            }
        }
        for (std::size_t i = limit; cut == 0 && i > limit / 2; --i) {
            if (utf8::is_space(rest[i]) && !mark_follows(i) && is_clause_boundary(rest, i)) {
                cut = i;
                break;
            }
        }
        for (std::size_t i = limit; cut == 0 && i > 0; --i) {
            if (utf8::is_space(rest[i]) && !mark_follows(i)) {
                cut = i;
                break;
            }
        }
        if (cut > 0) {
            resume = cut;
            while (cut > 0 && utf8::is_space(rest[cut - 1])) {
                --cut;
            }
            while (resume < rest.size() && utf8::is_space(rest[resume])) {
                ++resume;
            }
        } else {
            for (std::size_t i = limit; i > 0; --i) {
                if (text_patterns::is_cluster_boundary(rest, i) && !mark_follows(i)) {
                    cut = i;
                    break;
                }
            }
            if (cut == 0) {
                cut = limit;  // one cluster longer than the limit: nothing better is left
            }
            resume = cut;
        }
        pieces.emplace_back(rest.substr(0, cut));
        start += resume;
    }
    if (start < sentence.size()) {
        pieces.push_back(sentence.substr(start));
    }
    return pieces;
}

namespace {

// One sentence, or one piece of a sentence cut to the hard limit, with where it stands.
struct Unit {
    std::u32string text;
    std::size_t paragraph = 0;
    bool starts_paragraph = false;
    bool ends_paragraph = false;
    bool heading = false;  // the whole of a paragraph that reads as a heading
    bool lead_in = false;  // the end of a paragraph that ends with a colon ("as follows:")
};

bool ends_like_sentence(char32_t c) {
    return c == U'.' || c == U'!' || c == U'?' || c == U'\u17D4' || c == U'\u17D5' || c == U',' ||
           c == U';' || c == U':' || c == U'\u2026';
}

// A short single line that does not end like a sentence ("2.1. People around Debian", "Tip").
bool is_heading(const std::u32string& paragraph) {
    constexpr std::size_t kHeadingMax = 80;
    return !paragraph.empty() && paragraph.size() <= kHeadingMax &&
           paragraph.find(U'\n') == std::u32string::npos && !ends_like_sentence(paragraph.back());
}

std::size_t joined_length(const std::vector<Unit>& units, std::size_t from, std::size_t to) {
    std::size_t length = 0;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) {
            length += units[i].starts_paragraph ? 2 : 1;
        }
        length += units[i].text.size();
    }
    return length;
}

}  // namespace

ChunkingSplitResult ChunkingService::split_with_metadata(std::string_view text) const {
    ChunkingSplitResult result;
    if (utf8::trim(text).empty()) {
        return result;
    }
    const auto max_chars = static_cast<std::size_t>(std::max(1, policy_.max_chars));
    const auto limit =
        std::min(max_chars, static_cast<std::size_t>(std::max(1, policy_.base_max_chars)));
    // The shortest chunk wanted: `min_chars`, but at most half the target, so that a small target
    // still cuts where it says.
    const auto min_len =
        std::min(limit / 2, static_cast<std::size_t>(std::max(0, policy_.min_chars)));

    std::vector<Unit> units;
    const std::vector<std::u32string> paras = paragraphs(text);
    for (std::size_t p = 0; p < paras.size(); ++p) {
        const std::size_t first = units.size();
        for (const std::u32string& sentence : sentences(paras[p])) {
            for (std::u32string& piece : cut_to_limit(sentence, max_chars)) {
                units.push_back({.text = std::move(piece), .paragraph = p});
            }
        }
        if (units.size() > first) {
            units[first].starts_paragraph = true;
            units.back().ends_paragraph = true;
            units.back().lead_in = !units.back().text.empty() && units.back().text.back() == U':';
            if (is_heading(paras[p])) {
                for (std::size_t u = first; u < units.size(); ++u) {
                    units[u].heading = true;
                }
            }
        }
    }

    // Greedy packing across paragraphs: a chunk takes units while it stays within `limit` (or,
    // while it is still shorter than `min_len`, within the hard `max_chars`). When the next unit
    // does not fit, the chunk ends at its last paragraph end that leaves it at least `min_len`
    // long, else at its last sentence; a heading never ends a chunk that has more after it, nor
    // (when the chunk stays long enough without it) a paragraph ending with a colon.
    std::vector<std::pair<std::size_t, std::size_t>> groups;  // [from, to) in units
    std::size_t from = 0;
    std::size_t to = 0;
    while (to < units.size()) {
        if (to == from) {
            ++to;
            continue;
        }
        const std::size_t length = joined_length(units, from, to);
        const std::size_t cap = length < min_len ? max_chars : limit;
        if (joined_length(units, from, to + 1) <= cap) {
            ++to;
            continue;
        }
        std::size_t end = to;
        if (!units[to - 1].ends_paragraph) {
            for (std::size_t k = to - 1; k > from; --k) {
                if (units[k - 1].ends_paragraph && joined_length(units, from, k) >= min_len) {
                    end = k;
                    break;
                }
            }
        }
        // A heading goes with what follows it, unless it is all the chunk holds; so does a
        // paragraph that leads into what follows with a colon, when the chunk stays long enough.
        while (end > from && (units[end - 1].heading || units[end - 1].lead_in)) {
            std::size_t start = end - 1;
            while (start > from && !units[start].starts_paragraph) {
                --start;
            }
            if (start == from ||
                (!units[end - 1].heading && joined_length(units, from, start) < min_len)) {
                break;
            }
            end = start;
        }
        groups.emplace_back(from, end);
        from = end;
        to = std::max(to, from);
    }
    if (from < units.size()) {
        groups.emplace_back(from, units.size());
    }
    // A chunk shorter than `min_len` that is not the last joins its neighbour when the two fit
    // the hard limit: the next one first, else the one before.
    for (std::size_t g = 0; g + 1 < groups.size();) {
        const auto [a, b] = groups[g];
        if (joined_length(units, a, b) >= min_len) {
            ++g;
            continue;
        }
        if (joined_length(units, a, groups[g + 1].second) <= max_chars) {
            groups[g + 1].first = a;
            groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(g));
            continue;
        }
        if (g > 0 && joined_length(units, groups[g - 1].first, b) <= max_chars) {
            groups[g - 1].second = b;
            groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(g));
            continue;
        }
        ++g;
    }

    int index = 0;
    for (const auto& [a, b] : groups) {
        std::u32string chunk_text;
        for (std::size_t i = a; i < b; ++i) {
            if (i > a) {
                // A paragraph break inside a chunk is kept as a blank line.
                chunk_text += units[i].starts_paragraph ? U"\n\n" : U" ";
            }
            chunk_text += units[i].text;
        }
        const std::u32string stripped = trim_right32(chunk_text);
        const char32_t last = stripped.empty() ? U'\0' : stripped.back();

        const std::vector<bool> ends = terminators(chunk_text);

        SemanticBoundaryType boundary = SemanticBoundaryType::UNKNOWN;
        if (units[b - 1].ends_paragraph) {
            boundary = SemanticBoundaryType::PARAGRAPH;
        } else if (!stripped.empty() && ends[stripped.size() - 1]) {
            boundary = SemanticBoundaryType::SENTENCE;
        } else if (last == U',' || last == U';' || last == U':') {
            boundary = SemanticBoundaryType::CLAUSE;
        }

        std::optional<std::string> pause_hint;
        switch (boundary) {
            case SemanticBoundaryType::PARAGRAPH:
                pause_hint = "long_pause";
                break;
            case SemanticBoundaryType::SENTENCE:
                pause_hint = last == U'?'   ? "question_pause"
                             : last == U'!' ? "emphatic_pause"
                                            : "sentence_pause";
                break;
            case SemanticBoundaryType::CLAUSE:
                pause_hint = "clause_pause";
                break;
            default:
                break;
        }

        std::optional<std::string> carry_over;
        std::size_t last_terminator = std::u32string::npos;
        for (std::size_t i = 0; i < chunk_text.size(); ++i) {
            if (ends[i]) {
                last_terminator = i;
            }
        }
        const std::string utf8_text = utf8::encode(chunk_text);
        if (last_terminator == std::u32string::npos) {
            const auto words = utf8::split_whitespace(utf8_text);
            if (words.size() > kCarryOverWords) {
                carry_over = utf8::join(
                    std::vector<std::string>(words.end() - kCarryOverWords, words.end()), " ");
            } else {
                carry_over = utf8_text;
            }
        } else {
            const std::size_t end = last_terminator + 1;
            const std::size_t from = end > kCarryOverBefore ? end - kCarryOverBefore : 0;
            const std::u32string excerpt =
                utf8::trim32(chunk_text.substr(from, end + kCarryOverAfter - from));
            if (!excerpt.empty()) {
                carry_over = utf8::encode(excerpt);
            }
        }

        result.chunks.emplace_back(ChunkFields{
            .index = ++index,
            .text = utf8_text,
            .semantic_boundary_type = boundary,
            .carry_over_context = std::move(carry_over),
            .pause_hint = std::move(pause_hint),
        });
    }
    return result;
}

SectionSplitResult ChunkingService::split_sections(const std::vector<std::string>& sections) const {
    SectionSplitResult result;
    for (const std::string& section : sections) {
        const ChunkingSplitResult part = split_with_metadata(section);
        result.first_chunks.push_back(
            part.chunks.empty() ? 0 : static_cast<int>(result.chunks.size()) + 1);
        for (const Chunk& chunk : part.chunks) {
            ChunkFields fields = chunk.fields();
            fields.index = static_cast<int>(result.chunks.size()) + 1;
            result.chunks.emplace_back(std::move(fields));
        }
    }
    return result;
}

std::vector<std::string> ChunkingService::split(std::string_view text) const {
    std::vector<std::string> out;
    // The range-for keeps the whole temporary result alive through its chunks member, so the
    // references stay valid during the loop.
    for (const Chunk& chunk : split_with_metadata(text).chunks) {
        out.push_back(chunk.text());
    }
    return out;
}

Json ChunkingService::analyze_text_structure(std::string_view text) const {
    std::size_t paragraph_count = 0;
    std::size_t sentence_count = 0;
    for (const std::u32string& paragraph : paragraphs(text)) {
        ++paragraph_count;
        // Sentences are counted before any cutting or packing, so the number can differ from the
        // number of chunks.
        sentence_count += sentences(paragraph).size();
    }
    const std::size_t total_words = utf8::split_whitespace(text).size();
    const std::size_t total_chars = utf8::length(text);
    // The totals cover the whole input, spaces and paragraph breaks included. "Hi. Go now." has 2
    // sentences, 3 words and 11 characters, which gives averages of 1.5 and 5.5.
    const auto average = [&](std::size_t total) {
        return sentence_count == 0
                   ? 0.0
                   : static_cast<double>(total) / static_cast<double>(sentence_count);
    };
    Json out;
    out["paragraph_count"] = paragraph_count;
    out["sentence_count"] = sentence_count;
    out["total_words"] = total_words;
    out["total_chars"] = total_chars;
    out["avg_words_per_sentence"] = average(total_words);
    out["avg_chars_per_sentence"] = average(total_chars);
    return out;
}

}  // namespace quillsong
