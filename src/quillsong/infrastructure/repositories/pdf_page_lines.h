#pragma once

// The lines of a PDF page as MuPDF's structured text gives them, with what their print says
// about them, and the two kinds of lines that only the print tells apart from the book's text:
//
//   - Code blocks (program listings, shell sessions): runs of lines set wholly in a monospaced
//     font (MuPDF's fixed-pitch flag, or a font whose name says so: "...Mono...", "Courier",
//     "...Code...", "Consolas", "Menlo", TeX's "CMTT") that have their rows to themselves. A
//     command in a table row with its description beside it is a table cell, a line of a
//     paragraph that happens to be one long path is part of the paragraph (a one-line run that
//     shares MuPDF's block with lines in other fonts), and a one-line run followed by a line set
//     more than an em further in, where none of the book's paragraphs starts its first line, is
//     the term of a list of definitions ("--help" above what it does): all of these stay. The marks
//     that listings put where they break a long line ("←", "↵") count as monospaced. A monospaced
//     word inside a line of prose is never code, and a document set mostly (three quarters or more
//     of its characters) in a monospaced font has no code blocks told by the font: it is a text
//     printed as it was typed, or a listing read as a whole.
//   - Footnotes: the lines at the foot of a page in a smaller font than the book's body text
//     (less than 90 % of the size most of the book is set in), from the first of them that opens
//     with a note's label: a raised mark ("¹", a small "1" above the line, "*", "†") or a
//     number or symbol written before a space or a letter ("1 Support", "2vim") that a mark in
//     the page's text also shows. Nothing in the body's
//     size may stand below them, and they must be less than half the page's text and start in
//     its lower half: a paragraph in small print in the middle of a page, or a page set in small
//     print, stays. The small lines at the foot of the page after a page with footnotes that
//     have their size carry a note on. The marks in the page's text that point at a footnote
//     left out go too, with the spaces before them, one mark per note: raised ones after a word
//     of two letters or more or a punctuation mark ("river¹", "user 1,", "area.3"), and those
//     that some generators print in the line's size and a colour of their own, as a link to the
//     note, glued to a word or after a sentence ("ways2", "mode.1", "data. 1"). Other raised or
//     coloured characters stay (exponents such as "x²" and "2¹²⁸", "Chapter 3", "9.4.11").
//
// Both count in the report: "code_blocks" (a block that runs on over a page break counts once),
// "footnotes" (the notes, not their lines) and "note_markers".
//
// Plain functions over plain values; any thread (the MuPDF context is the caller's).

#include <mupdf/fitz.h>

#include <cstddef>
#include <string>
#include <vector>

#include "quillsong/domain/value_objects/import_report.h"

namespace quillsong::pdf {

// A raised mark after a word of a line: where it stands in the line's text (bytes, the spaces
// before it included) and its label ("1", "*"; superscript digits as plain digits).
struct RaisedMark {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string label;
};

struct PageLine {
    int page = 0;
    int block = 0;  // the MuPDF text block of its page that holds it
    fz_rect box{};
    std::string text;               // whitespace at its ends taken off; never empty
    float size = 0.0F;              // the font size most of its characters have
    std::size_t characters = 0;     // its characters other than spaces
    bool monospace = false;         // all of these in a monospaced font
    std::string lead_mark;          // the label of a raised mark that opens the line, "" for none
    std::vector<RaisedMark> marks;  // raised marks after a word or a sentence
    bool left_out = false;          // not part of the text (furniture, a code block, a footnote)
    bool code = false;              // left out as a line of a code block
};

// Appends the lines of a structured page (MuPDF's reading order: blocks, then their lines) that
// hold more than whitespace. `page` is the page's index.
void collect_page_lines(fz_context* ctx, const fz_stext_page* stext, int page,
                        std::vector<PageLine>& out);

// The index ranges [begin, end) of each page's lines, page by page. Lines are in page order.
std::vector<std::pair<std::size_t, std::size_t>> page_ranges(const std::vector<PageLine>& lines);

// Leaves out the code blocks of lines not left out yet, as above. Lines are in page order.
void mark_code_blocks(std::vector<PageLine>& lines, ImportReport& report);

// Leaves out the footnotes of lines not left out yet and takes their marks out of the text of
// the others, as above. Lines are in page order.
void mark_footnotes(std::vector<PageLine>& lines, ImportReport& report);

}  // namespace quillsong::pdf
