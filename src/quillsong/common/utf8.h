#pragma once

// UTF-8 text helpers. Every length, offset and slice in the system counts Unicode code points, so
// text is kept as UTF-8 std::string and converted to code points (std::u32string) where an
// algorithm needs positions. Invalid bytes decode as U+FFFD, one per bad byte.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong::utf8 {

std::u32string decode(std::string_view text);
std::string encode(std::u32string_view code_points);
std::string encode(char32_t code_point);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid(std::string_view bytes);
// The byte offset of the first byte that does not belong to well-formed UTF-8; nullopt when all do.
std::optional<std::size_t> first_invalid_byte(std::string_view bytes);

// Number of code points.
std::size_t length(std::string_view text);

// Code points [start, start + count) with Python-like clamping; count npos means "to the end".
std::string substr(std::string_view text, std::size_t start,
                   std::size_t count = std::string_view::npos);

// First `count` code points, and last `count` code points.
std::string left(std::string_view text, std::size_t count);
std::string right(std::string_view text, std::size_t count);

// Byte offset of code point `index` (text.size() when index is at or past the end), and back.
std::size_t byte_offset(std::string_view text, std::size_t index);
std::size_t code_point_index(std::string_view text, std::size_t byte_offset);

// Whitespace: Unicode's White_Space property, U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. Not whitespace: the information
// separators U+001C..U+001F, U+180E, U+200B and U+FEFF. This is the system's only definition:
// trim, split_whitespace and `\s` in quillsong::Regex patterns all use it, so every stage counts
// and splits a text alike.
bool is_space(char32_t c);

// The same set as the body of a PCRE2 character class ("\x{9}-\x{d}\x{20}..."), without brackets.
std::string_view space_class_body();

// Remove surrounding whitespace (the set above).
std::string trim(std::string_view text);
std::string trim_left(std::string_view text);
std::string trim_right(std::string_view text);
// The same for decoded text.
std::u32string trim32(std::u32string_view text);

// ASCII lower / upper case; other code points are kept (keys and tags are ASCII).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Split at runs of whitespace, dropping empty pieces (Python's str.split() without arguments).
std::vector<std::string> split_whitespace(std::string_view text);

// Split at every occurrence of `separator` (kept empty pieces), and join.
std::vector<std::string> split(std::string_view text, std::string_view separator);
std::string join(const std::vector<std::string>& pieces, std::string_view separator);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

// Replace every occurrence of `from` (not empty) with `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace quillsong::utf8
