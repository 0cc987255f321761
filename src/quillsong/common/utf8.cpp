/*
 * Measures, cuts, trims and splits UTF-8 text by code points, and converts it to and from UTF-32.
 * decode_one is the base: the functions that need code point positions in UTF-8 step through the
 * text with it, so they agree on where each one starts, even in malformed input. Whitespace is
 * defined by one table, which feeds both is_space and the character class text used for regex
 * patterns. Case mapping, separator splitting and replacement compare bytes directly and do not
 * decode.
 */
#include "quillsong/common/utf8.h"

#include <cstdio>

namespace quillsong::utf8 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `pos`; returns the number of bytes used (1 for an invalid byte).
std::size_t decode_one(std::string_view s, std::size_t pos, char32_t& out) {
    // Requires pos < s.size(). The result is at least 1, which is what guarantees that the loops
    // calling this finish.
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    // need is the number of continuation bytes and min the smallest code point that may use this
    // length. For C3 A9, cp starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    std::size_t need = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        need = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        // Reached for a stray continuation byte (0x80 to 0xBF) and for 0xF8 to 0xFF, which start
        // no sequence.
        out = kReplacement;
        return 1;
    }
    // The last byte needed is at pos + need and must lie inside the text. E2 82 at the end is cut
    // short, so each of its two bytes becomes a U+FFFD.
    if (pos + need >= s.size()) {
        out = kReplacement;
        return 1;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        // Only the lead byte is consumed, so the byte that broke the sequence is decoded on its
        // own: C3 41 gives U+FFFD and then "A".
        if ((b & 0xC0) != 0x80) {
            out = kReplacement;
            return 1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (C0 80 yields 0, below 0x80), values past the Unicode range and
    // surrogates (ED A0 80 yields 0xD800).
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        out = kReplacement;
        return 1;
    }
    out = cp;
    return need + 1;
}

}  // namespace

std::u32string decode(std::string_view text) {
    std::u32string out;
    // The byte count is an upper bound, since every code point uses at least one byte.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        pos += decode_one(text, pos, cp);
        out.push_back(cp);
    }
    return out;
}

// The lead byte carries the length mark and the top bits, and each later byte carries six more.
// U+20AC becomes E2 82 AC.
std::string encode(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

std::string encode(std::u32string_view code_points) {
    std::string out;
    // Only a lower bound: the string grows further when code points need more than one byte.
    out.reserve(code_points.size());
    for (char32_t cp : code_points) {
        out += encode(cp);
    }
    return out;
}

std::optional<std::size_t> first_invalid_byte(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        char32_t cp = 0;
        const std::size_t used = decode_one(bytes, pos, cp);
        // A literal U+FFFD is three valid bytes; anything else that decoded to it was bad.
        if (cp == kReplacement && used != 3) {
            return pos;
        }
        pos += used;
    }
    return std::nullopt;
}

bool is_valid(std::string_view bytes) {
    return !first_invalid_byte(bytes).has_value();
}

std::size_t length(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        pos += decode_one(text, pos, cp);
        ++n;
    }
    return n;
}

std::size_t byte_offset(std::string_view text, std::size_t index) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < index && pos < text.size(); ++i) {
        char32_t cp = 0;
        pos += decode_one(text, pos, cp);
    }
    return pos;
}

std::size_t code_point_index(std::string_view text, std::size_t offset) {
    std::size_t n = 0;
    // An offset inside a code point counts that code point as passed: in "aéb" the offsets 2 and 3
    // both give 2.
    for (std::size_t pos = 0; pos < text.size() && pos < offset;) {
        char32_t cp = 0;
        pos += decode_one(text, pos, cp);
        ++n;
    }
    return n;
}

std::string substr(std::string_view text, std::size_t start, std::size_t count) {
    const std::size_t begin = byte_offset(text, start);
    if (count == std::string_view::npos) {
        return std::string(text.substr(begin));
    }
    // Counts on from begin instead of from the start of the text. Both offsets are clamped to the
    // text, so a start past the end gives an empty string.
    const std::size_t end = begin + byte_offset(text.substr(begin), count);
    return std::string(text.substr(begin, end - begin));
}

std::string left(std::string_view text, std::size_t count) {
    return substr(text, 0, count);
}

std::string right(std::string_view text, std::size_t count) {
    const std::size_t n = length(text);
    // The comparison also protects the unsigned n - count from wrapping around.
    return n <= count ? std::string(text) : substr(text, n - count);
}

