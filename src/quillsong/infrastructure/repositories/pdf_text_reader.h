#pragma once

// Reads the text layer of a PDF file with MuPDF: the plain text of every page in order, each page
// trimmed, pages without text skipped, the rest joined with one empty line ("\n\n").
//
// A file that is not a PDF, is damaged (beyond MuPDF's repair, or repaired without any text), has
// no pages, needs a password, or has a page MuPDF cannot read gives a RuntimeError that names the
// file; MuPDF's own warnings are kept off the console. There is no text recognition of scanned
// pages: an intact file whose pages hold no text gives RuntimeError "PDF contains no extractable
// text".
//
// Threads: each call has its own MuPDF context; calls may run on several threads at once.

#include <filesystem>
#include <string>

namespace quillsong {

inline constexpr const char* kPdfNoTextMessage = "PDF contains no extractable text";

std::string read_pdf_text(const std::filesystem::path& path);

// The same for a PDF file's bytes already in memory; `name` stands for the file in the messages.
std::string read_pdf_text_from_memory(const std::string& bytes, const std::string& name);

}  // namespace quillsong
