#pragma once

// Reads the text layer of a PDF file with MuPDF: the lines of every page in MuPDF's reading order
// (columns one after the other), one line a line, pages without text skipped, the rest joined
// with one empty line ("\n\n"), with what a printed page adds to a book taken out again:
//   - running headers and footers: the top and the bottom row of a page (the lines level with
//     the highest or the lowest one) are left out when one of their lines is a page number
//     ("12", "12 / 233", "Page 12", "iv") or stands in the same row on at least three pages (on
//     both pages of a two-page file);
//   - a word hyphenated at a line end ("adminis-" and "tration") is joined again when the hyphen
//     follows a letter and the next line starts with a lower-case letter, or when both halves
//     are words in capitals ("DIS-" and "CLAIMED."; "UTF-" before "8" and hyphens inside a line
//     stay), a word broken at a soft hyphen always; soft hyphens are removed and the ligatures
//     U+FB00..U+FB06 written as their letters ("ﬁ" as "fi").
// Chapters: one mark per entry of the document's outline (bookmarks), every level, at the first
// line of the text at or below the entry's target, `level` its depth in the outline. Entries
// that point nowhere, past the text or at a place an earlier entry marks are left out.
// Code blocks and footnotes with their marks are left out too (see pdf_page_lines.h).
// The report counts all of it (running headers, page numbers, table of contents entries, code
// blocks, footnotes, note markers, hyphen joins, ligatures, soft hyphens, unplaced chapters).
//
// A damaged file gives what can still be read, and says so. MuPDF rebuilds a file whose structure
// is broken (a file cut short loses its cross-reference table at the end); when even that fails,
// the file is read once more up to its last complete object ("endobj"), which is what a file cut
// off in the middle of an object still holds. A page counts as read when its page object and its
// content streams are there and MuPDF can take its text (a page without a text layer is read, it
// just gives no text); a cut-off file keeps its page count but loses the pages past the cut. A
// damaged file, or one with pages that could not be read, comes with the warning
// "Warning: the PDF file <name> is damaged; read N of M pages." (N pages read, M pages in all).
// A page tree that claims more pages than the file has objects is damaged too: only as many
// pages as there are objects are looked for (a claim of two billion pages would take hours).
//
// Errors (RuntimeError naming the file): a file that is not a PDF or is damaged beyond repair, has
// no pages, needs a password, or of whose pages none can be read; a damaged file whose readable
// pages give no text ("...: it is damaged and no text could be recovered"). An intact file whose
// pages hold no text gives "PDF contains no extractable text" (there is no text recognition of
// scanned pages). MuPDF's own warnings are kept off the console.
//
// Threads: each call has its own MuPDF context; calls may run on several threads at once.

#include <filesystem>
#include <optional>
#include <string>

#include "quillsong/domain/value_objects/chapter_mark.h"
#include "quillsong/domain/value_objects/import_report.h"

namespace quillsong {

inline constexpr const char* kPdfNoTextMessage = "PDF contains no extractable text";

struct PdfText {
    std::string text;       // the pages' text, as above; never empty
    ChapterMarks chapters;  // from the outline; empty without one
    ImportReport report;    // what was left out and changed
    int page_count = 0;     // the pages the file declares
    int pages_read = 0;     // of these, the pages that could be read (with or without text)
    bool damaged = false;   // MuPDF had to rebuild the file
    // The warning above when the file is damaged or a page could not be read; else nothing.
    std::optional<std::string> warning;
};

PdfText read_pdf(const std::filesystem::path& path);
// read_pdf of bytes already in memory; `name` stands for the file in messages.
PdfText read_pdf_from_memory(const std::string& bytes, const std::string& name);

// The text of read_pdf, for callers that need nothing else.
std::string read_pdf_text(const std::filesystem::path& path);

// The same for a PDF file's bytes already in memory; `name` stands for the file in the messages.
std::string read_pdf_text_from_memory(const std::string& bytes, const std::string& name);

}  // namespace quillsong
