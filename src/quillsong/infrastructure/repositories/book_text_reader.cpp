#include "quillsong/infrastructure/repositories/book_text_reader.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/repositories/html_cleanup.h"
#include "quillsong/infrastructure/repositories/import_limits.h"
#include "quillsong/infrastructure/repositories/mupdf_support.h"
#include "quillsong/infrastructure/repositories/zip_archive.h"

#include <mupdf/fitz.h>
#include <pugixml.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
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
// An EPUB's table of contents is read at every level (down to this one, a guard against runaway
// nesting); the headings of an FB2 or HTML file down to the third.
constexpr int kOutlineDepth = 32;
constexpr int kHeadingDepth = 3;
// What an EPUB page that no parser can read is replaced with.
constexpr const char* kEmptyPage =
    "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title></title>"
    "</head><body></body></html>";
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
using Target = mupdf::OutlineTarget;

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
    int level = 1;
};

void collect_outline(fz_context* ctx, fz_document* doc, const fz_outline* entry, int depth,
                     int max_depth, std::vector<OutlineEntry>& out) {
    for (; entry != nullptr; entry = entry->next) {
        out.push_back(OutlineEntry{entry->title != nullptr ? entry->title : "",
                                   mupdf::outline_target(ctx, doc, entry), depth + 1});
        if (depth + 1 < max_depth) {
            collect_outline(ctx, doc, entry->down, depth + 1, max_depth, out);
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
    int level = 1;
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
                                       archive_path(nav_path, child.attribute("href").value()),
                                       depth + 1});
            } else if (name == "ol" && depth + 1 < kOutlineDepth) {
                collect_nav(child, nav_path, depth + 1, out);
            }
        }
    }
}

// The table of contents of an EPUB 3 book's navigation document (its <nav epub:type="toc">),
// every level; empty when the book has none or its parts do not parse. MuPDF reads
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

// "%20" and the like decoded; bytes that do not form an escape are kept.
std::string percent_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto hex = [](char c) {
            return c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
        };
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A link's path without its fragment, decoded, and the fragment ("" for none).
std::pair<std::string, std::string> split_href(const std::string& href) {
    const std::size_t hash = href.find('#');
    return {percent_decode(href.substr(0, hash)),
            hash == std::string::npos ? "" : href.substr(hash + 1)};
}

// The hidden selectors of the style sheets a page links, read by `read` from their link
// (relative to the page, with the page's <base> applied, without a fragment).
template <typename Read>
HiddenSelectors hidden_selectors_of(const HtmlPage& page, const Read& read) {
    HiddenSelectors hidden;
    hidden.add_css(page.inline_css());
    const std::string base = page.base();
    for (const std::string& href : page.stylesheets()) {
        if (href.find("://") != std::string::npos || utf8::starts_with(href, "/") ||
            utf8::starts_with(href, "data:")) {
            continue;  // only the book's own files
        }
        const std::string relative =
            base.empty() || base.find("://") != std::string::npos ? href : base + href;
        if (const auto css = read(split_href(relative).first)) {
            hidden.add_css(*css);
        }
    }
    return hidden;
}

// A spine item of a prepared book: its path in the archive and the title of its first heading.
struct SpineItem {
    std::string path;
    std::string heading;
};

struct PreparedBook {
    std::string bytes;  // what MuPDF reads
    std::vector<SpineItem> spine;
};

