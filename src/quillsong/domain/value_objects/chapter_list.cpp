/*
 * Converts chapter marks to and from JSON, reads a hand-written chapter list against its text, and
 * tidies marks before a text is cut at them. The three readers differ in how strict they are.
 * chapter_marks_from_json checks only the shape of each entry, not the order or the text's length;
 * parse_chapter_list refuses marks that are out of order or outside the text; tidy_chapter_marks
 * repairs or drops them without an error. Marks count code points while the title search works in
 * bytes, so parse_chapter_list converts between the two.
 */
#include "quillsong/domain/value_objects/chapter_list.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/utf8.h"

#include <algorithm>
#include <charconv>

namespace quillsong {

Json chapter_marks_to_json(const ChapterMarks& marks) {
    Json out = Json::array();
    for (const ChapterMark& mark : marks) {
        Json item{{"title", mark.title}, {"offset", mark.offset}};
        // Level 1 is left out, and the reader fills it in when the key is missing.
        if (mark.level > 1) {
            item["level"] = mark.level;
        }
        out.push_back(std::move(item));
    }
    return out;
}

ChapterMarks chapter_marks_from_json(const Json& json) {
    const auto malformed = [](const std::string& what) {
        return InvalidArgumentError("Malformed chapter list: " + what);
    };
    if (!json.is_array()) {
        throw malformed("not an array");
    }
    ChapterMarks marks;
    for (const Json& item : json) {
        // The order of the tests matters: at() would throw a JSON exception on a missing key. A
        // negative or fractional offset is not an unsigned number and is refused.
        if (!item.is_object() || !item.contains("title") || !item.at("title").is_string() ||
            !item.contains("offset") || !item.at("offset").is_number_unsigned()) {
            throw malformed("each chapter needs a text \"title\" and a whole \"offset\"");
        }
        int level = 1;
        if (item.contains("level")) {
            const Json& value = item.at("level");
            // The range is checked as long long before narrowing to int, so a huge value cannot
            // wrap into a valid level.
            if (!value.is_number_integer() || value.get<long long>() < 1 ||
                value.get<long long>() > 1000) {
                throw malformed("a chapter's \"level\" is a whole number from 1");
            }
            level = value.get<int>();
        }
        marks.push_back(ChapterMark{item.at("title").get<std::string>(),
                                    item.at("offset").get<std::size_t>(), level});
    }
    return marks;
}

ChapterMarks parse_chapter_list(std::string_view list, std::string_view text) {
    // Byte offsets of the starts of the text's lines, with the line's trimmed content.
    const std::size_t text_length = utf8::length(text);
    ChapterMarks marks;
    std::size_t search_from = 0;  // byte offset in `text` where the next title search starts
    std::size_t line_number = 0;
    for (const std::string& raw : utf8::split(list, "\n")) {
        ++line_number;
        // Captures the number after it was raised, so messages count from 1 and include blank and
        // comment lines.
        const auto fail = [line_number](const std::string& what) {
            return InvalidArgumentError("Chapter list line " + std::to_string(line_number) + ": " +
                                        what);
        };
        std::string line = raw;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::string trimmed = utf8::trim(line);
        // A title that itself starts with "#" can still be given in the offset form, where the
        // line starts with a digit.
        if (trimmed.empty() || trimmed.front() == '#') {
            continue;
        }
        ChapterMark mark;
        // Any tab selects the offset form, so a line that starts with a tab has an empty number
        // and is refused.
        const std::size_t tab = line.find('\t');
        if (tab != std::string::npos) {
            const std::string number = utf8::trim(line.substr(0, tab));
            std::size_t offset = 0;
            const auto [end, error] =
                std::from_chars(number.data(), number.data() + number.size(), offset);
            // from_chars stops at the first character that is not a digit, so "12a" is caught by
            // the end test, and a number too large for size_t by the error code.
            if (number.empty() || error != std::errc() || end != number.data() + number.size()) {
                throw fail("\"" + number + "\" is not an offset (a whole number of characters)");
            }
            if (offset >= text_length) {
                throw fail("offset " + number + " is past the end of the text (" +
                           std::to_string(text_length) + " characters)");
            }
            mark = ChapterMark{utf8::trim(line.substr(tab + 1)), offset};
            // Moves the title search up to this chapter but never backwards.
            search_from = std::max(search_from, utf8::byte_offset(text, offset));
        } else {
            // The first line of the text, from the previous chapter on, that reads the title.
            std::size_t at = search_from;
            bool found = false;
            // In "One\nabc\nTwo", a search for "Two" from byte 4 tries "abc", moves to 8 and
            // matches there. The last line has no newline, so its end is clamped to the text's
            // size; a miss then puts `at` one past the size and ends the loop.
            while (at <= text.size()) {
                const std::size_t end = std::min(text.find('\n', at), text.size());
                if (utf8::trim(text.substr(at, end - at)) == trimmed) {
                    found = true;
                    break;
                }
                at = end + 1;
            }
            if (!found) {
                throw fail("the text has no line \"" + trimmed + "\" after the chapter before");
            }
            mark = ChapterMark{trimmed, utf8::code_point_index(text, at)};
            search_from = at + 1;
        }
        if (!marks.empty() && mark.offset <= marks.back().offset) {
            throw fail("chapters must start in ascending order");
        }
        marks.push_back(std::move(mark));
    }
    return marks;
}

ChapterMarks tidy_chapter_marks(ChapterMarks marks, std::size_t text_length) {
    // Sorting first lets the loop spot duplicates by looking only at the last kept mark, and
    // stability makes the earlier entry win. For a text of 100, offsets 50, 0, 50, 100 leave 0 and
    // the first 50.
    std::stable_sort(marks.begin(), marks.end(), [](const ChapterMark& a, const ChapterMark& b) {
        return a.offset < b.offset;
    });
    ChapterMarks out;
    for (ChapterMark& mark : marks) {
        if (mark.offset >= text_length || (!out.empty() && out.back().offset == mark.offset)) {
            continue;
        }
        mark.title = utf8::join(utf8::split_whitespace(mark.title), " ");
        if (mark.title.empty()) {
            // Numbered by position among the kept marks, so an untitled third one becomes "Chapter
            // 3" whatever was dropped before it.
            mark.title = "Chapter " + std::to_string(out.size() + 1);
        }
        out.push_back(std::move(mark));
    }
    return out;
}

}  // namespace quillsong