namespace {

// Both ends are inclusive; a single code point has first equal to last.
struct SpaceRange {
    char32_t first;
    char32_t last;
};

// Unicode White_Space; space_class_body() below spells the same ranges.
constexpr SpaceRange kSpaces[] = {
    {0x09, 0x0D},     {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},     {0x1680, 0x1680},
    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

}  // namespace

// The shortcut repeats the table rows below 0x85, so a change to those rows must be made here too.
bool is_space(char32_t c) {
    if (c < 0x85) {  // the common case, without the table
        return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    }
    for (const SpaceRange& range : kSpaces) {
        if (c >= range.first && c <= range.last) {
            return true;
        }
    }
    return false;
}

std::string_view space_class_body() {
    // Built once, on the first call, and kept for the life of the program, so the returned view
    // stays valid. It is generated from kSpaces, which keeps patterns in step with is_space.
    static const std::string body = [] {
        std::string out;
        // The longest item, such as \x{2000}-\x{200a}, takes 17 characters and the terminator.
        char item[32];
        for (const SpaceRange& range : kSpaces) {
            if (range.first == range.last) {
                std::snprintf(item, sizeof(item), "\\x{%x}", static_cast<unsigned>(range.first));
            } else {
                std::snprintf(item, sizeof(item), "\\x{%x}-\\x{%x}",
                              static_cast<unsigned>(range.first),
                              static_cast<unsigned>(range.last));
            }
            out += item;
        }
        return out;
    }();
    return body;
}

std::string trim_left(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        const std::size_t used = decode_one(text, pos, cp);
        // An invalid byte decodes to U+FFFD, which is not whitespace, so trimming stops at it.
        if (!is_space(cp)) {
            break;
        }
        pos += used;
    }
    return std::string(text.substr(pos));
}

std::string trim_right(std::string_view text) {
    // Walk forward remembering where the last non-space code point ended.
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        pos += decode_one(text, pos, cp);
        if (!is_space(cp)) {
            end = pos;
        }
    }
    // end is still 0 when the text is all whitespace, which gives an empty string.
    return std::string(text.substr(0, end));
}

std::string trim(std::string_view text) {
    return trim_right(trim_left(text));
}

std::u32string trim32(std::u32string_view text) {
    std::size_t start = 0;
    std::size_t end = text.size();
    while (start < end && is_space(text[start])) {
        ++start;
    }
    // Stopping at start keeps the length from going negative when everything is whitespace.
    while (end > start && is_space(text[end - 1])) {
        --end;
    }
    return std::u32string(text.substr(start, end - start));
}

std::string to_lower(std::string_view text) {
    std::string out(text);
    // Working on bytes is enough: in UTF-8 the bytes of a multi-byte code point are all 0x80 or
    // above, so none can look like a letter.
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string to_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

std::vector<std::string> split_whitespace(std::string_view text) {
    std::vector<std::string> out;
    // npos means that no word is open. In " ab c" a word opens at 1, is stored when the space at 3
    // is reached, and the next opens at 4.
    std::size_t start = std::string_view::npos;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        const std::size_t used = decode_one(text, pos, cp);
        if (is_space(cp)) {
            if (start != std::string_view::npos) {
                out.emplace_back(text.substr(start, pos - start));
                start = std::string_view::npos;
            }
        } else if (start == std::string_view::npos) {
            start = pos;
        }
        pos += used;
    }
    // A word that runs to the end of the text has no space after it to close it.
    if (start != std::string_view::npos) {
        out.emplace_back(text.substr(start));
    }
    return out;
}

std::vector<std::string> split(std::string_view text, std::string_view separator) {
    std::vector<std::string> out;
    // An empty separator would be found at start again and again without moving on, so the text is
    // returned as one piece.
    if (separator.empty()) {
        out.emplace_back(text);
        return out;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t hit = text.find(separator, start);
        if (hit == std::string_view::npos) {
            // The rest is always added, even when empty: "a," gives "a" and "", and an empty text
            // gives one empty piece.
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, hit - start));
        start = hit + separator.size();
    }
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += pieces[i];
    }
    return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr shortens to what is there, so a text shorter than the prefix just compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    // The size test must come first, or the subtraction would wrap and substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    if (from.empty()) {
        return std::string(text);
    }
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t hit = text.find(from, start);
        if (hit == std::string_view::npos) {
            out += text.substr(start);
            return out;
        }
        out += text.substr(start, hit - start);
        out += to;
        // Continues after the match in the input and never looks at inserted text, so replacing
        // "a" with "aa" ends.
        start = hit + from.size();
    }
}

}  // namespace quillsong::utf8
