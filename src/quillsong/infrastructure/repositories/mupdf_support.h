#pragma once

// What the MuPDF readers (PDF, books) share: a context whose warnings and errors go to the
// intake log at debug level, and the structured text of one page.
//
// MuPDF reports through setjmp/longjmp (fz_try/fz_catch), which must not be crossed by C++
// exceptions or skip C++ destructors: every MuPDF call that can fail runs in a small fz_try block
// that only records the failure, and C++ work happens outside. A context serves one thread.

#include <mupdf/fitz.h>

#include <string>

namespace quillsong::mupdf {

// Owns a new MuPDF context; throws RuntimeError(`failure_message`) when none can be made.
class Context {
  public:
    explicit Context(const std::string& failure_message);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    fz_context* get() const { return ctx_; }

  private:
    fz_context* ctx_ = nullptr;
};

// A structured page, dropped with the holder.
struct StextHolder {
    fz_context* ctx;
    fz_stext_page* page = nullptr;
    ~StextHolder() { fz_drop_stext_page(ctx, page); }
};

// The structured text of page `index` into `holder`; false when MuPDF cannot read the page.
bool load_page_text(fz_context* ctx, fz_document* doc, int index, const fz_stext_options* options,
                    StextHolder& holder);

// Where an outline entry points: the page (0-based, -1 for nowhere: an external link, a target
// MuPDF cannot resolve) and the height on it.
struct OutlineTarget {
    int page = -1;
    float y = 0.0F;
};
OutlineTarget outline_target(fz_context* ctx, fz_document* doc, const fz_outline* entry);

}  // namespace quillsong::mupdf
