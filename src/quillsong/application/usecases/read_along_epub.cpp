/*
 * Builds an EPUB 3 book whose sentences are highlighted while one narration file plays. For each
 * chapter it writes a page with an id on every sentence and, when there are sentences, an overlay
 * that ties those ids to clips of the audio. The two are built by separate functions that number
 * the sentences independently, so both must walk them in the same order. The manifest, reading
 * order, contents and durations grow along the way, and the package document is put together last
 * and moved near the front before the archive is written.
 */
#include "quillsong/application/usecases/read_along_epub.h"

#include <cmath>
#include <cstdio>

#include "quillsong/common/files.h"
#include "quillsong/infrastructure/storage/zip_writer.h"

namespace quillsong {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSystemKhmerFont = "/usr/share/fonts/truetype/noto/NotoSansKhmer-Regular.ttf";
// Used both as a selector in style.css and as media:active-class in the package document. The two
// must agree, or the reading system sets a class that has no style.
constexpr const char* kActiveClass = "-epub-media-overlay-active";

// Goes through the text once, so an ampersand it adds is not escaped again. Apostrophes are left
// alone, so attribute values made with it must stand in double quotes.
std::string xml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                // Control characters other than tab and line breaks have no place in XML.
                if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n') {
                    out += c;
                }
        }
    }
    return out;
}

// The format must hold exactly one %zu. The width is a minimum: "s%05zu" gives s00007 for 7 and
// s123456 for 123456. Results beyond 63 characters are cut.
std::string numbered(const char* format, std::size_t n) {
    char text[64];
    std::snprintf(text, sizeof text, format, n);
    return text;
}

// A SMIL clock value in seconds, to the millisecond: "12.345s".
std::string clip(double seconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%.3fs", std::max(0.0, seconds));
    return text;
}

// "H:MM:SS.mmm", as media:duration wants it.
std::string duration_text(double seconds) {
    // Rounded once to whole milliseconds before it is split, so a carry reaches the larger units:
    // 59.9996 becomes 60000 ms and "0:01:00.000", not 60 seconds. 3725.5 gives "1:02:05.500".
    const auto millis = static_cast<long long>(std::llround(std::max(0.0, seconds) * 1000.0));
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%03lld", millis / 3600000,
                  millis / 60000 % 60, millis / 1000 % 60, millis % 1000);
    return text;
}

// Milliseconds, as the clips are written: the overlays' durations add up exactly.
long long millis_of(double seconds) {
    return std::llround(std::max(0.0, seconds) * 1000.0);
}

// sentence_id runs on through the whole book and must go up once per sentence, the spoken title
// included, as it does in chapter_smil. Skipping one here would shift the highlight for the rest
// of the book.
std::string chapter_xhtml(const ReadAlongChapter& chapter, std::size_t number,
                          const std::string& language, std::size_t& sentence_id) {
    std::string body;
    std::size_t first = 0;
    // A chapter that opens by saying its title has the spoken title as its heading.
    const bool spoken_title =
        !chapter.sentences.empty() && chapter.sentences.front().text == chapter.title;
    // The heading takes the id of the first sentence, and the loop then starts at the second so
    // that the title is not printed twice. A title that is not spoken gets no id, as no clip
    // refers to it.
    if (spoken_title) {
        body += "<h1 id=\"" + numbered("s%05zu", ++sentence_id) + "\">" + xml(chapter.title) +
                "</h1>\n";
        first = 1;
    } else {
        body += "<h1>" + xml(chapter.title) + "</h1>\n";
    }
    bool open = false;
    for (std::size_t i = first; i < chapter.sentences.size(); ++i) {
        const ReadAlongSentence& sentence = chapter.sentences[i];
        // The first sentence opens a paragraph even when it is not marked as starting one, so no
        // span ends up outside a <p>.
        if (!open || sentence.starts_paragraph) {
            if (open) {
                body += "</p>\n";
            }
            body += "<p>";
            open = true;
        } else {
            // The space stands between the spans, so it separates the sentences without being
            // highlighted.
            body += " ";
        }
        body += "<span id=\"" + numbered("s%05zu", ++sentence_id) + "\">" + xml(sentence.text) +
                "</span>";
    }
    if (open) {
        body += "</p>\n";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
           "<html xmlns=\"http://www.w3.org/1999/xhtml\" "
           "xmlns:epub=\"http://www.idpf.org/2007/ops\""
           " xml:lang=\"" +
           language + "\" lang=\"" + language + "\">\n<head>\n<meta charset=\"UTF-8\"/>\n<title>" +
           xml(chapter.title) +
           "</title>\n<link rel=\"stylesheet\" type=\"text/css\" href=\"../style.css\"/>\n"
           "</head>\n<body>\n<section epub:type=\"chapter\" id=\"" +
           numbered("chapter_%03zu", number) + "\">\n" + body + "</section>\n</body>\n</html>\n";
}

// The overlay of a chapter; `millis` is set to the sum of its clips.
std::string chapter_smil(const ReadAlongChapter& chapter, std::size_t number,
                         std::size_t& sentence_id, long long& millis) {
    const std::string text = numbered("../text/chapter_%03zu.xhtml", number);
    std::string pars;
    millis = 0;
    for (const ReadAlongSentence& sentence : chapter.sentences) {
        const long long begin = millis_of(sentence.start_sec);
        // A clip lasts at least 1 ms, even when the end is not after the start: 2.0 to 2.0 becomes
        // 2000 to 2001. This also keeps the sum of a chapter with sentences above zero.
        const long long end = std::max(begin + 1, millis_of(sentence.end_sec));
        millis += end - begin;
        const std::string id = numbered("s%05zu", ++sentence_id);
        // The same number serves twice: "s00007" is the span in the page and "p00007" the id of
        // this pair in the overlay.
        pars += "<par id=\"p" + id.substr(1) + "\"><text src=\"" + text + "#" + id +
                "\"/><audio src=\"../audio/narration.mp3\" clipBegin=\"" +
                clip(static_cast<double>(begin) / 1000.0) + "\" clipEnd=\"" +
                clip(static_cast<double>(end) / 1000.0) + "\"/></par>\n";
    }
    // epub:textref points at the id of the <section> in chapter_xhtml, so the two "chapter_%03zu"
    // patterns must match.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<smil xmlns=\"http://www.w3.org/ns/SMIL\" xmlns:epub=\"http://www.idpf.org/2007/ops\""
           " version=\"3.0\">\n<body>\n<seq id=\"" +
           numbered("seq_%03zu", number) + "\" epub:textref=\"" + text + "#" +
           numbered("chapter_%03zu", number) + "\" epub:type=\"chapter\">\n" + pars +
           "</seq>\n</body>\n</smil>\n";
}

}  // namespace

