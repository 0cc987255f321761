#pragma once

// Small books made for the tests: ZIP archives written with libzip (EPUB, DOCX), and FictionBook
// and HTML text.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quillsong::testing {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;  // name, bytes

// Writes a ZIP archive with the entries in this order; "mimetype" is stored uncompressed, as
// EPUB readers expect.
void write_zip(const std::filesystem::path& path, const ZipEntries& entries);

struct EpubChapter {
    std::string title;
    std::vector<std::string> paragraphs;
    // A section heading with the id "part" after the paragraphs, named in the table of contents
    // under the chapter; none when empty.
    std::string section;
    std::vector<std::string> section_paragraphs;
};

// How a test book lists its contents: an NCX file (EPUB 2), an EPUB 3 navigation document, none.
enum class EpubContents { kNcx, kNavigation, kNone };

// The parts of an EPUB book: container, package, one XHTML file per chapter (its title as an
// <h1>, then its paragraphs), and a table of contents naming every chapter and section.
ZipEntries epub_entries(const std::vector<EpubChapter>& chapters,
                        EpubContents contents = EpubContents::kNcx);

// A FictionBook with one section per chapter (its title, then its paragraphs).
std::string make_fb2(const std::vector<EpubChapter>& chapters);

struct DocxParagraph {
    std::string style;  // a paragraph style id, or empty
    std::string xml;    // the runs, e.g. <w:r><w:t>Text</w:t></w:r>
};

// A run holding `text`.
std::string docx_run(const std::string& text);

// The parts of a Word document with these paragraphs, word/document.xml first; `styles_xml` is
// word/styles.xml (none when empty). `body_extra` is put after the paragraphs (a table, say).
ZipEntries docx_entries(const std::vector<DocxParagraph>& paragraphs, const std::string& styles_xml,
                        const std::string& body_extra = "");

// A styles part that names the styles "Titre1" "heading 1", "Titre2" "heading 2", "Sub" with
// outline level 2 (a third-level heading), and "Titre4" "heading 4".
std::string docx_styles();

}  // namespace quillsong::testing
