#include "quillsong/infrastructure/repositories/pdf_text_reader.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/regex.h"
#include "quillsong/common/utf8.h"
#include "quillsong/domain/value_objects/chapter_list.h"
#include "quillsong/infrastructure/repositories/import_limits.h"
#include "quillsong/infrastructure/repositories/mupdf_support.h"
#include "quillsong/infrastructure/repositories/pdf_page_lines.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace quillsong {

namespace {

// MuPDF calls that can fail run in small fz_try blocks that only record the failure (see
// mupdf_support.h).

struct DocumentHolder {
    fz_context* ctx;
    fz_stream* stream = nullptr;
    fz_document* doc = nullptr;
    pdf_document* pdf = nullptr;  // the same document, as a PDF
    bool repaired = false;        // MuPDF had to rebuild the file's structure to open it
    ~DocumentHolder() {
        fz_drop_document(ctx, doc);
        fz_drop_stream(ctx, stream);
    }
};

// Opens the bytes as a PDF document. False when MuPDF cannot (the message is then
// fz_caught_message). The stream and document are handed out even on failure, for dropping.
bool open_pdf(fz_context* ctx, const std::string& bytes, DocumentHolder& holder) {
    fz_stream* volatile stream = nullptr;
    pdf_document* volatile pdf = nullptr;
    volatile bool repaired = false;
    volatile bool ok = true;
    fz_try(ctx) {
        stream =
            fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        pdf = pdf_open_document_with_stream(ctx, stream);
        repaired = pdf_was_repaired(ctx, pdf) != 0;
    }
    fz_catch(ctx) {
        ok = false;
    }
    holder.stream = stream;
    holder.pdf = pdf;
    holder.doc = pdf != nullptr ? &pdf->super : nullptr;
    holder.repaired = repaired;
    return ok;
}

// True when page `index` still has its page object and its content streams. A file cut short
// keeps the page count of its page tree but loses the objects past the cut, and MuPDF shows such
// a page as an empty one rather than failing; this tells the two apart. A page without a content
// stream at all is a blank page, and present.
bool page_is_present(fz_context* ctx, pdf_document* pdf, int index) {
    volatile bool present = false;
    fz_try(ctx) {
        pdf_obj* page = pdf_lookup_page_obj(ctx, pdf, index);
        if (pdf_is_dict(ctx, page)) {
            pdf_obj* contents = pdf_dict_get(ctx, page, PDF_NAME(Contents));
            if (contents == nullptr) {
                present = true;
            } else if (pdf_is_array(ctx, contents)) {
                bool all = true;
                for (int i = 0, n = pdf_array_len(ctx, contents); i < n; ++i) {
                    all = all && pdf_is_stream(ctx, pdf_array_get(ctx, contents, i)) != 0;
                }
                present = all;
            } else {
                present = pdf_is_stream(ctx, contents) != 0;
            }
        }
    }
    fz_catch(ctx) {
        present = false;
    }
    return present;
}

// The page count, 0 when a password is needed (an owner-only password, with an empty user
// password, opens without asking), -1 when MuPDF fails.
int count_pages(fz_context* ctx, fz_document* doc, bool& needs_password) {
    volatile int count = -1;
    volatile bool locked = false;
    fz_try(ctx) {
        locked = fz_needs_password(ctx, doc) != 0;
        count = locked ? 0 : fz_count_pages(ctx, doc);
    }
    fz_catch(ctx) {
        count = -1;
    }
    needs_password = locked;
    return count;
}

using pdf::PageLine;

// A line that is only a page number: "12", "12 / 233", "12 of 233", "Page 12", "- 12 -", or a
// lower-case roman numeral ("iv"), as front matter is numbered.
bool is_page_number(const std::string& text) {
    static const Regex kNumber(
        R"((?:(?:page|p\.)\s*)?[-–—]?\s*\d{1,5}\s*(?:(?:/|of)\s*\d{1,5})?\s*[-–—]?)",
        Regex::kCaseless);
    static const Regex kRoman(R"((?=[ivxlc])c{0,3}(?:xc|xl|l?x{0,3})(?:ix|iv|v?i{0,3}))");
    return kNumber.full_match(text).has_value() || kRoman.full_match(text).has_value();
}

// Marks the running headers and footers and the page numbers of the pages' lines as furniture,
// and counts them. On each page the top row (the lines level with the highest one) and the bottom
// row are looked at: a row that holds a page number, or a line that stands in the same row (top
// or bottom) on at least three pages (on every page of a two-page file), is furniture as a whole,
// so a chapter title and a section title side by side go together.
void mark_furniture(std::vector<PageLine>& lines, ImportReport& report) {
    struct Row {
        std::vector<std::size_t> lines;
    };
    const std::vector<std::pair<std::size_t, std::size_t>> ranges = pdf::page_ranges(lines);
    const auto edge_rows = [&lines](std::size_t begin, std::size_t end) {
        std::size_t top = begin;
        std::size_t bottom = begin;
        for (std::size_t i = begin; i < end; ++i) {
            if (lines[i].box.y0 < lines[top].box.y0) {
                top = i;
            }
            if (lines[i].box.y1 > lines[bottom].box.y1) {
                bottom = i;
            }
        }
        Row head;
        Row foot;
        for (std::size_t i = begin; i < end; ++i) {
            const float middle = (lines[i].box.y0 + lines[i].box.y1) / 2;
            if (middle < lines[top].box.y1 && lines[i].box.y0 < lines[top].box.y1) {
                head.lines.push_back(i);
            } else if (middle > lines[bottom].box.y0) {
                foot.lines.push_back(i);
            }
        }
        return std::pair<Row, Row>{head, foot};
    };
    std::map<std::string, int> seen[2];  // top, bottom: text -> pages
    std::vector<std::pair<Row, Row>> rows;
    for (const auto& [begin, end] : ranges) {
        rows.push_back(edge_rows(begin, end));
        const Row* sides[2] = {&rows.back().first, &rows.back().second};
        for (int side = 0; side < 2; ++side) {
            std::set<std::string> on_page;
            for (const std::size_t i : sides[side]->lines) {
                on_page.insert(lines[i].text);
            }
            for (const std::string& text : on_page) {
                ++seen[side][text];
            }
        }
    }
    const int page_count = static_cast<int>(ranges.size());  // the pages with text
    const int repeats = page_count >= 3 ? 3 : 2;
    for (auto& [head, foot] : rows) {
        const Row* sides[2] = {&head, &foot};
        for (int side = 0; side < 2; ++side) {
            bool furniture = false;
            for (const std::size_t i : sides[side]->lines) {
                furniture = furniture || is_page_number(lines[i].text) ||
                            (page_count >= 2 && seen[side][lines[i].text] >= repeats);
            }
            if (!furniture) {
                continue;
            }
            for (const std::size_t i : sides[side]->lines) {
                if (lines[i].left_out) {
                    continue;
                }
                lines[i].left_out = true;
                report.add(is_page_number(lines[i].text) ? ImportChange::kPageNumbers
                                                         : ImportChange::kRunningHeaders);
            }
        }
    }
}

// Leaves out the printed table of contents (and its kin, the lists of tables and figures): the
// lines with a dot leader ("The shell prompt . . . . 1"), the title line just before a leader
// that stands on a line of its own, the section and page numbers next to them ("1.1.1", "12",
// "iv") and the heading of the table ("Table of Contents", "Contents", "List of Tables", ...).
// A page before `body_page` (where the outline's first chapter starts; -1 for no outline) with
// three leaders or more is a contents page as a whole: its long titles wrap, and MuPDF may give
// their pieces out of order. Counts the entries (the leaders).
void mark_contents(std::vector<PageLine>& lines, int body_page, ImportReport& report) {
    static const Regex kLeader(R"((?:\.\s?){4,}\s*\S{0,8}$)");
    static const Regex kNumber(R"((?:[0-9]+|[A-Z]|[ivxlc]+)(?:\.[0-9]+)*\.?)");
    static const Regex kHeading(
        R"((?:table of )?contents|list of (?:tables|figures|examples|illustrations))",
        Regex::kCaseless);
    std::vector<std::size_t> kept;  // the lines not left out yet, in order
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].left_out) {
            kept.push_back(i);
        }
    }
    std::vector<bool> contents(kept.size(), false);
    std::size_t entries = 0;
    std::map<int, int> leaders;  // page -> leaders on it
    for (std::size_t k = 0; k < kept.size(); ++k) {
        const std::string& text = lines[kept[k]].text;
        if (kLeader.contains(text)) {
            contents[k] = true;
            ++entries;
            ++leaders[lines[kept[k]].page];
            if (k > 0 && text.front() == '.' && !kLeader.contains(lines[kept[k - 1]].text)) {
                contents[k - 1] = true;
            }
        }
    }
    if (entries == 0) {
        return;
    }
    for (bool grew = true; grew;) {
        grew = false;
        for (std::size_t k = 0; k < kept.size(); ++k) {
            if (contents[k]) {
                continue;
            }
            const bool beside =
                (k > 0 && contents[k - 1]) || (k + 1 < kept.size() && contents[k + 1]);
            const std::string& text = lines[kept[k]].text;
            if (beside && (kNumber.full_match(text) ||
                           (k + 1 < kept.size() && contents[k + 1] && kHeading.full_match(text)))) {
                contents[k] = true;
                grew = true;
            }
        }
    }
    for (std::size_t k = 0; k < kept.size(); ++k) {
        const int page = lines[kept[k]].page;
        const auto on_page = leaders.find(page);
        const bool contents_page =
            page < body_page && on_page != leaders.end() && on_page->second >= 3;
        lines[kept[k]].left_out = lines[kept[k]].left_out || contents[k] || contents_page;
    }
    report.add(ImportChange::kTableOfContents, entries);
}

