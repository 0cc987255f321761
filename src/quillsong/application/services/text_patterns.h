#pragma once

// Small pattern helpers shared by the text stages (normaliser, pronunciation, prosody).

#include <string>
#include <string_view>
#include <vector>

namespace quillsong::text_patterns {

// The text as a regular expression that matches it literally: every ASCII character other than a
// letter, digit or underscore is escaped; other characters stand for themselves.
std::string escape(std::string_view literal);

// A pattern that matches the literal term as a whole word: a word boundary before its first and
// after its last character (the term's own punctuation has no special meaning).
std::string whole_word(std::string_view term);

// True for a Unicode decimal digit (general category Nd, any script).
bool is_decimal_digit(char32_t code_point);

// True for a combining mark (general category M: Mn, Mc, Me), which belongs to the character
// before it.
bool is_combining_mark(char32_t code_point);

// True when `text` may be cut right before position `i` (0 < i < size) without splitting what is
// read as one character: not before a combining mark, not before or after a zero-width joiner,
// not before a zero-width non-joiner, and in Khmer not inside a cluster (a base consonant or
// independent vowel with its subscripts COENG U+17D2 + consonant, its dependent vowels
// U+17B6..U+17C5 and its signs U+17C6..U+17D1, U+17D3, U+17DD).
bool is_cluster_boundary(std::u32string_view text, std::size_t i);

// The paragraphs of a text: the pieces between runs of whitespace that hold two or more line
// feeds (a blank line, also one with spaces on it). Empty pieces are dropped; the pieces keep
// their other whitespace.
std::vector<std::string> split_paragraphs(std::string_view text);

}  // namespace quillsong::text_patterns
