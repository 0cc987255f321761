#include "quillsong/application/services/dialogue_finder.h"

#include "quillsong/common/utf8.h"

#include <array>
#include <cstdint>
#include <optional>

namespace quillsong::application {

namespace {

// One code point at `at` (UTF-8; an invalid byte counts as itself), and its byte length.
std::pair<std::uint32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    std::uint32_t value = c;
    if (c >= 0xF0) {
        length = 4;
        value = c & 0x07;
    } else if (c >= 0xE0) {
        length = 3;
        value = c & 0x0F;
    } else if (c >= 0xC0) {
        length = 2;
        value = c & 0x1F;
    }
    if (at + length > text.size()) {
        return {c, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    }
    return {value, length};
}

// The code point that ends just before `at` (0 at the start).
std::uint32_t code_point_before(std::string_view text, std::size_t at) {
    if (at == 0) {
        return 0;
    }
    std::size_t start = at - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    return code_point_at(text, start).first;
}

bool is_space(std::uint32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xA0 || c == 0x200B ||
           c == 0x202F || c == 0x3000;
}

bool is_letter_or_digit(std::uint32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c >= 0xC0 && c <= 0x24F) || (c >= 0x1780 && c <= 0x17DD) ||
           (c >= 0x17E0 && c <= 0x17E9);
}

// Opening punctuation after which a quote may open ("(“", "—“", ":" and Khmer's "៖").
bool may_precede_quote(std::uint32_t c) {
    return c == 0 || is_space(c) || c == '(' || c == '[' || c == 0x2014 || c == 0x2013 ||
           c == ':' || c == 0x17D6;
}

struct QuotePair {
    std::uint32_t open;
    std::uint32_t close;
    bool word_bounded;  // apostrophe-like marks: opening after a boundary, closing before one
};

constexpr std::array<QuotePair, 6> kPairs{{
    {0x201C, 0x201D, false},  // “ ”
    {0x201E, 0x201C, false},  // „ “
    {0x00AB, 0x00BB, false},  // « »
    {0x2039, 0x203A, false},  // ‹ ›
    {0x2018, 0x2019, true},   // ‘ ’
    {'"', '"', true},         // " "
}};

bool is_dash(std::uint32_t c) {
    return c == 0x2014 || c == 0x2013;
}

// The end of the paragraph holding `at`: the first blank line after it, or the text's end.
std::size_t paragraph_end(std::string_view text, std::size_t at) {
    for (std::size_t i = at; i < text.size(); ++i) {
        if (text[i] != '\n') {
            continue;
        }
        std::size_t j = i + 1;
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\r')) {
            ++j;
        }
        if (j >= text.size() || text[j] == '\n') {
            return i;
        }
    }
    return text.size();
}

// The closing mark of `pair` opened before `from`, within `[from, limit)`; nullopt when none.
std::optional<std::pair<std::size_t, std::size_t>> find_close(std::string_view text,
                                                              std::size_t from, std::size_t limit,
                                                              const QuotePair& pair) {
    for (std::size_t i = from; i < limit;) {
        const auto [c, length] = code_point_at(text, i);
        if (c == pair.close) {
            const std::uint32_t next =
                i + length < text.size() ? code_point_at(text, i + length).first : 0;
            const std::uint32_t previous = code_point_before(text, i);
            if (!pair.word_bounded || (!is_letter_or_digit(next) && !is_space(previous))) {
                return std::make_pair(i, i + length);
            }
        }
        i += length;
    }
    return std::nullopt;
}

// Adds the span [quote_begin, quote_end) whose words lie in [begin, end), trimmed.
void add_span(std::string_view text, std::size_t quote_begin, std::size_t quote_end,
              std::size_t begin, std::size_t end, std::vector<DialogueSpan>& out) {
    while (begin < end && is_space(code_point_at(text, begin).first)) {
        begin += code_point_at(text, begin).second;
    }
    while (end > begin && is_space(code_point_before(text, end))) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        end = start;
    }
    if (begin >= end) {
        return;
    }
    out.push_back(
        {quote_begin, quote_end, begin, end, std::string(text.substr(begin, end - begin))});
}

// A dialogue line starting at `line` (its first non-space byte is a dash): the speech runs to
// the next spaced dash or the end of the line. Returns where scanning goes on.
std::size_t dialogue_line(std::string_view text, std::size_t dash, std::size_t dash_length,
                          std::vector<DialogueSpan>& out) {
    std::size_t line_end = text.find('\n', dash);
    if (line_end == std::string_view::npos) {
        line_end = text.size();
    }
    std::size_t end = line_end;
    for (std::size_t i = dash + dash_length; i < line_end;) {
        const auto [c, length] = code_point_at(text, i);
        if (is_dash(c) && is_space(code_point_before(text, i))) {
            end = i;
            break;
        }
        i += length;
    }
    add_span(text, dash, end, dash + dash_length, end, out);
    return end;
}

}  // namespace

std::vector<DialogueSpan> find_dialogue(std::string_view text) {
    std::vector<DialogueSpan> out;
    bool line_start = true;
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, length] = code_point_at(text, i);
        if (c == '\n') {
            line_start = true;
            i += length;
            continue;
        }
        if (line_start && (c == ' ' || c == '\t')) {
            i += length;
            continue;
        }
        if (line_start) {
            line_start = false;
            const bool hyphen = c == '-' && i + 1 < text.size() && text[i + 1] == ' ';
            if (is_dash(c) || hyphen) {
                i = dialogue_line(text, i, length, out);
                continue;
            }
        }
        const QuotePair* pair = nullptr;
        for (const QuotePair& candidate : kPairs) {
            if (candidate.open == c) {
                pair = &candidate;
                break;
            }
        }
        if (pair != nullptr &&
            (!pair->word_bounded || may_precede_quote(code_point_before(text, i)))) {
            const std::size_t limit = paragraph_end(text, i);
            if (const auto close = find_close(text, i + length, limit, *pair)) {
                add_span(text, i, close->second, i + length, close->first, out);
                i = close->second;
                continue;
            }
        }
        i += length;
    }
    // The spans are in order: one walk gives every offset in code points.
    std::size_t bytes = 0;
    std::size_t points = 0;
    for (DialogueSpan& span : out) {
        points += utf8::length(text.substr(bytes, span.begin - bytes));
        span.point_begin = points;
        points += utf8::length(text.substr(span.begin, span.end - span.begin));
        span.point_end = points;
        bytes = span.end;
    }
    return out;
}

}  // namespace quillsong::application