bool is_lower_case_letter(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= 0xDF && c <= 0xFF && c != 0xF7) ||
           (c >= 0x3AC && c <= 0x3CE) || (c >= 0x430 && c <= 0x45F);
}

bool is_letter(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
           (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7) || (c >= 0x370 && c <= 0x3FF) ||
           (c >= 0x400 && c <= 0x4FF);
}

// The line with its compatibility ligatures (U+FB00..U+FB06) written as their letters and its
// soft hyphens taken out, counted.
std::u32string typeset_letters(const std::string& text, ImportReport& report) {
    static constexpr const char32_t* kLigatures[] = {U"ff",  U"fi", U"fl", U"ffi",
                                                     U"ffl", U"st", U"st"};
    std::u32string out;
    for (const char32_t c : utf8::decode(text)) {
        if (c >= 0xFB00 && c <= 0xFB06) {
            out += kLigatures[c - 0xFB00];
            report.add(ImportChange::kLigatures);
        } else if (c == 0xAD) {
            report.add(ImportChange::kSoftHyphens);
        } else {
            out += c;
        }
    }
    return out;
}

bool is_upper_case_letter(char32_t c) {
    return (c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) ||
           (c >= 0x391 && c <= 0x3AB) || (c >= 0x400 && c <= 0x42F);
}

