#pragma once

// Small PDF files made for the tests: a hand-written PDF with one content stream per page
// (Helvetica text or plain drawing), and an encrypted copy written by MuPDF.

#include <filesystem>
#include <string>
#include <vector>

namespace quillsong::testing {

// Content stream that writes `text` (ASCII, no parentheses) at the top of a page.
std::string pdf_text_content(const std::string& text);
// Content stream that only draws a filled rectangle: a page without a text layer.
std::string pdf_drawing_content();
// A complete PDF file, one page per content stream, with a correct cross-reference table.
std::string make_pdf(const std::vector<std::string>& page_contents);
// Writes `source` again with AES-256 encryption and the given user password.
void write_encrypted_pdf(const std::filesystem::path& source, const std::filesystem::path& target,
                         const std::string& user_password);

}  // namespace quillsong::testing