// Makes an EPUB ready for MuPDF and for the ear:
//   - the package's manifest links are made plain paths (a fragment, "chapter.xhtml#o8", taken
//     off; "%20" and the like decoded), and a spine item that repeats one before it is dropped;
//   - the navigation document, the printed table of contents and the cover page that the
//     package names (EPUB 3 "nav" and landmarks, the EPUB 2 guide) leave the spine;
//   - every content page loses its hidden content, navigation chrome and contents blocks
//     (HtmlPage), its table cells set apart.
// What is left out is counted in `report`. A book whose package cannot be found or read comes
// back as it is: MuPDF then says what is wrong with it.
PreparedBook prepare_epub(const std::string& bytes, const std::string& name, ImportReport& report) {
    PreparedBook book{bytes, {}};
    const ZipArchive archive(bytes, "the EPUB file " + name, "an EPUB file");
    const auto container = parse_part(archive, "META-INF/container.xml");
    if (!container) {
        return book;
    }
    const std::string package_path = container->select_node("//*[local-name()='rootfile']")
                                         .node()
                                         .attribute("full-path")
                                         .value();
    auto package = package_path.empty() ? std::nullopt : parse_part(archive, package_path);
    if (!package) {
        return book;
    }
    struct Item {
        std::string path;
        std::string type;
        std::string properties;
    };
    std::map<std::string, Item> items;  // by id
    for (const pugi::xpath_node& found : package->select_nodes("//*[local-name()='item']")) {
        pugi::xml_node item = found.node();
        const std::string href = item.attribute("href").value();
        const std::string plain = split_href(href).first;
        if (plain != href) {
            item.attribute("href").set_value(plain.c_str());
        }
        items[item.attribute("id").value()] =
            Item{archive_path(package_path, plain), item.attribute("media-type").value(),
                 item.attribute("properties").value()};
    }
    // The pages the package names as contents or cover, by path.
    std::set<std::string> contents_pages;
    std::set<std::string> cover_pages;
    for (const pugi::xpath_node& found : package->select_nodes("//*[local-name()='reference']")) {
        const std::string type = utf8::to_lower(found.node().attribute("type").value());
        const std::string path =
            archive_path(package_path, split_href(found.node().attribute("href").value()).first);
        if (type == "toc") {
            contents_pages.insert(path);
        } else if (type == "cover") {
            cover_pages.insert(path);
        }
    }
    for (const auto& [id, item] : items) {
        const auto properties = utf8::split_whitespace(item.properties);
        if (std::find(properties.begin(), properties.end(), "nav") != properties.end()) {
            contents_pages.insert(item.path);
            if (const auto nav = parse_part(archive, item.path)) {
                for (const pugi::xpath_node& landmark :
                     nav->select_nodes("//*[local-name()='nav']//*[local-name()='a']")) {
                    const std::string type = landmark.node().attribute("epub:type").value();
                    const std::string path = archive_path(
                        item.path, split_href(landmark.node().attribute("href").value()).first);
                    if (type == "toc") {
                        contents_pages.insert(path);
                    } else if (type == "cover") {
                        cover_pages.insert(path);
                    }
                }
            }
        }
    }
    std::map<std::string, std::string> replaced;
    std::map<std::string, HiddenSelectors> css_cache;
    std::set<std::string> in_spine;
    std::vector<pugi::xml_node> dropped;
    std::string page_path;
    const auto read_css = [&archive, &page_path](const std::string& href) {
        return archive.read(archive_path(page_path, href));
    };
    for (const pugi::xpath_node& found : package->select_nodes("//*[local-name()='itemref']")) {
        const pugi::xml_node itemref = found.node();
        const auto item = items.find(itemref.attribute("idref").value());
        if (item == items.end()) {
            continue;
        }
        const std::string& path = item->second.path;
        if (!in_spine.insert(path).second) {
            dropped.push_back(itemref);
            continue;
        }
        const auto bytes_of_page = archive.read(path);
        if (!bytes_of_page) {
            continue;
        }
        // The cleaning and MuPDF's layout follow the page's nesting, and take memory by its size.
        check_laid_out_size(bytes_of_page->size(), "the EPUB file " + name);
        check_markup_depth(*bytes_of_page,
                           item->second.type == "text/html" ? MarkupKind::kHtml : MarkupKind::kXml,
                           "the EPUB file " + name);
        if (contents_pages.count(path) != 0 || cover_pages.count(path) != 0) {
            const bool cover = cover_pages.count(path) != 0 && contents_pages.count(path) == 0;
            std::size_t entries = 1;
            if (!cover) {
                try {
                    entries = std::max<std::size_t>(1, HtmlPage(*bytes_of_page).link_count());
                } catch (const RuntimeError&) {
                    // counted as one
                }
            }
            report.add(cover ? ImportChange::kCoverPages : ImportChange::kTableOfContents, entries);
            dropped.push_back(itemref);
            continue;
        }
        const std::string& type = item->second.type;
        if (type != "application/xhtml+xml" && type != "text/html") {
            book.spine.push_back(SpineItem{path, ""});
            continue;
        }
        try {
            HtmlPage page(*bytes_of_page);
            page_path = path;
            page.clean(hidden_selectors_of(page, read_css), report);
            book.spine.push_back(SpineItem{path, page.first_heading()});
            replaced[path] = page.xhtml();
        } catch (const RuntimeError&) {
            // What neither parser makes a page of, MuPDF's own HTML5 layout does not survive
            // either (it fails on a tree without a body): the page goes in empty.
            book.spine.push_back(SpineItem{path, ""});
            replaced[path] = kEmptyPage;
        }
    }
    for (pugi::xml_node itemref : dropped) {
        itemref.parent().remove_child(itemref);
    }
    std::ostringstream opf;
    package->save(opf, "", pugi::format_raw);
    replaced[package_path] = opf.str();
    book.bytes = archive.copy_with(replaced);
    return book;
}

