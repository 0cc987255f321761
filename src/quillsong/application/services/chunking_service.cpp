#include "quillsong/application/services/chunking_service.h"

#include <algorithm>

#include "quillsong/application/services/protected_tokens.h"
#include "quillsong/application/services/text_patterns.h"
#include "quillsong/common/regex.h"
#include "quillsong/common/utf8.h"

namespace quillsong {

namespace {

constexpr std::size_t kCarryOverBefore = 140;
constexpr std::size_t kCarryOverAfter = 20;
constexpr std::size_t kCarryOverWords = 5;

std::u32string trim32(const std::u32string& text) {
    std::size_t start = 0;
    std::size_t end = text.size();
    while (start < end && utf8::is_space(text[start])) {
        ++start;
    }
    while (end > start && utf8::is_space(text[end - 1])) {
        --end;
    }
    return text.substr(start, end - start);
}

std::u32string trim_right32(const std::u32string& text) {
    std::size_t end = text.size();
    while (end > 0 && utf8::is_space(text[end - 1])) {
        --end;
    }
    return text.substr(0, end);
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
    constexpr char32_t kZeroWidthSpace = U'\u200B';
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
        while (next < text.size() && text[next] == kZeroWidthSpace) {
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
        std::u32string sentence = trim32(paragraph.substr(i, end - i));
        if (!sentence.empty()) {
            out.push_back(std::move(sentence));
        }
        i = end;
    }
    if (out.empty()) {
        out.push_back(trim32(paragraph));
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
        // A space at `limit` still leaves a piece of exactly `limit` characters.
        std::size_t cut = 0;
        std::size_t resume = 0;
        for (std::size_t i = limit; i > 0; --i) {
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

ChunkingSplitResult ChunkingService::split_with_metadata(std::string_view text) const {
    ChunkingSplitResult result;
    if (utf8::trim(text).empty()) {
        return result;
    }
    const auto max_chars = static_cast<std::size_t>(std::max(1, policy_.max_chars));
    const auto limit =
        std::min(max_chars, static_cast<std::size_t>(std::max(0, policy_.base_max_chars)));
    int index = 0;
    for (const std::u32string& paragraph : paragraphs(text)) {
        std::vector<std::u32string> pieces;
        for (const std::u32string& sentence : sentences(paragraph)) {
            for (std::u32string& piece : cut_to_limit(sentence, max_chars)) {
                pieces.push_back(std::move(piece));
            }
        }
        std::vector<std::u32string> groups;
        std::u32string current;
        bool has_current = false;
        for (const std::u32string& sentence : pieces) {
            if (!has_current) {
                current = sentence;
                has_current = true;
            } else if (current.size() + 1 + sentence.size() <= limit) {
                current += U' ';
                current += sentence;
            } else {
                groups.push_back(std::move(current));
                current = sentence;
            }
        }
        if (has_current) {
            groups.push_back(std::move(current));
        }

        for (std::size_t g = 0; g < groups.size(); ++g) {
            const std::u32string& chunk_text = groups[g];
            const std::u32string stripped = trim_right32(chunk_text);
            const char32_t last = stripped.empty() ? U'\0' : stripped.back();

            const std::vector<bool> ends = terminators(chunk_text);

            SemanticBoundaryType boundary = SemanticBoundaryType::UNKNOWN;
            if (g + 1 == groups.size()) {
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
                    trim32(chunk_text.substr(from, end + kCarryOverAfter - from));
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
        sentence_count += sentences(paragraph).size();
    }
    const std::size_t total_words = utf8::split_whitespace(text).size();
    const std::size_t total_chars = utf8::length(text);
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
