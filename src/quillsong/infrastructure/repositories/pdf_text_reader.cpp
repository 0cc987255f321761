#include "quillsong/infrastructure/repositories/pdf_text_reader.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/logging.h"
#include "quillsong/common/utf8.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <string_view>
#include <vector>

namespace quillsong {

namespace {

const Logger kLog("quillsong.intake");

// MuPDF reports through setjmp/longjmp (fz_try/fz_catch), which must not be crossed by C++
// exceptions or skip C++ destructors. So every MuPDF call that can fail runs inside a small
// fz_try block that only records the failure; C++ work (strings, exceptions) happens outside.

void drop_warning(void* /*user*/, const char* message) {
    kLog.debug("MuPDF: %s", message);
}

struct ContextHolder {
    fz_context* ctx = nullptr;
    ~ContextHolder() {
        if (ctx != nullptr) {
            fz_drop_context(ctx);
        }
    }
};

struct DocumentHolder {
    fz_context* ctx;
    fz_stream* stream = nullptr;
    fz_document* doc = nullptr;
    bool repaired = false;  // MuPDF had to rebuild the file's structure to open it
    ~DocumentHolder() {
        fz_drop_document(ctx, doc);
        fz_drop_stream(ctx, stream);
    }
};

struct StextHolder {
    fz_context* ctx;
    fz_stext_page* page = nullptr;
    ~StextHolder() { fz_drop_stext_page(ctx, page); }
};

// Opens the bytes as a PDF document. False when MuPDF cannot (the message is then
// fz_caught_message). The stream and document are handed out even on failure, for dropping.
bool open_pdf(fz_context* ctx, const std::string& bytes, DocumentHolder& holder) {
    fz_stream* volatile stream = nullptr;
    fz_document* volatile doc = nullptr;
    volatile bool repaired = false;
    volatile bool ok = true;
    fz_try(ctx) {
        stream =
            fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        pdf_document* pdf = pdf_open_document_with_stream(ctx, stream);
        doc = &pdf->super;
        repaired = pdf_was_repaired(ctx, pdf) != 0;
    }
    fz_catch(ctx) {
        ok = false;
    }
    holder.stream = stream;
    holder.doc = doc;
    holder.repaired = repaired;
    return ok;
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

// The structured text of one page; false when MuPDF cannot read the page.
bool load_page_text(fz_context* ctx, fz_document* doc, int index, const fz_stext_options* options,
                    StextHolder& holder) {
    fz_page* volatile page = nullptr;
    fz_stext_page* volatile stext = nullptr;
    volatile bool ok = true;
    fz_try(ctx) {
        page = fz_load_page(ctx, doc, index);
        stext = fz_new_stext_page_from_page(ctx, page, options);
    }
    fz_always(ctx) {
        fz_drop_page(ctx, page);
    }
    fz_catch(ctx) {
        ok = false;
    }
    holder.page = stext;
    return ok;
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

std::string read_pdf_text(const std::filesystem::path& path) {
    return read_pdf_text_from_memory(read_file(path), path.filename().string());
}

std::string read_pdf_text_from_memory(const std::string& bytes, const std::string& name) {
    ContextHolder context;
    context.ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (context.ctx == nullptr) {
        throw RuntimeError("Cannot start the PDF reader for " + name);
    }
    fz_context* ctx = context.ctx;
    fz_set_warning_callback(ctx, drop_warning, nullptr);
    fz_set_error_callback(ctx, drop_warning, nullptr);

    DocumentHolder document{ctx};
    if (!open_pdf(ctx, bytes, document)) {
        throw RuntimeError("Cannot read the PDF file " + name +
                           ": it is damaged or not a PDF file (" + fz_caught_message(ctx) + ")");
    }
    bool needs_password = false;
    const int page_count = count_pages(ctx, document.doc, needs_password);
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
    for (int index = 0; index < page_count; ++index) {
        StextHolder stext{ctx};
        if (!load_page_text(ctx, document.doc, index, &options, stext)) {
            throw RuntimeError("Cannot read page " + std::to_string(index + 1) +
                               " of the PDF file " + name + " (" + fz_caught_message(ctx) + ")");
        }
        std::string text = utf8::trim(page_text(stext.page));
        if (!text.empty()) {
            pages.push_back(std::move(text));
        }
    }
    if (pages.empty() && document.repaired) {
        // A file MuPDF had to rebuild says little about its pages: name the damage, not the
        // missing text layer.
        throw RuntimeError("Cannot read the PDF file " + name +
                           ": it is damaged and no text could be recovered");
    }
    if (pages.empty()) {
        throw RuntimeError(kPdfNoTextMessage);
    }
    return utf8::join(pages, "\n\n");
}

}  // namespace quillsong