// True when the text ends in a word of at least two capitals and a hyphen ("DIS-"), and
// `next` starts with a word of capitals only, up to a space or punctuation ("CLAIMED."): a
// word of a line set in capitals, hyphenated.
bool capitals_hyphenated(const std::u32string& text, const std::u32string& next) {
    std::size_t letters = 0;
    for (std::size_t i = text.size() - 1; i-- > 0 && is_letter(text[i]);) {
        if (!is_upper_case_letter(text[i])) {
            return false;
        }
        ++letters;
    }
    std::size_t head = 0;
    while (head < next.size() && is_upper_case_letter(next[head])) {
        ++head;
    }
    const bool word_ends =
        head == next.size() || utf8::is_space(next[head]) ||
        std::u32string_view(U".,;:!?)").find(next[head]) != std::u32string_view::npos;
    return letters >= 2 && head >= 2 && word_ends;
}

// The text of the lines not left out: one line a line, pages apart by an empty line.
// A word hyphenated at a line end ("adminis-" before "tration") is made whole again when the
// hyphen follows a letter and the next line starts with a lower-case letter, or when both
// halves are words in capitals ("DIS-" before "CLAIMED."); a word broken at a soft hyphen is
// joined whatever follows. `starts` receives each line's offset in the text.
std::string join_lines(const std::vector<PageLine>& lines, ImportReport& report,
                       std::vector<std::size_t>& starts) {
    std::u32string out;
    bool join_next = false;  // the line before ended in a hyphen that may be taken out
    bool soft_break = false;
    int page = -1;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        starts.push_back(out.size());
        if (lines[i].left_out) {
            // A hyphen before a code block hyphenates nothing after it; one before the page's
            // furniture or its footnotes goes on on the next page.
            join_next = join_next && !lines[i].code;
            soft_break = soft_break && !lines[i].code;
            continue;
        }
        const bool ends_soft = utf8::ends_with(lines[i].text, "\u00AD");
        std::u32string text = typeset_letters(lines[i].text, report);
        if (text.empty()) {
            continue;
        }
        if (!out.empty() && (soft_break || (join_next && (is_lower_case_letter(text.front()) ||
                                                          capitals_hyphenated(out, text))))) {
            if (!soft_break) {
                out.pop_back();  // the hyphen
                report.add(ImportChange::kHyphenJoins);
            }
            starts.back() = out.size();
        } else if (!out.empty()) {
            out += lines[i].page == page ? U"\n" : U"\n\n";
            starts.back() = out.size();
        }
        page = lines[i].page;
        out += text;
        soft_break = ends_soft;
        join_next = text.size() >= 2 && (text.back() == U'-' || text.back() == 0x2010) &&
                    is_letter(text[text.size() - 2]);
    }
    return utf8::encode(out);
}