// An HTML page without what its reader never sees (HtmlPage), as XHTML; its own linked style
// sheets are read from `folder` (regular files only, at most 1 MiB each). A page that cannot be
// parsed is refused with HtmlPage's reason: MuPDF's own HTML5 layout fails on what neither
// parser makes a page of.
std::string prepare_html(const std::string& bytes, const std::filesystem::path& folder,
                         ImportReport& report) {
    HtmlPage page(bytes);
    const auto read_css = [&folder](const std::string& href) -> std::optional<std::string> {
        if (folder.empty()) {
            return std::nullopt;
        }
        std::error_code error;
        const std::filesystem::path file = (folder / href).lexically_normal();
        if (!std::filesystem::is_regular_file(file, error) ||
            std::filesystem::file_size(file, error) > (1u << 20) || error) {
            return std::nullopt;
        }
        try {
            return read_file(file);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    page.clean(hidden_selectors_of(page, read_css), report);
    return page.xhtml();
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
    const std::string name = path.filename().string();
    return read_book_from_memory(
        read_import_file(path, "the " + std::string(kind_of(format)) + " file " + name), name,
        format, path.parent_path());
}

BookText read_book_from_memory(const std::string& file_bytes, const std::string& name,
                               BookFormat format, const std::filesystem::path& folder) {
    const std::string kind = kind_of(format);
    const std::string file = "the " + kind + " file " + name;
    const auto damaged = [&](const std::string& reason) {
        return RuntimeError("Cannot read " + file + ": it is damaged or not an " + kind +
                            " file (" + reason + ")");
    };
    check_import_size(file_bytes.size(), file);
    if (format != BookFormat::kEpub) {
        // The parsers and MuPDF's layout follow the nesting; an EPUB's pages are checked one by
        // one as they are read.
        const bool xml =
            format == BookFormat::kFb2 ||
            utf8::to_lower(std::filesystem::path(name).extension().string()) == ".xhtml";
        check_laid_out_size(file_bytes.size(), file);
        check_markup_depth(file_bytes, xml ? MarkupKind::kXml : MarkupKind::kHtml, file);
    }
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
    ImportReport report;
    PreparedBook prepared{file_bytes, {}};
    const char* magic = magic_of(format, name);
    if (format == BookFormat::kEpub) {
        prepared = prepare_epub(refuse_drm(file_bytes, name), name, report);
    } else if (format == BookFormat::kHtml) {
        try {
            prepared.bytes = prepare_html(file_bytes, folder, report);
        } catch (const RuntimeError& error) {
            throw damaged(error.what());
        }
        if (prepared.bytes != file_bytes) {
            magic = "application/xhtml+xml";
        }
    }
    const std::string& bytes = prepared.bytes;

    const mupdf::Context context("Cannot start the book reader for " + name);
    fz_context* ctx = context.get();

    DocumentHolder document{ctx};
    if (!open_book(ctx, bytes, magic, document)) {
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
    builder.report() = report;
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

    // The book's own table: MuPDF's outline (the NCX, FB2 sections, HTML headings), else the
    // EPUB 3 navigation document.
    OutlineHolder outline{ctx, load_outline(ctx, document.doc)};
    std::vector<OutlineEntry> entries;
    collect_outline(ctx, document.doc, outline.outline, 0,
                    format == BookFormat::kEpub ? kOutlineDepth : kHeadingDepth, entries);
    if (entries.empty() && format == BookFormat::kEpub) {
        for (const NavEntry& entry : epub_navigation(bytes, name)) {
            const auto [path, fragment] = split_href(entry.uri);
            const std::string uri = fragment.empty() ? path : path + "#" + fragment;
            entries.push_back(OutlineEntry{entry.title, resolve_uri(ctx, document.doc, uri.c_str()),
                                           entry.level});
        }
    }
    ChapterMarks marks;
    std::size_t resolved = 0;
    for (const OutlineEntry& entry : entries) {
        if (entry.target.page < 0) {
            continue;
        }
        ++resolved;
        if (const Block* block = block_at(blocks, entry.target)) {
            marks.push_back(ChapterMark{entry.title, block->offset, entry.level});
        }
    }
    // Without a table, or with one whose links mostly lead nowhere, an EPUB's spine items are its
    // chapters, titled by their first heading (or their first paragraph).
    ChapterMarks spine_marks;
    if (format == BookFormat::kEpub && resolved * 2 < entries.size() + 1) {
        const int chapters = count_chapters(ctx, document.doc);
        const bool headings = chapters == static_cast<int>(prepared.spine.size());
        for (int chapter = 0; chapter < chapters; ++chapter) {
            const int first = chapter_first_page(ctx, document.doc, chapter);
            const int next = chapter + 1 < chapters
                                 ? chapter_first_page(ctx, document.doc, chapter + 1)
                                 : page_count;
            for (const Block& block : blocks) {
                if (first >= 0 && block.page >= first && block.page < next) {
                    const std::string& heading =
                        headings ? prepared.spine[static_cast<std::size_t>(chapter)].heading : "";
                    spine_marks.push_back(ChapterMark{
                        utf8::left(heading.empty() ? block.text : heading, kSpineTitleLength),
                        block.offset});
                    break;
                }
            }
        }
    }
    const std::size_t placed = tidy_chapter_marks(marks, builder.length()).size();
    if (spine_marks.size() > placed) {
        marks = std::move(spine_marks);
        builder.report().add(ImportChange::kUnplacedChapters, entries.size());
    } else if (entries.size() > placed) {
        builder.report().add(ImportChange::kUnplacedChapters, entries.size() - placed);
    }
    for (ChapterMark& mark : marks) {
        builder.mark(std::move(mark));
    }
    return std::move(builder).finish();
}

}  // namespace quillsong
