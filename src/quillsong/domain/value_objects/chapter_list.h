#pragma once

// Chapter marks as data: their JSON form (in the source library, the run trace and the run
// manifest), the chapter list file that `quillsong-cli narrate --chapters FILE` reads, and the
// checks that make a list fit its text.
//
// JSON: an array of objects {"title": text, "offset": code points}, in ascending offset order,
// with "level" (a whole number from 2) for a mark below the first level of its table.
//
// Chapter list file (UTF-8, one chapter per line; blank lines and lines starting with "#" are
// skipped), each line in one of two forms:
//   <offset><TAB><title>   the chapter starts <offset> code points into the text;
//   <title>                the chapter starts at the first line of the text that reads <title>
//                          (surrounding whitespace ignored), searched after the previous chapter.
//
//   ChapterMarks marks = parse_chapter_list(file_text, narration_text);
//   Json json = chapter_marks_to_json(marks);
//
// Plain functions; any thread.

#include <string>
#include <string_view>

#include "quillsong/common/json.h"
#include "quillsong/domain/value_objects/chapter_mark.h"

namespace quillsong {

Json chapter_marks_to_json(const ChapterMarks& marks);

// Throws InvalidArgumentError "Malformed chapter list: <what>" for anything but an array of
// {"title": text, "offset": whole number >= 0} objects.
ChapterMarks chapter_marks_from_json(const Json& json);

// Reads a chapter list file (above) against the text it belongs to. Throws InvalidArgumentError
// "Chapter list line N: <what>" for a bad offset, an offset past the end of the text, a title
// line that the text does not hold, and offsets that do not ascend.
ChapterMarks parse_chapter_list(std::string_view list, std::string_view text);

// The marks ready to cut a text of `text_length` code points at: sorted by offset (stable), a
// mark at the offset of the one before it dropped, marks at or past the end dropped, titles
// trimmed with inner whitespace made one space and, when empty, "Chapter N".
ChapterMarks tidy_chapter_marks(ChapterMarks marks, std::size_t text_length);

}  // namespace quillsong
