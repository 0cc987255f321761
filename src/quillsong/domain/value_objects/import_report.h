#pragma once

// What an import left out of a document's text and what it changed in it, by kind, with the
// number of times: the pieces of a page or a book that are no words of the book (running headers,
// page numbers, the printed table of contents, ...) and the repairs of its typesetting (hyphens
// at line ends, ligatures). Readers add to it as they go, so nothing is dropped silently; the
// import result, the `import` command, the source library and the run trace carry it on.
//
//   ImportReport report;
//   report.add(ImportChange::kRunningHeaders, 261);
//   report.to_json();   // {"running_headers": 261}
//   report.summary();   // "Left out: 261 running headers."
//
// JSON: an object of kind tag -> count (a whole number above 0), the kinds in the order of the
// enumeration below, kinds with no count left out; an empty report is {}.
//
// Plain value; any thread.

#include <array>
#include <cstddef>
#include <string>

#include "quillsong/common/json.h"

namespace quillsong {

enum class ImportChange {
    // Left out of the text.
    kRunningHeaders,    // "running_headers": lines repeated at the top or bottom of the pages
    kPageNumbers,       // "page_numbers": "12", "12 / 233", "Page 12", "iv" at a page's edge
    kTableOfContents,   // "table_of_contents": entries of the book's printed contents
    kCoverPages,        // "cover_pages": a cover or title page without words of the book
    kNavigationChrome,  // "navigation_chrome": "next", "previous", breadcrumbs and the like
    kHiddenBlocks,      // "hidden_blocks": content the document itself hides
    kCodeBlocks,        // "code_blocks": program listings
    kFootnotes,         // "footnotes": the notes in small print at the foot of a page
    kNoteMarkers,       // "note_markers": the raised marks in the text that point at them
    kUnplacedChapters,  // "unplaced_chapters": table entries pointing nowhere or at a place
                        // an entry before them already marks
    // Changed in the text.
    kHyphenJoins,  // "hyphen_joins": a word hyphenated at a line end made whole again
    kLigatures,    // "ligatures": U+FB00..U+FB06 written as their letters
    kSoftHyphens,  // "soft_hyphens": U+00AD removed
    kTableCells,   // "table_cells": table cells set apart from their neighbours
};

inline constexpr std::size_t kImportChangeCount = 14;

// The tag of a kind ("running_headers").
std::string to_text(ImportChange kind);

class ImportReport {
  public:
    void add(ImportChange kind, std::size_t count = 1) {
        counts_[static_cast<std::size_t>(kind)] += count;
    }
    void add(const ImportReport& other) {
        for (std::size_t i = 0; i < kImportChangeCount; ++i) {
            counts_[i] += other.counts_[i];
        }
    }
    std::size_t count(ImportChange kind) const { return counts_[static_cast<std::size_t>(kind)]; }
    bool empty() const;

    Json to_json() const;
    // The report of its JSON form; unknown kinds are kept out (a newer program's kinds).
    // InvalidArgumentError "Malformed import report: <what>" for anything but an object of
    // whole-number counts.
    static ImportReport from_json(const Json& json);

    // One or two sentences for the user: "Left out: 261 running headers, 233 page numbers.
    // Changed: 98 hyphenated words joined, 221 ligatures written out." An empty report gives "".
    std::string summary() const;

    friend bool operator==(const ImportReport&, const ImportReport&) = default;

  private:
    std::array<std::size_t, kImportChangeCount> counts_{};
};

}  // namespace quillsong
