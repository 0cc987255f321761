#pragma once

// Reads the text and the chapters of a Word document (".docx", Office Open XML) with libzip and
// pugixml: the paragraphs of word/document.xml in document order (table cells included, text
// boxes and deleted text left out), each trimmed, empty ones skipped, joined as in book_text.h.
// Tabs become spaces and line breaks inside a paragraph become line feeds.
//
// Chapters: every paragraph in a Heading 1, Heading 2 or Heading 3 style starts one, titled by
// its text. A style counts as such a heading by its name in word/styles.xml ("heading 1" to
// "heading 3", any case) or by an outline level of 0 to 2 (on the style or on the paragraph);
// without word/styles.xml, the style identifiers "Heading1" to "Heading3" count.
//
// Errors (RuntimeError naming the file):
//   "Cannot read the Word file <name>: it is encrypted and needs a password" for a
//   password-protected document (Office wraps those in an OLE compound file);
//   "Cannot read the Word file <name>: it is damaged or not a Word (.docx) file (<reason>)" for
//   bytes that are no ZIP archive, lack word/document.xml or hold XML that does not parse;
//   "DOCX contains no extractable text" when no paragraph holds text.
//
// Threads: no shared state; any thread.

#include <filesystem>
#include <string>

#include "quillsong/infrastructure/repositories/book_text.h"

namespace quillsong {

BookText read_docx(const std::filesystem::path& path);
// read_docx of bytes already in memory; `name` stands for the file in messages.
BookText read_docx_from_memory(const std::string& bytes, const std::string& name);

}  // namespace quillsong
