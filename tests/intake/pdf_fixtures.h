#pragma once

// Small PDF files made for the tests: a hand-written PDF with one content stream per page
// (Helvetica and Courier text or plain drawing), and an encrypted copy written by MuPDF.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quillsong::testing {

// Content stream that writes `text` (ASCII, no parentheses) at the top of a page.
std::string pdf_text_content(const std::string& text);
// Content stream that writes each (height, text) pair as one line of 12-point Helvetica at the
// left margin; heights in points from the bottom of the 612 x 792 page. The font's standard
// encoding has the "fi" ligature at "\256".
std::string pdf_lines_content(const std::vector<std::pair<double, std::string>>& lines);
// A piece of a line: its text (ASCII, no parentheses) in a font ("F1" Helvetica, "F2" Courier)
// and a size in points, raised `rise` points above the line's baseline, in blue when `blue`.
struct PdfRun {
    std::string text;
    double size = 12;
    double rise = 0;
    std::string font = "F1";
    bool blue = false;
};
// A line of pieces, one after the other, at `x` and `height` (points from the bottom left).
struct PdfRunLine {
    double height = 0;
    std::vector<PdfRun> runs;
    double x = 72;
};
// Content stream that writes each line of pieces.
std::string pdf_runs_content(const std::vector<PdfRunLine>& lines);
// Content stream that only draws a filled rectangle: a page without a text layer.
std::string pdf_drawing_content();
// An outline (bookmark) entry: its title, the 0-based page it points at (-1: no destination at
// all) and the height on that page (points from the bottom), at depth `level` (1 the top).
struct PdfOutlineEntry {
    std::string title;
    int page = 0;
    double top = 792;
    int level = 1;
};

// A complete PDF file, one page per content stream, with a correct cross-reference table and,
// when `outline` is not empty, a document outline of those entries (in order, nested by level).
std::string make_pdf(const std::vector<std::string>& page_contents,
                     const std::vector<PdfOutlineEntry>& outline = {});
// Writes `source` again with AES-256 encryption and the given user password.
void write_encrypted_pdf(const std::filesystem::path& source, const std::filesystem::path& target,
                         const std::string& user_password);

}  // namespace quillsong::testing
