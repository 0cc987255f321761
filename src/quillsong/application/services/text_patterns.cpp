/*
 * Builds literal patterns, classifies code points and finds the places where a text may be
 * divided. Positions are counted in code points, so text is decoded from UTF-8 before it is split
 * and encoded again afterwards.
 */
#include "quillsong/application/services/text_patterns.h"

#include "quillsong/common/regex.h"
#include "quillsong/common/utf8.h"

namespace quillsong::text_patterns {

std::string escape(std::string_view literal) {
    std::string out;
    out.reserve(literal.size() * 2);
    for (const char c : literal) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up belong to multi-byte UTF-8 characters; a backslash between them would
        // break the character. "a.b" becomes "a\.b".
        const bool plain = u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_';
        if (!plain) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

std::string whole_word(std::string_view term) {
    return "\\b" + escape(term) + "\\b";
}

bool is_decimal_digit(char32_t code_point) {
    if (code_point < 0x80) {
        return code_point >= U'0' && code_point <= U'9';
    }
    // Compiled once, on the first call with a non-ASCII character; ASCII is answered above without
    // a regex.
    static const Regex digit("^\\d$");
    return digit.contains(utf8::encode(code_point));
}

bool is_combining_mark(char32_t code_point) {
    // Unicode has no combining marks below U+0300, so common Latin text skips the regex.
    if (code_point < 0x300) {
        return false;
    }
    static const Regex mark("^\\p{M}$");
    return mark.contains(utf8::encode(code_point));
}

bool is_cluster_boundary(std::u32string_view text, std::size_t i) {
    constexpr char32_t kCoeng = U'\u17D2';
    constexpr char32_t kZeroWidthNonJoiner = U'\u200C';
    constexpr char32_t kZeroWidthJoiner = U'\u200D';
    // Both ends count as boundaries, which also keeps the two reads below in range.
    if (i == 0 || i >= text.size()) {
        return true;
    }
    const char32_t c = text[i];
    const char32_t before = text[i - 1];
    // The consonant after a coeng is a subscript of the cluster before it.
    if (before == kCoeng || before == kZeroWidthJoiner) {
        return false;
    }
    // The range includes the coeng itself, so in U+1780 U+17D2 U+1781 position 1 is refused here
    // and position 2 by the check above.
    const bool khmer_sign = (c >= U'\u17B6' && c <= U'\u17D3') || c == U'\u17DD';
    if (khmer_sign || c == kZeroWidthJoiner || c == kZeroWidthNonJoiner) {
        return false;
    }
    return !is_combining_mark(c);
}

std::vector<std::string> split_paragraphs(std::string_view text) {
    const std::u32string t = utf8::decode(text);
    std::vector<std::string> out;
    const auto emit = [&](std::size_t from, std::size_t to) {
        if (from < to) {
            out.push_back(utf8::encode(std::u32string_view(t).substr(from, to - from)));
        }
    };
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < t.size()) {
        if (!utf8::is_space(t[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        std::size_t line_feeds = 0;
        while (end < t.size() && utf8::is_space(t[end])) {
            // "a \n \n b" has two line feeds in one whitespace run and gives "a" and "b"; "a\nb"
            // stays one piece.
            line_feeds += t[end] == U'\n' ? 1 : 0;
            ++end;
        }
        if (line_feeds >= 2) {
            emit(start, i);
            // Moves only at a blank line, so a shorter whitespace run stays inside the current
            // piece.
            start = end;
        }
        i = end;
    }
    emit(start, t.size());
    return out;
}

}  // namespace quillsong::text_patterns
