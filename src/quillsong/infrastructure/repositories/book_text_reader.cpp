#include "quillsong/infrastructure/repositories/book_text_reader.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/repositories/mupdf_support.h"
#include "quillsong/infrastructure/repositories/zip_archive.h"

#include <mupdf/fitz.h>
#include <pugixml.hpp>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace quillsong {

namespace {

// The page a book is laid out on, in points: wide enough that no line wraps, and a height far
// beyond any chapter's, so page breaks fall between chapters (MuPDF starts every spine item on a
// new page).
constexpr float kPageWidth = 1.0e5F;
constexpr float kPageHeight = 1.0e6F;
constexpr float kFontSize = 12.0F;
constexpr int kOutlineDepth = 3;
// A gap between two pieces of one row wider than this (points, three letters' widths) is a
// space between them; a narrower one is a glyph drawn out of order.
constexpr float kWideGap = 3.0F * kFontSize;
constexpr std::size_t kSpineTitleLength = 80;

// Encryption methods an EPUB may use on its fonts alone (font obfuscation, not DRM).
constexpr const char* kFontObfuscation[] = {"http://www.idpf.org/2008/embedding",
                                            "http://ns.adobe.com/pdf/enc#RC"};

// MuPDF calls that can fail run in small fz_try blocks that only record the failure (see
// mupdf_support.h).

struct DocumentHolder {
    fz_context* ctx;
    fz_stream* stream = nullptr;
    fz_document* doc = nullptr;
    ~DocumentHolder() {
        fz_drop_document(ctx, doc);
        fz_drop_stream(ctx, stream);
    }
};

struct OutlineHolder {
    fz_context* ctx;
    fz_outline* outline = nullptr;
    ~OutlineHolder() { fz_drop_outline(ctx, outline); }
};

const char* kind_of(BookFormat format) {
    switch (format) {
        case BookFormat::kEpub:
            return "EPUB";
        case BookFormat::kFb2:
            return "FB2";
        case BookFormat::kHtml:
            return "HTML";
    }
    return "HTML";
}

// What MuPDF is told the bytes are.
const char* magic_of(BookFormat format, const std::string& name) {
    switch (format) {
        case BookFormat::kEpub:
            return "application/epub+zip";
        case BookFormat::kFb2:
            return "application/x-fictionbook";
        case BookFormat::kHtml:
            return utf8::ends_with(utf8::to_lower(name), ".xhtml") ? "application/xhtml+xml"
                                                                   : "text/html";
    }
    return "text/html";
}

// Opens and lays out the document; false when MuPDF cannot (the message is then
// fz_caught_message).
bool open_book(fz_context* ctx, const std::string& bytes, const char* magic,
               DocumentHolder& holder) {
    fz_stream* volatile stream = nullptr;
    fz_document* volatile doc = nullptr;
    volatile bool ok = true;
    fz_try(ctx) {
        fz_register_document_handlers(ctx);
        stream =
            fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        doc = fz_open_document_with_stream(ctx, magic, stream);
        fz_layout_document(ctx, doc, kPageWidth, kPageHeight, kFontSize);
    }
    fz_catch(ctx) {
        ok = false;
    }
    holder.stream = stream;
    holder.doc = doc;
    return ok;
}

int count_pages(fz_context* ctx, fz_document* doc) {
    volatile int count = -1;
    fz_try(ctx) {
        count = fz_count_pages(ctx, doc);
    }
    fz_catch(ctx) {
        count = -1;
    }
    return count;
}

int count_chapters(fz_context* ctx, fz_document* doc) {
    volatile int count = 0;
    fz_try(ctx) {
        count = fz_count_chapters(ctx, doc);
    }
    fz_catch(ctx) {
        count = 0;
    }
    return count;
}

// The page number at which chapter (spine item) `chapter` starts, -1 when MuPDF cannot say.
int chapter_first_page(fz_context* ctx, fz_document* doc, int chapter) {
    volatile int page = -1;
    fz_try(ctx) {
        page = fz_page_number_from_location(ctx, doc, fz_make_location(chapter, 0));
    }
    fz_catch(ctx) {
        page = -1;
    }
    return page;
}

fz_outline* load_outline(fz_context* ctx, fz_document* doc) {
    fz_outline* volatile outline = nullptr;
    fz_try(ctx) {
        outline = fz_load_outline(ctx, doc);
    }
    fz_catch(ctx) {
        outline = nullptr;
    }
    return outline;
}

// Where an outline entry points: a page number and the height on it, or page -1.
struct Target {
    int page = -1;
    float y = 0.0F;
};

Target resolve_entry(fz_context* ctx, fz_document* doc, const fz_outline* entry) {
    volatile int page = -1;
    volatile float y = entry->y;
    fz_try(ctx) {
        fz_location location = entry->page;
        if ((location.chapter < 0 || location.page < 0) && entry->uri != nullptr) {
            float link_x = 0.0F;
            float link_y = 0.0F;
            location = fz_resolve_link(ctx, doc, entry->uri, &link_x, &link_y);
            y = link_y;
        }
        if (location.chapter >= 0 && location.page >= 0) {
            page = fz_page_number_from_location(ctx, doc, location);
        }
    }
    fz_catch(ctx) {
        page = -1;
    }
    return Target{page, y};
}

// Where a link from inside the book points: `uri` is a path from the archive's root, optionally
// with "#fragment".
Target resolve_uri(fz_context* ctx, fz_document* doc, const char* uri) {
    volatile int page = -1;
    volatile float y = 0.0F;
    fz_try(ctx) {
        float link_x = 0.0F;
        float link_y = 0.0F;
        const fz_location location = fz_resolve_link(ctx, doc, uri, &link_x, &link_y);
        y = link_y;
        if (location.chapter >= 0 && location.page >= 0) {
            page = fz_page_number_from_location(ctx, doc, location);
        }
    }
    fz_catch(ctx) {
        page = -1;
    }
    return Target{page, y};
}

// One text block, where it stands and where its paragraph starts in the text.
struct Block {
    int page;
    float top;
    std::size_t offset;
    std::string text;
};

// The placeholder MuPDF lays out for a picture it cannot show (no words of the book).
constexpr std::string_view kImagePlaceholder = "[image]";

// The text of one line, its characters as they stand.
std::string line_text(const fz_stext_line* line) {
    std::string text;
    for (const fz_stext_char* ch = line->first_char; ch != nullptr; ch = ch->next) {
        if (ch->c > 0 && ch->c <= 0x10FFFF && !(ch->c >= 0xD800 && ch->c <= 0xDFFF)) {
            text += utf8::encode(static_cast<char32_t>(ch->c));
        }
    }
    return text;
}

// The text of a block. The page is too wide for any line to wrap, so a block's lines are its
// paragraph's own lines (a <br>), joined by a line feed. MuPDF also cuts one laid-out line into
// pieces where its glyphs do not follow each other left to right (Khmer vowels and subscripts
// are drawn before or below their consonant): pieces on the same row are one line again, joined
// as they are (the engine's spaces are characters of their own), or with a space across a wide
// gap (table cells side by side).
std::string block_text(const fz_stext_block* block) {
    std::string out;
    const fz_stext_line* previous = nullptr;
    for (const fz_stext_line* line = block->u.t.first_line; line != nullptr; line = line->next) {
        const std::string text = line_text(line);
        if (previous != nullptr) {
            const bool same_row = line->bbox.x0 > previous->bbox.x0 &&
                                  line->bbox.y0 < previous->bbox.y1 &&
                                  previous->bbox.y0 < line->bbox.y1;
            if (!same_row) {
                out = utf8::trim_right(out) + "\n";
            } else if (line->bbox.x0 - previous->bbox.x1 > kWideGap) {
                out += ' ';
            }
        }
        out += text;
        previous = line;
    }
    if (out.find(kImagePlaceholder) != std::string::npos) {
        out = utf8::replace_all(out, kImagePlaceholder, "");
    }
    // Runs of spaces (from a placeholder or the layout) become one; line feeds stay.
    std::vector<std::string> lines;
    for (const std::string& piece : utf8::split(out, "\n")) {
        std::string joined = utf8::join(utf8::split_whitespace(piece), " ");
        if (!joined.empty()) {
            lines.push_back(std::move(joined));
        }
    }
    return utf8::join(lines, "\n");
}

struct OutlineEntry {
    std::string title;
    Target target;
};

void collect_outline(fz_context* ctx, fz_document* doc, const fz_outline* entry, int depth,
                     std::vector<OutlineEntry>& out) {
    for (; entry != nullptr; entry = entry->next) {
        out.push_back(OutlineEntry{entry->title != nullptr ? entry->title : "",
                                   resolve_entry(ctx, doc, entry)});
        if (depth + 1 < kOutlineDepth) {
            collect_outline(ctx, doc, entry->down, depth + 1, out);
        }
    }
}

// The first block at or below a target, or nothing. MuPDF's targets sit a few points above the
// top of the box they name.
const Block* block_at(const std::vector<Block>& blocks, const Target& target) {
    for (const Block& block : blocks) {
        if (block.page > target.page || (block.page == target.page && block.top >= target.y - 2)) {
            return &block;
        }
    }
    return nullptr;
}

std::string local_name(const pugi::xml_node& node) {
    const std::string full = node.name();
    const std::size_t colon = full.find(':');
    return colon == std::string::npos ? full : full.substr(colon + 1);
}

// `href` (relative to the folder of `base`, a path from the archive's root) as a path from the
// archive's root, "." and ".." taken out.
std::string archive_path(const std::string& base, const std::string& href) {
    const std::size_t slash = base.rfind('/');
    std::string joined = (slash == std::string::npos ? "" : base.substr(0, slash + 1)) + href;
    std::vector<std::string> parts;
    for (const std::string& part : utf8::split(joined, "/")) {
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
    }
    return utf8::join(parts, "/");
}

std::optional<pugi::xml_document> parse_part(const ZipArchive& archive, const std::string& name) {
    const auto bytes = archive.read(name);
    if (!bytes) {
        return std::nullopt;
    }
    std::optional<pugi::xml_document> document(std::in_place);
    if (!document->load_buffer(bytes->data(), bytes->size())) {
        return std::nullopt;
    }
    return document;
}

struct NavEntry {
    std::string title;
    std::string uri;  // from the archive's root
};

void collect_nav(const pugi::xml_node& list, const std::string& nav_path, int depth,
                 std::vector<NavEntry>& out) {
    for (const pugi::xml_node item : list.children()) {
        if (local_name(item) != "li") {
            continue;
        }
        for (const pugi::xml_node child : item.children()) {
            const std::string name = local_name(child);
            if (name == "a" && child.attribute("href")) {
                std::string title;
                for (const pugi::xpath_node& text : child.select_nodes(".//text()")) {
                    title += text.node().value();
                }
                out.push_back(NavEntry{utf8::join(utf8::split_whitespace(title), " "),
                                       archive_path(nav_path, child.attribute("href").value())});
            } else if (name == "ol" && depth + 1 < kOutlineDepth) {
                collect_nav(child, nav_path, depth + 1, out);
            }
        }
    }
}

// The table of contents of an EPUB 3 book's navigation document (its <nav epub:type="toc">),
// down to the third level; empty when the book has none or its parts do not parse. MuPDF reads
// only the older NCX table.
std::vector<NavEntry> epub_navigation(const std::string& bytes, const std::string& name) {
    const ZipArchive archive(bytes, "the EPUB file " + name, "an EPUB file");
    const auto container = parse_part(archive, "META-INF/container.xml");
    if (!container) {
        return {};
    }
    const pugi::xpath_node rootfile = container->select_node("//*[local-name()='rootfile']");
    const std::string package_path = rootfile.node().attribute("full-path").value();
    const auto package = parse_part(archive, package_path);
    if (package_path.empty() || !package) {
        return {};
    }
    std::string nav_path;
    for (const pugi::xpath_node& item : package->select_nodes("//*[local-name()='item']")) {
        const auto properties = utf8::split_whitespace(item.node().attribute("properties").value());
        if (std::find(properties.begin(), properties.end(), "nav") != properties.end()) {
            nav_path = archive_path(package_path, item.node().attribute("href").value());
            break;
        }
    }
    const auto nav = nav_path.empty() ? std::nullopt : parse_part(archive, nav_path);
    if (!nav) {
        return {};
    }
    pugi::xml_node toc;
    for (const pugi::xpath_node& found : nav->select_nodes("//*[local-name()='nav']")) {
        const auto types = utf8::split_whitespace(found.node().attribute("epub:type").value());
        if (std::find(types.begin(), types.end(), "toc") != types.end()) {
            toc = found.node();
            break;
        }
    }
    std::vector<NavEntry> out;
    for (const pugi::xml_node child : toc.children()) {
        if (local_name(child) == "ol") {
            collect_nav(child, nav_path, 0, out);
        }
    }
    return out;
}

// Refuses an EPUB whose content is encrypted: Adobe's rights file, or an encryption manifest
// that covers anything with a method other than font obfuscation. MuPDF refuses every book with
// an encryption manifest, so a book whose manifest covers only fonts comes back without it (the
// fonts stay obfuscated; the text does not need them); any other book comes back as it is.
std::string refuse_drm(std::string bytes, const std::string& name) {
    const ZipArchive archive(bytes, "the EPUB file " + name, "an EPUB file");
    const auto protected_error = [&name] {
        return RuntimeError("Cannot read the EPUB file " + name +
                            ": it is protected by DRM (its content is encrypted), and "
                            "DRM-protected books cannot be imported");
    };
    if (archive.has("META-INF/rights.xml")) {
        throw protected_error();
    }
    const auto manifest = archive.read("META-INF/encryption.xml");
    if (!manifest) {
        return bytes;
    }
    pugi::xml_document document;
    if (!document.load_buffer(manifest->data(), manifest->size())) {
        throw protected_error();  // an encryption manifest that cannot be read covers anything
    }
    for (const pugi::xpath_node& found : document.select_nodes("//*")) {
        const pugi::xml_node node = found.node();
        if (local_name(node) != "EncryptionMethod") {
            continue;
        }
        const std::string algorithm = node.attribute("Algorithm").value();
        bool fonts_only = false;
        for (const char* method : kFontObfuscation) {
            fonts_only = fonts_only || algorithm == method;
        }
        if (!fonts_only) {
            throw protected_error();
        }
    }
    return archive.copy_without("META-INF/encryption.xml");
}

}  // namespace

