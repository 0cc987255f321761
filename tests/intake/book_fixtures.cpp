/*
 * Builds small EPUB, FB2 and DOCX books for tests from plain lists of chapters or paragraphs. The
 * EPUB and DOCX builders return named entries in memory, which a test can change before write_zip
 * puts them into an archive; FB2 is a single XML text and needs no archive. Texts go into the
 * markup unescaped, so a caller must pass text that is valid inside XML and can pass markup on
 * purpose.
 */
#include "book_fixtures.h"

#include <zip.h>

#include <stdexcept>
#include <string_view>

namespace quillsong::testing {

namespace {

// The pieces joined (GCC 12 warns wrongly about chains of string + in optimised builds).
std::string cat(std::initializer_list<std::string_view> pieces) {
    // Appending to one string avoids the chained operator+ named above. The views need to live
    // only until the call returns, so temporaries such as the result of to_string are fine as
    // pieces.
    std::string out;
    for (const std::string_view piece : pieces) {
        out += piece;
    }
    return out;
}

}  // namespace

// Writes the entries in the given order and replaces a file that already exists. Each failure
// throws after the archive handle has been given up.
void write_zip(const std::filesystem::path& path, const ZipEntries& entries) {
    int error = 0;
    zip_t* archive = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        throw std::runtime_error("cannot create " + path.string());
    }
    for (const auto& [name, bytes] : entries) {
        // libzip reads the bytes when the archive is closed, so they must live until then: the
        // entries are the caller's and do.
        zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        // The last argument of zip_source_buffer is 0, so libzip does not free the bytes. A
        // successful zip_file_add takes over the source; after a failed one it still belongs to
        // this function.
        const zip_int64_t index =
            source == nullptr ? -1 : zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // Needed because the archive did not take the source. For a null source this call does
            // nothing, so both failures can share the branch.
            zip_source_free(source);
            zip_discard(archive);
            throw std::runtime_error("cannot add " + name);
        }
        // The EPUB container format wants this entry uncompressed, so that the type can be read at
        // a fixed place near the start of the file.
        if (name == "mimetype") {
            zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        }
    }
    // libzip does the real writing here. If that fails the handle stays open, so it has to be
    // discarded.
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        throw std::runtime_error("cannot write " + path.string());
    }
}

// One pass over the chapters fills the manifest, the reading order and both kinds of contents
// list; the contents argument then decides which list is written, if any. With neither kNcx nor
// kNavigation the book has no contents entry, and a reader has to manage with the spine and the
// chapters.
ZipEntries epub_entries(const std::vector<EpubChapter>& chapters, EpubContents contents) {
    const bool table_of_contents = contents == EpubContents::kNcx;
    ZipEntries entries;
    // Must stay the first entry, because the container format expects it at the start of the
    // archive and write_zip keeps the order.
    entries.emplace_back("mimetype", "application/epub+zip");
    entries.emplace_back(
        "META-INF/container.xml",
        R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)"
        R"(<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>)"
        R"(</rootfiles></container>)");
    std::string manifest;
    std::string spine;
    std::string nav_points;
    std::string nav_items;
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        const EpubChapter& chapter = chapters[i];
        // Ids count from 1, so the first chapter is c1 and its file is OEBPS/c1.xhtml. The links
        // leave out the folder because they are relative to the package file, which lies in the
        // same one.
        const std::string id = cat({"c", std::to_string(i + 1)});
        manifest += cat({R"(<item id=")", id, R"(" href=")", id,
                         R"(.xhtml" media-type="application/xhtml+xml"/>)"});
        spine += cat({R"(<itemref idref=")", id, R"("/>)"});
        // The element stays open here so that the section's point can be nested inside it; it is
        // closed after that, with or without a section.
        nav_points += cat({R"(<navPoint id="n)", id, R"("><navLabel><text>)", chapter.title,
                           R"(</text></navLabel><content src=")", id, R"(.xhtml"/>)"});
        if (!chapter.section.empty()) {
            nav_points +=
                cat({R"(<navPoint id="s)", id, R"("><navLabel><text>)", chapter.section,
                     R"(</text></navLabel><content src=")", id, R"(.xhtml#part"/></navPoint>)"});
        }
        nav_points += "</navPoint>";
        // The list item stays open for the same reason: a section becomes an inner list before the
        // closing tag.
        nav_items += cat({R"(<li><a href=")", id, R"(.xhtml">)", chapter.title, "</a>"});
        if (!chapter.section.empty()) {
            nav_items += cat({R"(<ol><li><a href=")", id, R"(.xhtml#part"><span>)", chapter.section,
                              "</span></a></li></ol>"});
        }
        nav_items += "</li>";
        std::string body = cat({"<h1>", chapter.title, "</h1>"});
        for (const std::string& paragraph : chapter.paragraphs) {
            body += cat({"<p>", paragraph, "</p>"});
        }
        if (!chapter.section.empty()) {
            // The id is the target of the #part links above. It can be the same in each chapter
            // because each chapter has its own file.
            body += cat({R"(<h2 id="part">)", chapter.section, "</h2>"});
            // Section paragraphs are written only for a chapter with a section title; without one
            // they are left out.
            for (const std::string& paragraph : chapter.section_paragraphs) {
                body += cat({"<p>", paragraph, "</p>"});
            }
        }
        entries.emplace_back(
            cat({"OEBPS/", id, ".xhtml"}),
            cat({R"(<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>)",
                 chapter.title, "</title></head><body>", body, "</body></html>"}));
    }
    entries.emplace_back(
        "OEBPS/content.opf",
        cat({R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="2.0" unique-identifier="id">)"
             R"(<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="id">test-book</dc:identifier>)"
             R"(<dc:title>Test Book</dc:title></metadata><manifest>)",
             table_of_contents
                 ? R"(<item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/>)"
             : contents == EpubContents::kNavigation
                 ? R"(<item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>)"
                 : "",
             manifest, "</manifest><spine", table_of_contents ? R"( toc="ncx")" : "", ">", spine,
             "</spine></package>"}));
    if (contents == EpubContents::kNavigation) {
        // The landmarks list comes before the real contents, so a reader that takes the first nav
        // element gets "Start" instead of the chapters. It has to go by the epub:type.
        entries.emplace_back(
            "OEBPS/nav.xhtml",
            cat({R"(<?xml version="1.0" encoding="utf-8"?><html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops">)"
                 R"(<body><nav epub:type="landmarks"><ol><li><a href="c1.xhtml">Start</a></li></ol></nav>)"
                 R"(<nav epub:type="toc"><ol>)",
                 nav_items, "</ol></nav></body></html>"}));
    }
    if (table_of_contents) {
        entries.emplace_back(
            "OEBPS/toc.ncx",
            cat({R"(<?xml version="1.0"?><ncx xmlns="http://www.daisy.org/z3986/2005/ncx/" version="2005-1"><navMap>)",
                 nav_points, "</navMap></ncx>"}));
    }
    return entries;
}

