#pragma once

// Small pattern helpers shared by the text stages (normaliser, pronunciation, prosody).

#include <string>
#include <string_view>

namespace quillsong::text_patterns {

// The text as a regular expression that matches it literally: every ASCII character other than a
// letter, digit or underscore is escaped; other characters stand for themselves.
std::string escape(std::string_view literal);

// A pattern that matches the literal term as a whole word: a word boundary before its first and
// after its last character (the term's own punctuation has no special meaning).
std::string whole_word(std::string_view term);

// True for a Unicode decimal digit (general category Nd, any script).
bool is_decimal_digit(char32_t code_point);

}  // namespace quillsong::text_patterns
