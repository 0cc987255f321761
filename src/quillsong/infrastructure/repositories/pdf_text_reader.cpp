#include "quillsong/infrastructure/repositories/pdf_text_reader.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/repositories/mupdf_support.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <optional>
#include <string_view>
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

// The plain text of a structured page: every line's characters followed by a line break.
std::string page_text(const fz_stext_page* page) {
    std::string out;
    for (const fz_stext_block* block = page->first_block; block != nullptr; block = block->next) {
        if (block->type != FZ_STEXT_BLOCK_TEXT) {
            continue;
        }
        for (const fz_stext_line* line = block->u.t.first_line; line != nullptr;
             line = line->next) {
            for (const fz_stext_char* ch = line->first_char; ch != nullptr; ch = ch->next) {
                if (ch->c > 0 && ch->c <= 0x10FFFF && !(ch->c >= 0xD800 && ch->c <= 0xDFFF)) {
                    out += utf8::encode(static_cast<char32_t>(ch->c));
                }
            }
            out += '\n';
        }
    }
    return out;
}

}  // namespace

PdfText read_pdf(const std::filesystem::path& path) {
    return read_pdf_from_memory(read_file(path), path.filename().string());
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
    const int page_count = count_pages(ctx, document->doc, needs_password);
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

    // The layout flags of a plain-text reading: ligatures and whitespace kept, characters outside
    // the page dropped.
    fz_stext_options options{};
    options.flags =
        FZ_STEXT_PRESERVE_LIGATURES | FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_MEDIABOX_CLIP;

    std::vector<std::string> pages;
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
        std::string text = utf8::trim(page_text(stext.page));
        if (!text.empty()) {
            pages.push_back(std::move(text));
        }
    }
    if (pages_read == 0 && first_page_error && !document->repaired) {
        throw RuntimeError(*first_page_error);
    }
    if (pages.empty() && (document->repaired || pages_read < page_count)) {
        // A file MuPDF had to rebuild says little about its pages: name the damage, not the
        // missing text layer.
        throw RuntimeError("Cannot read the PDF file " + name +
                           ": it is damaged and no text could be recovered");
    }
    if (pages.empty()) {
        throw RuntimeError(kPdfNoTextMessage);
    }

    PdfText result;
    result.text = utf8::join(pages, "\n\n");
    result.page_count = page_count;
    result.pages_read = pages_read;
    result.damaged = document->repaired;
    if (result.damaged || pages_read < page_count) {
        result.warning = "Warning: the PDF file " + name + " is damaged; read " +
                         std::to_string(pages_read) + " of " + std::to_string(page_count) +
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
