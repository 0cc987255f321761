#pragma once

// Finds the quoted speech in a text, so each spoken line can be given to a character's voice.
//
// Recognised forms (English and Khmer books):
// - double quotes: straight "...", curly “...”, low-high „...“;
// - guillemets « ... » (Khmer books' usual form; spaces inside are allowed) and ‹ ... ›;
// - single curly quotes ‘...’ when the opening one starts a word after a space or line start and
//   the closing one is not followed by a letter (so "don’t" is an apostrophe, not a quote);
// - dialogue lines: a paragraph line that begins with an em dash, en dash or "- " holds speech
//   up to the next " — " / " – " (a speaker tag) or the end of the line.
// A quote never crosses a blank line; an opening mark without its closing one in the same
// paragraph is not a quote. Quotes do not nest: an inner quote belongs to its outer span.
//
//   auto spans = find_dialogue("She said, “Come in.”");
//   // spans[0]: quote_begin..quote_end covers “Come in.”, begin..end covers Come in.
//
// Offsets are byte offsets into the UTF-8 text given; pure function, safe on any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong::application {

struct DialogueSpan {
    std::size_t quote_begin = 0;  // the opening mark (or the dash of a dialogue line)
    std::size_t quote_end = 0;    // one past the closing mark (or the end of the spoken text)
    std::size_t begin = 0;        // the first byte of the spoken words (marks and spaces left out)
    std::size_t end = 0;          // one past the last byte of the spoken words
    std::string text;             // the spoken words: the text's bytes begin..end
    // begin and end in code points, the unit of the offsets the system shows and stores
    std::size_t point_begin = 0;
    std::size_t point_end = 0;
};

// The quoted spans of `text`, in order, not overlapping; spans with no words are left out.
std::vector<DialogueSpan> find_dialogue(std::string_view text);

}  // namespace quillsong::application