std::optional<fs::path> khmer_font_file() {
    std::error_code ec;
    if (fs::is_regular_file(kSystemKhmerFont, ec)) {
        return fs::path(kSystemKhmerFont);
    }
    return std::nullopt;
}

void write_read_along_epub(const ReadAlongBook& book) {
    const std::string language = book.language.empty() ? "km" : book.language;
    std::vector<ZipEntry> entries;
    // The EPUB container format wants this entry first in the archive and uncompressed, so nothing
    // may be put before it.
    entries.push_back({.name = "mimetype", .bytes = "application/epub+zip", .store = true});
    entries.push_back(
        {.name = "META-INF/container.xml",
         .bytes = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<container version=\"1.0\" "
                  "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
                  "<rootfiles><rootfile full-path=\"EPUB/package.opf\" "
                  "media-type=\"application/oebps-package+xml\"/></rootfiles>\n</container>\n"});

    std::string manifest;
    std::string spine;
    std::string durations;
    std::string toc;
    long long total_millis = 0;
    // Two counters over the same sentences, one for the pages and one for the overlays. They start
    // equal and must stay equal after each chapter.
    std::size_t text_id = 0;
    std::size_t smil_id = 0;
    for (std::size_t i = 0; i < book.chapters.size(); ++i) {
        const std::size_t number = i + 1;
        const ReadAlongChapter& chapter = book.chapters[i];
        const std::string name = numbered("chapter_%03zu", number);
        const std::string overlay = numbered("smil_%03zu", number);
        long long millis = 0;
        entries.push_back({.name = "EPUB/text/" + name + ".xhtml",
                           .bytes = chapter_xhtml(chapter, number, language, text_id)});
        const std::string smil = chapter_smil(chapter, number, smil_id, millis);
        // A chapter without sentences keeps its page but gets no overlay file, manifest item or
        // duration. Its page then must not name a media-overlay, since that id would not exist.
        // Neither counter has moved for it.
        const bool has_overlay = !chapter.sentences.empty();
        if (has_overlay) {
            entries.push_back({.name = "EPUB/smil/" + name + ".smil", .bytes = smil});
            manifest += "<item id=\"" + overlay + "\" href=\"smil/" + name +
                        ".smil\" media-type=\"application/smil+xml\"/>\n";
            durations += "<meta property=\"media:duration\" refines=\"#" + overlay + "\">" +
                         duration_text(static_cast<double>(millis) / 1000.0) + "</meta>\n";
            // Added up in whole milliseconds, so the book's duration equals the sum of the chapter
            // durations without rounding drift.
            total_millis += millis;
        }
        manifest += "<item id=\"" + name + "\" href=\"text/" + name +
                    ".xhtml\" media-type=\"application/xhtml+xml\"" +
                    (has_overlay ? " media-overlay=\"" + overlay + "\"" : std::string()) + "/>\n";
        spine += "<itemref idref=\"" + name + "\"/>\n";
        toc += "<li><a href=\"text/" + name + ".xhtml\">" + xml(chapter.title) + "</a></li>\n";
    }
    // MP3 data is already compressed, so it is stored as it is.
    entries.push_back({.name = "EPUB/audio/narration.mp3", .file = book.audio_mp3, .store = true});
    manifest += "<item id=\"narration\" href=\"audio/narration.mp3\" media-type=\"audio/mpeg\"/>\n";

    std::string font_face;
    if (book.font) {
        const std::string font_name = book.font->filename().string();
        entries.push_back({.name = "EPUB/fonts/" + font_name, .file = *book.font});
        manifest +=
            "<item id=\"font\" href=\"fonts/" + xml(font_name) + "\" media-type=\"font/ttf\"/>\n";
        // The family name is fixed, whatever file is given, because the body rule in style.css
        // asks for it by this name. The media type is fixed too, so the file should be a TrueType
        // font.
        font_face = "@font-face {\n  font-family: \"Noto Sans Khmer\";\n  src: url(\"fonts/" +
                    font_name + "\");\n}\n";
    }
    if (book.cover) {
        // The type comes from the first bytes of the file and not from its extension; whatever
        // does not start like a PNG is declared as JPEG.
        const bool png = read_file(*book.cover).starts_with("\x89PNG");
        const std::string name = png ? "cover.png" : "cover.jpg";
        entries.push_back({.name = "EPUB/images/" + name, .file = *book.cover});
        manifest += "<item id=\"cover\" href=\"images/" + name + "\" media-type=\"" +
                    (png ? "image/png" : "image/jpeg") + "\" properties=\"cover-image\"/>\n";
    }
    entries.push_back(
        {.name = "EPUB/style.css",
         .bytes = font_face +
                  "body {\n  font-family: \"Noto Sans Khmer\", \"Khmer OS\", sans-serif;\n"
                  "  line-height: 1.9;\n}\nh1 {\n  font-size: 1.4em;\n}\n." +
                  std::string(kActiveClass) +
                  " {\n  background-color: #ffe58a;\n  color: #000000;\n}\n"});
    manifest +=
        "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" "
        "properties=\"nav\"/>\n<item id=\"css\" href=\"style.css\" media-type=\"text/css\"/>\n";
    entries.push_back(
        {.name = "EPUB/nav.xhtml",
         .bytes = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
                  "<html xmlns=\"http://www.w3.org/1999/xhtml\" "
                  "xmlns:epub=\"http://www.idpf.org/2007/ops\" xml:lang=\"" +
                  language + "\" lang=\"" + language +
                  "\">\n<head>\n<meta charset=\"UTF-8\"/>\n<title>" + xml(book.title) +
                  "</title>\n<link rel=\"stylesheet\" type=\"text/css\" href=\"style.css\"/>\n"
                  "</head>\n<body>\n<nav epub:type=\"toc\" id=\"toc\">\n<h1>" +
                  xml(book.title) + "</h1>\n<ol>\n" + toc + "</ol>\n</nav>\n</body>\n</html>\n"});

    std::string metadata = "<dc:identifier id=\"book-id\">" + xml(book.identifier) +
                           "</dc:identifier>\n<dc:title>" + xml(book.title) +
                           "</dc:title>\n<dc:language>" + xml(language) + "</dc:language>\n";
    if (!book.author.empty()) {
        metadata += "<dc:creator>" + xml(book.author) + "</dc:creator>\n";
    }
    metadata += "<meta property=\"dcterms:modified\">" + xml(book.modified) + "</meta>\n";
    // Each clip lasts at least 1 ms, so a total of zero means that no chapter has an overlay, and
    // the overlay metadata is left out.
    if (total_millis > 0) {
        metadata += "<meta property=\"media:duration\">" +
                    duration_text(static_cast<double>(total_millis) / 1000.0) + "</meta>\n" +
                    durations + "<meta property=\"media:active-class\">" + kActiveClass +
                    "</meta>\n";
    }
    // Built last because it needs the finished manifest, spine and durations. Position 2 puts it
    // behind the mimetype and container.xml entries, so the mimetype stays first.
    entries.insert(
        entries.begin() + 2,
        {.name = "EPUB/package.opf",
         .bytes = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" "
                  "unique-identifier=\"book-id\" xml:lang=\"" +
                  language + "\">\n<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n" +
                  metadata + "</metadata>\n<manifest>\n" + manifest + "</manifest>\n<spine>\n" +
                  spine + "</spine>\n</package>\n"});
    // The audio, font and cover are handed over as paths and not as bytes, so those files must
    // still exist at this point.
    write_zip(book.output, entries);
}

}  // namespace quillsong
