/*
 * Turns MuPDF failures into return values, or into an exception thrown outside MuPDF's own error
 * handling. A context is made first and handed to the other functions, whose results leave the
 * fz_try blocks through volatile locals.
 */
#include "quillsong/infrastructure/repositories/mupdf_support.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/logging.h"

namespace quillsong::mupdf {

namespace {

const Logger kLog("quillsong.intake");

void log_message(void* /*user*/, const char* message) {
    // Passed as an argument, so a "%" in the message is not read as a format.
    kLog.debug("MuPDF: %s", message);
}

}  // namespace

Context::Context(const std::string& failure_message)
    : ctx_(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT)) {
    if (ctx_ == nullptr) {
        throw RuntimeError(failure_message);
    }
    fz_set_warning_callback(ctx_, log_message, nullptr);
    fz_set_error_callback(ctx_, log_message, nullptr);
}

Context::~Context() {
    fz_drop_context(ctx_);
}

bool load_page_text(fz_context* ctx, fz_document* doc, int index, const fz_stext_options* options,
                    StextHolder& holder) {
    // Volatile keeps the values set inside fz_try valid after a longjmp.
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
    // The holder must come in empty, as a page already in it would be overwritten without being
    // dropped.
    holder.page = stext;
    return ok;
}

OutlineTarget outline_target(fz_context* ctx, fz_document* doc, const fz_outline* entry) {
    volatile int page = -1;
    volatile float y = entry->y;
    fz_try(ctx) {
        fz_location location = entry->page;
        // An entry with no location of its own is resolved through its link, which then gives the
        // height too.
        if ((location.chapter < 0 || location.page < 0) && entry->uri != nullptr &&
            !fz_is_external_link(ctx, entry->uri)) {
            float link_x = 0.0F;
            float link_y = 0.0F;
            location = fz_resolve_link(ctx, doc, entry->uri, &link_x, &link_y);
            y = link_y;
        }
        if (location.chapter >= 0 && location.page >= 0) {
            // Counts through the chapters: after a first chapter of 3 pages, chapter 1, page 2 is
            // page 5.
            page = fz_page_number_from_location(ctx, doc, location);
        }
    }
    fz_catch(ctx) {
        page = -1;
    }
    return OutlineTarget{page, y};
}

}  // namespace quillsong::mupdf