struct OutlineHolder {
    fz_context* ctx;
    fz_outline* outline = nullptr;
    ~OutlineHolder() { fz_drop_outline(ctx, outline); }
};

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

// The page at which the first entry of the outline that points somewhere starts; -1 without.
int first_outline_page(fz_context* ctx, fz_document* doc) {
    OutlineHolder outline{ctx, load_outline(ctx, doc)};
    for (const fz_outline* entry = outline.outline; entry != nullptr; entry = entry->next) {
        const int page = mupdf::outline_target(ctx, doc, entry).page;
        if (page >= 0) {
            return page;
        }
    }
    return -1;
}

// The chapter marks of the outline, every level: each entry at the first line of the text at or
// below its target (MuPDF's targets sit a little above the line they name). Entries that point
// nowhere, past the text, or at a place an entry before them already marks are counted.
ChapterMarks outline_marks(fz_context* ctx, fz_document* doc, const std::vector<PageLine>& lines,
                           const std::vector<std::size_t>& starts, std::size_t length,
                           ImportReport& report) {
    OutlineHolder outline{ctx, load_outline(ctx, doc)};
    ChapterMarks marks;
    std::size_t entries = 0;
    // Depth-first, without recursion: (entry, level).
    std::vector<std::pair<const fz_outline*, int>> stack;
    if (outline.outline != nullptr) {
        stack.emplace_back(outline.outline, 1);
    }
    while (!stack.empty()) {
        auto [entry, level] = stack.back();
        stack.pop_back();
        if (entry->next != nullptr) {
            stack.emplace_back(entry->next, level);
        }
        if (entry->down != nullptr) {
            stack.emplace_back(entry->down, level + 1);
        }
        ++entries;
        const auto [page, y] = mupdf::outline_target(ctx, doc, entry);
        if (page < 0) {
            continue;
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].left_out) {
                continue;
            }
            if (lines[i].page > page || (lines[i].page == page && lines[i].box.y1 > y + 2)) {
                if (starts[i] < length) {
                    marks.push_back(
                        ChapterMark{entry->title != nullptr ? entry->title : "", starts[i], level});
                }
                break;
            }
        }
    }
    ChapterMarks tidy = tidy_chapter_marks(std::move(marks), length);
    if (entries > tidy.size()) {
        report.add(ImportChange::kUnplacedChapters, entries - tidy.size());
    }
    return tidy;
}

}  // namespace

PdfText read_pdf(const std::filesystem::path& path) {
    return read_pdf_from_memory(read_import_file(path, "the PDF file " + path.filename().string()),
                                path.filename().string());
}

