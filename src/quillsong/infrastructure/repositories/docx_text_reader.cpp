#include "quillsong/infrastructure/repositories/docx_text_reader.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/repositories/import_limits.h"
#include "quillsong/infrastructure/repositories/zip_archive.h"

#include <pugixml.hpp>

#include <cstring>
#include <map>

namespace quillsong {

namespace {

constexpr int kDeepestChapterLevel = 3;

// The heading level (1-based) of each paragraph style that is a heading, by style identifier.
using HeadingStyles = std::map<std::string, int>;

// An outline level attribute (0-based in the file) as a 1-based heading level, 0 for none.
int outline_level(const pugi::xml_node& properties) {
    const pugi::xml_node level = properties.child("w:outlineLvl");
    if (!level) {
        return 0;
    }
    const int value = level.attribute("w:val").as_int(9);
    return value >= 0 && value < kDeepestChapterLevel ? value + 1 : 0;
}

HeadingStyles heading_styles(const pugi::xml_document& styles) {
    HeadingStyles out;
    for (const pugi::xml_node style : styles.child("w:styles").children("w:style")) {
        if (std::strcmp(style.attribute("w:type").value(), "paragraph") != 0) {
            continue;
        }
        const std::string id = style.attribute("w:styleId").value();
        const std::string name = utf8::to_lower(style.child("w:name").attribute("w:val").value());
        int level = 0;
        for (int n = 1; n <= kDeepestChapterLevel && level == 0; ++n) {
            if (name == "heading " + std::to_string(n)) {
                level = n;
            }
        }
        if (level == 0) {
            level = outline_level(style.child("w:pPr"));
        }
        if (level > 0 && !id.empty()) {
            out[id] = level;
        }
    }
    return out;
}

// The text of a paragraph's runs: text, tabs and breaks; deleted text, field codes and the
// contents of text boxes (which are paragraphs of their own, often repeated as a fallback) are
// left out.
void collect_text(const pugi::xml_node& node, std::string& out) {
    for (const pugi::xml_node child : node.children()) {
        const char* name = child.name();
        if (std::strcmp(name, "w:t") == 0) {
            out += child.text().get();
        } else if (std::strcmp(name, "w:tab") == 0 || std::strcmp(name, "w:ptab") == 0) {
            out += ' ';
        } else if (std::strcmp(name, "w:br") == 0 || std::strcmp(name, "w:cr") == 0) {
            out += '\n';
        } else if (std::strcmp(name, "w:noBreakHyphen") == 0) {
            out += '-';
        } else if (std::strcmp(name, "w:del") == 0 || std::strcmp(name, "w:instrText") == 0 ||
                   std::strcmp(name, "w:txbxContent") == 0 || std::strcmp(name, "w:pPr") == 0 ||
                   std::strcmp(name, "mc:Fallback") == 0) {
            continue;
        } else {
            collect_text(child, out);
        }
    }
}

void collect_paragraphs(const pugi::xml_node& node, const HeadingStyles& styles,
                        BookTextBuilder& builder) {
    for (const pugi::xml_node child : node.children()) {
        if (std::strcmp(child.name(), "w:p") == 0) {
            std::string text;
            collect_text(child, text);
            text = utf8::trim(text);
            if (text.empty()) {
                continue;
            }
            const pugi::xml_node properties = child.child("w:pPr");
            const std::string style = properties.child("w:pStyle").attribute("w:val").value();
            int level = outline_level(properties);
            if (level == 0) {
                const auto found = styles.find(style);
                level = found != styles.end() ? found->second : 0;
            }
            const std::size_t offset = builder.add(text);
            if (level > 0) {
                builder.mark(ChapterMark{text, offset});
            }
        } else if (std::strcmp(child.name(), "w:txbxContent") != 0 &&
                   std::strcmp(child.name(), "mc:Fallback") != 0) {
            collect_paragraphs(child, styles, builder);
        }
    }
}

}  // namespace

BookText read_docx(const std::filesystem::path& path) {
    return read_docx_from_memory(
        read_import_file(path, "the Word file " + path.filename().string()),
        path.filename().string());
}

BookText read_docx_from_memory(const std::string& bytes, const std::string& name) {
    const std::string file = "the Word file " + name;
    if (is_ole_compound_file(bytes)) {
        throw RuntimeError("Cannot read " + file + ": it is encrypted and needs a password");
    }
    const auto damaged = [&file](const std::string& reason) {
        return RuntimeError("Cannot read " + file + ": it is damaged or not a Word (.docx) file (" +
                            reason + ")");
    };
    const ZipArchive archive(bytes, file, "a Word (.docx) file");
    const auto document_xml = archive.read("word/document.xml");
    if (!document_xml) {
        throw damaged("it has no word/document.xml");
    }
    // The walks below follow the document's nesting.
    check_markup_depth(*document_xml, MarkupKind::kXml, file);
    pugi::xml_document document;
    if (const auto parsed = document.load_buffer(document_xml->data(), document_xml->size(),
                                                 pugi::parse_default | pugi::parse_ws_pcdata);
        !parsed) {
        throw damaged(std::string("word/document.xml: ") + parsed.description() + " at byte " +
                      std::to_string(parsed.offset));
    }
    HeadingStyles styles;
    if (const auto styles_xml = archive.read("word/styles.xml")) {
        pugi::xml_document styles_document;
        if (styles_document.load_buffer(styles_xml->data(), styles_xml->size())) {
            styles = heading_styles(styles_document);
        }
    } else {
        for (int n = 1; n <= kDeepestChapterLevel; ++n) {
            styles["Heading" + std::to_string(n)] = n;
        }
    }
    const pugi::xml_node body = document.child("w:document").child("w:body");
    if (!body) {
        throw damaged("word/document.xml has no document body");
    }
    BookTextBuilder builder;
    collect_paragraphs(body, styles, builder);
    if (builder.empty()) {
        throw RuntimeError("DOCX contains no extractable text");
    }
    return std::move(builder).finish();
}

}  // namespace quillsong
