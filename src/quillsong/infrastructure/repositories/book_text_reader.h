#pragma once

// Reads the text and the chapters of an ebook or web page with MuPDF's reflowable-document
// engine: EPUB (".epub"), FictionBook (".fb2") and HTML (".html", ".htm", ".xhtml").
//
// Text: the document is laid out on pages too wide for a line to wrap and tall enough that a page
// break rarely falls inside a chapter, and every text block of every page, in reading order,
// becomes one paragraph: its own line breaks (<br>) kept as line feeds, runs of spaces made one,
// without the "[image]" MuPDF shows for a picture. Khmer, Thai and English text come out as
// written: no spaces are guessed from the gaps between glyphs.
// Paragraphs are joined as in book_text.h.
//
// Chapters: one per entry of the book's table of contents (EPUB's NCX or, without one, its EPUB 3
// navigation document; FB2's section titles; HTML's headings), down to the third level, at the
// first paragraph at or below the entry's target; entries that land on the same paragraph as the
// one before are dropped. An EPUB without a usable table of contents gets one chapter per spine
// item that holds text, titled by its first paragraph (at most 80 characters).
//
// Errors (RuntimeError naming the file):
//   "Cannot read the EPUB file <name>: it is damaged or not an EPUB file (<reason>)" (likewise
//   "FB2 file", "HTML file"), for bytes that MuPDF cannot open or lay out, and for an FB2 file
//   that is no well-formed XML;
//   "Cannot read the EPUB file <name>: it is protected by DRM (its content is encrypted), and
//   DRM-protected books cannot be imported" for an EPUB with Adobe rights or an encryption
//   manifest that covers more than obfuscated fonts (DRM is refused, not worked around);
//   "EPUB contains no extractable text" (likewise "FB2", "HTML") when no page holds text.
// MuPDF's own warnings are kept off the console.
//
// Threads: each call has its own MuPDF context; calls may run on several threads at once.

#include <filesystem>
#include <optional>
#include <string>

#include "quillsong/infrastructure/repositories/book_text.h"

namespace quillsong {

enum class BookFormat { kEpub, kFb2, kHtml };

// The format of a path by its lower-case extension; nothing for any other extension.
std::optional<BookFormat> book_format_for(const std::filesystem::path& path);

BookText read_book(const std::filesystem::path& path, BookFormat format);
// read_book of bytes already in memory; `name` stands for the file in messages, `folder` is where
// an HTML page's linked style sheets are looked for (none when empty).
BookText read_book_from_memory(const std::string& bytes, const std::string& name, BookFormat format,
                               const std::filesystem::path& folder = {});

}  // namespace quillsong