PdfText read_pdf_from_memory(const std::string& bytes, const std::string& name) {
    const mupdf::Context context("Cannot start the PDF reader for " + name);
    fz_context* ctx = context.get();

    // MuPDF reads from these bytes until the document is dropped, so they outlive the holders.
    std::string complete_objects;
    DocumentHolder whole{ctx};
    DocumentHolder cut_back{ctx};
    DocumentHolder* document = &whole;
    if (!open_pdf(ctx, bytes, whole)) {
        const std::string first_error = fz_caught_message(ctx);
        // A file cut off inside an object defeats MuPDF's repair; what comes before the cut can
        // still be read once the broken tail is left out.
        const std::size_t last_object_end = bytes.rfind("endobj");
        bool reopened = false;
        if (last_object_end != std::string::npos) {
            complete_objects = bytes.substr(0, last_object_end + std::string_view("endobj").size());
            complete_objects += '\n';
            reopened = open_pdf(ctx, complete_objects, cut_back);
        }
        if (!reopened) {
            throw RuntimeError("Cannot read the PDF file " + name +
                               ": it is damaged or not a PDF file (" + first_error + ")");
        }
        document = &cut_back;
        document->repaired = true;
    }
    bool needs_password = false;
    const int declared_pages = count_pages(ctx, document->doc, needs_password);
    // Every page is an object of its own: a page tree that claims more pages than the file has
    // objects ("/Count 2147483647") is damaged, and no more pages than objects are looked for
    // (each look walks the tree).
    const int objects = pdf_xref_len(ctx, document->pdf);
    const int page_count = std::min(declared_pages, objects);
    document->repaired = document->repaired || declared_pages > objects;
    if (page_count < 0) {
        throw RuntimeError("Cannot read the PDF file " + name +
                           ": it is damaged or not a PDF file (" + fz_caught_message(ctx) + ")");
    }
    if (needs_password) {
        throw RuntimeError("Cannot read the PDF file " + name +
                           ": it is encrypted and needs a password");
    }
    if (page_count == 0) {
        throw RuntimeError("Cannot read the PDF file " + name + ": it is damaged or has no pages");
    }

    // Ligatures and whitespace kept as they stand (they are written out and trimmed below, and
    // counted), characters outside the page dropped.
    fz_stext_options options{};
    options.flags =
        FZ_STEXT_PRESERVE_LIGATURES | FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_MEDIABOX_CLIP;

    std::vector<PageLine> lines;
    int pages_read = 0;
    std::optional<std::string> first_page_error;
    for (int index = 0; index < page_count; ++index) {
        if (!page_is_present(ctx, document->pdf, index)) {
            continue;
        }
        mupdf::StextHolder stext{ctx};
        if (!mupdf::load_page_text(ctx, document->doc, index, &options, stext)) {
            if (!first_page_error) {
                first_page_error = "Cannot read page " + std::to_string(index + 1) +
                                   " of the PDF file " + name + " (" + fz_caught_message(ctx) + ")";
            }
            continue;
        }
        ++pages_read;
        pdf::collect_page_lines(ctx, stext.page, index, lines);
    }
    if (pages_read == 0 && first_page_error && !document->repaired) {
        throw RuntimeError(*first_page_error);
    }
    if (lines.empty() && (document->repaired || pages_read < page_count)) {
        // A file MuPDF had to rebuild says little about its pages: name the damage, not the
        // missing text layer.
        throw RuntimeError("Cannot read the PDF file " + name +
                           ": it is damaged and no text could be recovered");
    }
    if (lines.empty()) {
        throw RuntimeError(kPdfNoTextMessage);
    }

    PdfText result;
    mark_furniture(lines, result.report);
    pdf::mark_code_blocks(lines, result.report);
    pdf::mark_footnotes(lines, result.report);
    mark_contents(lines, first_outline_page(ctx, document->doc), result.report);
    std::vector<std::size_t> starts;
    result.text = join_lines(lines, result.report, starts);
    if (result.text.empty()) {
        throw RuntimeError(kPdfNoTextMessage);
    }
    result.chapters =
        outline_marks(ctx, document->doc, lines, starts, utf8::length(result.text), result.report);
    result.page_count = declared_pages;
    result.pages_read = pages_read;
    result.damaged = document->repaired;
    if (result.damaged || pages_read < page_count) {
        result.warning = "Warning: the PDF file " + name + " is damaged; read " +
                         std::to_string(pages_read) + " of " + std::to_string(declared_pages) +
                         " pages.";
    }
    return result;
}

std::string read_pdf_text(const std::filesystem::path& path) {
    return read_pdf(path).text;
}

std::string read_pdf_text_from_memory(const std::string& bytes, const std::string& name) {
    return read_pdf_from_memory(bytes, name).text;
}

}  // namespace quillsong