// Uses the title and paragraphs of each chapter, one section element per chapter; the section
// fields of EpubChapter play no part here.
std::string make_fb2(const std::vector<EpubChapter>& chapters) {
    std::string body;
    for (const EpubChapter& chapter : chapters) {
        body += cat({"<section><title><p>", chapter.title, "</p></title>"});
        for (const std::string& paragraph : chapter.paragraphs) {
            body += cat({"<p>", paragraph, "</p>"});
        }
        body += "</section>";
    }
    return cat(
        {R"(<?xml version="1.0" encoding="utf-8"?><FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0">)"
         R"(<description><title-info><book-title>Test Book</book-title></title-info></description><body>)",
         body, "</body></FictionBook>"});
}

std::string docx_run(const std::string& text) {
    // Without xml:space="preserve" a reader may drop spaces at the ends of the text, and words
    // split over two runs would grow together.
    return cat({R"(<w:r><w:t xml:space="preserve">)", text, "</w:t></w:r>"});
}

// The xml of a paragraph goes in as it is, so it can be one docx_run, several, or other markup.
// The extra body text follows after the last paragraph.
ZipEntries docx_entries(const std::vector<DocxParagraph>& paragraphs, const std::string& styles_xml,
                        const std::string& body_extra) {
    std::string body;
    for (const DocxParagraph& paragraph : paragraphs) {
        body += "<w:p>";
        // A paragraph without a style gets no property element at all, not one with an empty
        // value.
        if (!paragraph.style.empty()) {
            body += cat({R"(<w:pPr><w:pStyle w:val=")", paragraph.style, R"("/></w:pPr>)"});
        }
        body += cat({paragraph.xml, "</w:p>"});
    }
    ZipEntries entries;
    entries.emplace_back(
        "word/document.xml",
        cat({R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)",
             body, body_extra, "<w:sectPr/></w:body></w:document>"}));
    entries.emplace_back(
        "[Content_Types].xml",
        R"(<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
        R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)");
    // With an empty argument the part is missing from the archive, which lets a test see how a
    // document without styles is read.
    if (!styles_xml.empty()) {
        entries.emplace_back("word/styles.xml", styles_xml);
    }
    return entries;
}

// The ids are not the usual English ones, so a reader must find headings by style name, in either
// case: Titre1 is "heading 1" and Titre2 is "Heading 2". Sub has no heading name but an outline
// level of 2, which counts from 0 and so means the third level.
std::string docx_styles() {
    return R"(<?xml version="1.0"?><w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
           R"(<w:style w:type="paragraph" w:styleId="Normal"><w:name w:val="Normal"/></w:style>)"
           R"(<w:style w:type="paragraph" w:styleId="Titre1"><w:name w:val="heading 1"/></w:style>)"
           R"(<w:style w:type="paragraph" w:styleId="Titre2"><w:name w:val="Heading 2"/></w:style>)"
           R"(<w:style w:type="paragraph" w:styleId="Sub"><w:name w:val="Sub"/><w:pPr><w:outlineLvl w:val="2"/></w:pPr></w:style>)"
           R"(<w:style w:type="paragraph" w:styleId="Titre4"><w:name w:val="heading 4"/></w:style>)"
           R"(</w:styles>)";
}

}  // namespace quillsong::testing