std::optional<BookFormat> book_format_for(const std::filesystem::path& path) {
    const std::string suffix = utf8::to_lower(path.extension().string());
    if (suffix == ".epub") {
        return BookFormat::kEpub;
    }
    if (suffix == ".fb2") {
        return BookFormat::kFb2;
    }
    if (suffix == ".html" || suffix == ".htm" || suffix == ".xhtml") {
        return BookFormat::kHtml;
    }
    return std::nullopt;
}

BookText read_book(const std::filesystem::path& path, BookFormat format) {
    return read_book_from_memory(read_file(path), path.filename().string(), format);
}

BookText read_book_from_memory(const std::string& file_bytes, const std::string& name,
                               BookFormat format) {
    const std::string kind = kind_of(format);
    const std::string file = "the " + kind + " file " + name;
    const auto damaged = [&](const std::string& reason) {
        return RuntimeError("Cannot read " + file + ": it is damaged or not an " + kind +
                            " file (" + reason + ")");
    };
    if (format == BookFormat::kFb2) {
        // FictionBook is XML; MuPDF's own reader leaks what it built when the XML breaks off,
        // so a file that is no well-formed XML is refused before it gets there.
        pugi::xml_document document;
        if (const auto parsed = document.load_buffer(file_bytes.data(), file_bytes.size());
            !parsed) {
            throw damaged(std::string("not well-formed XML: ") + parsed.description() +
                          " at byte " + std::to_string(parsed.offset));
        }
    }
    // MuPDF reads from these bytes until the document is dropped, so they outlive the holders.
    const std::string bytes =
        format == BookFormat::kEpub ? refuse_drm(file_bytes, name) : file_bytes;

    const mupdf::Context context("Cannot start the book reader for " + name);
    fz_context* ctx = context.get();

    DocumentHolder document{ctx};
    if (!open_book(ctx, bytes, magic_of(format, name), document)) {
        throw damaged(fz_caught_message(ctx));
    }
    const int page_count = count_pages(ctx, document.doc);
    if (page_count < 0) {
        throw damaged(fz_caught_message(ctx));
    }

    fz_stext_options options{};
    // No spaces guessed from gaps between glyphs: the engine lays out the book's own spaces as
    // characters, and the gaps inside Khmer clusters are no word breaks.
    options.flags = FZ_STEXT_INHIBIT_SPACES | FZ_STEXT_MEDIABOX_CLIP;
    BookTextBuilder builder;
    std::vector<Block> blocks;
    int pages_read = 0;
    for (int index = 0; index < page_count; ++index) {
        mupdf::StextHolder stext{ctx};
        if (!mupdf::load_page_text(ctx, document.doc, index, &options, stext)) {
            continue;
        }
        ++pages_read;
        for (const fz_stext_block* block = stext.page->first_block; block != nullptr;
             block = block->next) {
            if (block->type != FZ_STEXT_BLOCK_TEXT) {
                continue;
            }
            std::string text = block_text(block);
            if (text.empty()) {
                continue;
            }
            const std::size_t offset = builder.add(text);
            blocks.push_back(Block{index, block->bbox.y0, offset, std::move(text)});
        }
    }
    if (blocks.empty()) {
        if (pages_read < page_count) {
            throw RuntimeError("Cannot read " + file +
                               ": it is damaged and no text could be "
                               "recovered");
        }
        throw RuntimeError(kind + " contains no extractable text");
    }
    if (pages_read < page_count) {
        builder.note("Warning: " + file + " is damaged; read " + std::to_string(pages_read) +
                     " of " + std::to_string(page_count) + " pages.");
    }

    OutlineHolder outline{ctx, load_outline(ctx, document.doc)};
    std::vector<OutlineEntry> entries;
    collect_outline(ctx, document.doc, outline.outline, 0, entries);
    bool marked = false;
    for (const OutlineEntry& entry : entries) {
        if (entry.target.page < 0) {
            continue;
        }
        if (const Block* block = block_at(blocks, entry.target)) {
            builder.mark(ChapterMark{entry.title, block->offset});
            marked = true;
        }
    }
    if (!marked && format == BookFormat::kEpub) {
        for (const NavEntry& entry : epub_navigation(bytes, name)) {
            const Target target = resolve_uri(ctx, document.doc, entry.uri.c_str());
            const Block* block = target.page < 0 ? nullptr : block_at(blocks, target);
            if (block != nullptr) {
                builder.mark(ChapterMark{entry.title, block->offset});
                marked = true;
            }
        }
    }
    if (!marked && format == BookFormat::kEpub) {
        const int chapters = count_chapters(ctx, document.doc);
        for (int chapter = 0; chapter < chapters; ++chapter) {
            const int first = chapter_first_page(ctx, document.doc, chapter);
            const int next = chapter + 1 < chapters
                                 ? chapter_first_page(ctx, document.doc, chapter + 1)
                                 : page_count;
            for (const Block& block : blocks) {
                if (first >= 0 && block.page >= first && block.page < next) {
                    builder.mark(
                        ChapterMark{utf8::left(block.text, kSpineTitleLength), block.offset});
                    break;
                }
            }
        }
    }
    return std::move(builder).finish();
}

}  // namespace quillsong
