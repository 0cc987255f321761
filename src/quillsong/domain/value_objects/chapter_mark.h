#pragma once

// Chapter marks of a text: where each chapter starts and what it is called. An import of a book
// returns them with its text; a narration keeps them (no chunk spans a boundary) and hands them
// on to the run trace, the run manifest, the M4B chapters and the subtitles, so every output
// names the same chapters at the same places.
//
// `offset` counts Unicode code points from the start of the text the marks belong to (the
// imported text, or the text given to a narration), not bytes: the text stages count code
// points too. Marks are kept in ascending offset order; the first one usually starts at 0.
//
// `level` is the depth of the entry in the document's own table of contents (1 for a part or
// chapter, 2 for its sections, ...); a list of chapters without such a table has only level 1.

#include <cstddef>
#include <string>
#include <vector>

namespace quillsong {

struct ChapterMark {
    std::string title;
    std::size_t offset = 0;
    int level = 1;

    friend bool operator==(const ChapterMark&, const ChapterMark&) = default;
};

using ChapterMarks = std::vector<ChapterMark>;

}  // namespace quillsong
