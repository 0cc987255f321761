/*
 * Builds PDF files as plain strings and lets MuPDF write an encrypted copy of one. The content
 * functions return drawing operators for a page, and make_pdf wraps them in numbered objects and
 * adds the cross-reference table and trailer. Encryption works from one path to another, so the
 * string must be on disk first. Object numbers are worked out by arithmetic, not looked up, so the
 * order in which objects are added and the references to them must change together.
 */
#include "pdf_fixtures.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <algorithm>
#include <stdexcept>

namespace quillsong::testing {

// The text goes into a PDF string literal without escaping, so a backslash in it starts an escape.
// The position is 72 points from the left and 72 below the top of a page 792 points high.
std::string pdf_text_content(const std::string& text) {
    return "BT /F1 18 Tf 72 720 Td (" + text + ") Tj ET\n";
}

// Each line has its own BT and ET, which resets the text position, so every height is measured
// from the page's bottom and not from the line before.
std::string pdf_lines_content(const std::vector<std::pair<double, std::string>>& lines) {
    std::string out;
    for (const auto& [height, text] : lines) {
        out += "BT /F1 12 Tf 72 " + std::to_string(height) + " Td (" + text + ") Tj ET\n";
    }
    return out;
}

std::string pdf_runs_content(const std::vector<PdfRunLine>& lines) {
    std::string out;
    for (const PdfRunLine& line : lines) {
        out += "BT " + std::to_string(line.x) + " " + std::to_string(line.height) + " Td";
        for (const PdfRun& run : line.runs) {
            out += " /" + run.font + " " + std::to_string(run.size) + " Tf " +
                   std::to_string(run.rise) + (run.blue ? " Ts 0 0 1 rg (" : " Ts 0 g (") +
                   run.text + ") Tj";
        }
        out += " ET\n";
    }
    return out;
}

std::string pdf_drawing_content() {
    return "0.2 0.4 0.8 rg 72 400 300 200 re f\n";
}

std::string make_pdf(const std::vector<std::string>& page_contents,
                     const std::vector<PdfOutlineEntry>& outline) {
    // Objects: 1 catalogue, 2 page tree, 3 font, then a page and its content per page, then the
    // outline's root and one object per entry.
    std::vector<std::string> objects;
    // With two pages, the pages are objects 4 and 6, their contents 5 and 7, the outline's root is
    // 8 and its entries start at 9.
    const std::size_t root = 4 + 2 * page_contents.size();
    std::string kids;
    for (std::size_t i = 0; i < page_contents.size(); ++i) {
        kids += std::to_string(4 + 2 * i) + " 0 R ";
    }
    objects.push_back(outline.empty() ? std::string("<< /Type /Catalog /Pages 2 0 R >>")
                                      : "<< /Type /Catalog /Pages 2 0 R /Outlines " +
                                            std::to_string(root) + " 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " +
                      std::to_string(page_contents.size()) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (std::size_t i = 0; i < page_contents.size(); ++i) {
        // The page must be added right before its content, whose number is one higher. F2 is
        // defined inside the page and so takes no object number.
        objects.push_back(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 "
            "R /F2 << /Type /Font /Subtype /Type1 /BaseFont /Courier >> >> >> /Contents " +
            std::to_string(5 + 2 * i) + " 0 R >>");
        objects.push_back("<< /Length " + std::to_string(page_contents[i].size()) +
                          " >>\nstream\n" + page_contents[i] + "endstream");
    }
    if (!outline.empty()) {
        // Each entry's parent (an entry's index, or -1 for the root) and its children.
        const auto ref = [root](long index) { return std::to_string(root + 1 + index) + " 0 R"; };
        std::vector<long> parent(outline.size(), -1);
        std::vector<std::vector<long>> children(outline.size() + 1);  // the last: the root's
        for (std::size_t i = 0; i < outline.size(); ++i) {
            // Walks back to the nearest earlier entry with a smaller level. Levels 1, 2, 3, 2 give
            // the parents -1, 0, 1, 0; an entry that finds none hangs from the root.
            for (long j = static_cast<long>(i) - 1; j >= 0; --j) {
                if (outline[j].level < outline[i].level) {
                    parent[i] = j;
                    break;
                }
            }
            children[parent[i] < 0 ? outline.size() : parent[i]].push_back(static_cast<long>(i));
        }
        const auto list = [&](const std::vector<long>& kids) {
            return kids.empty() ? std::string()
                                : " /First " + ref(kids.front()) + " /Last " + ref(kids.back()) +
                                      " /Count " + std::to_string(kids.size());
        };
        // The root has to be added here, straight after the last page content, to receive the
        // number already written into the catalogue.
        objects.push_back("<< /Type /Outlines" + list(children.back()) + " >>");
        for (std::size_t i = 0; i < outline.size(); ++i) {
            const auto& siblings = children[parent[i] < 0 ? outline.size() : parent[i]];
            const auto at = std::find(siblings.begin(), siblings.end(), static_cast<long>(i));
            std::string entry = "<< /Title (" + outline[i].title + ") /Parent " +
                                (parent[i] < 0 ? std::to_string(root) + " 0 R" : ref(parent[i]));
            if (at != siblings.begin()) {
                entry += " /Prev " + ref(*(at - 1));
            }
            if (at + 1 != siblings.end()) {
                entry += " /Next " + ref(*(at + 1));
            }
            entry += list(children[i]);
            // A page of -1 leaves the destination out. Page 1 becomes "6 0 R", the object number
            // given to the second page above.
            if (outline[i].page >= 0) {
                entry += " /Dest [" + std::to_string(4 + 2 * outline[i].page) + " 0 R /XYZ 0 " +
                         std::to_string(outline[i].top) + " 0]";
            }
            objects.push_back(entry + " >>");
        }
    }
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // The offset is taken before the object is appended, so it points at the first byte of its
        // "N 0 obj" line.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        char line[32];
        // The format requires entries of exactly 20 bytes: ten digits, a space, five digits, a
        // space, "n", a space and the newline.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

void write_encrypted_pdf(const std::filesystem::path& source, const std::filesystem::path& target,
                         const std::string& user_password) {
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (ctx == nullptr) {
        throw std::runtime_error("no MuPDF context");
    }
    // MuPDF splits this string at commas, so the password must not contain one.
    const std::string options =
        "encrypt=aes-256,user-password=" + user_password + ",owner-password=owner-" + user_password;
    pdf_document* doc = nullptr;
    bool failed = false;
    // fz_try is built on setjmp, so a variable changed inside it and used afterwards must be
    // marked, or the cleanup could see its old value.
    fz_var(doc);
    fz_try(ctx) {
        doc = pdf_open_document(ctx, source.c_str());
        pdf_write_options write = pdf_default_write_options;
        pdf_parse_write_options(ctx, &write, options.c_str());
        pdf_save_document(ctx, doc, target.c_str(), &write);
    }
    fz_always(ctx) {
        pdf_drop_document(ctx, doc);
    }
    fz_catch(ctx) {
        // The failure is only noted here, so that the context is dropped before the C++ exception
        // leaves the function.
        failed = true;
    }
    fz_drop_context(ctx);
    if (failed) {
        throw std::runtime_error("could not write the encrypted PDF");
    }
}

}  // namespace quillsong::testing
