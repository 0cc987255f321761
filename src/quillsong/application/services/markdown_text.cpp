/*
 * Turns Markdown into plain text plus chapter marks. markdown_to_text splits the source into lines
 * and feeds them in order to a MarkdownReader, which sorts each line by kind, gathers the current
 * paragraph in lines_ and hands finished paragraphs to the BookTextBuilder. Inline markup is
 * stripped before a line joins the paragraph, so lines_ holds clean text. The reader carries state
 * from line to line (open fence, list, blank line before), so finish() has to follow the last line
 * to flush the remaining paragraph and prepare the note on code blocks.
 */
#include "quillsong/application/services/markdown_text.h"

#include "quillsong/common/utf8.h"

#include <vector>

namespace quillsong {

namespace {

// Deeper headings still enter the text but get no chapter mark.
constexpr int kDeepestChapterLevel = 3;

bool is_ascii_punctuation(char32_t c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
           (c >= '{' && c <= '~');
}

// Zero stands for "past either end of the line" and is no word, so a mark at the start or end of a
// line can still open or close one. Everything that is neither a space nor ASCII punctuation
// counts, accented letters included.
bool is_word(char32_t c) {
    return c != 0 && !utf8::is_space(c) && !is_ascii_punctuation(c);
}

// Finds the position of `close` after `from`, skipping backslash escapes; npos when absent.
std::size_t find_closing(const std::u32string& s, std::size_t from, char32_t close) {
    for (std::size_t i = from; i < s.size(); ++i) {
        if (s[i] == '\\') {
            // Steps over the escaped character, so in "a\]b]" the search for "]" returns 4, not 2.
            // A trailing backslash simply ends the loop.
            ++i;
        } else if (s[i] == close) {
            return i;
        }
    }
    return std::u32string::npos;
}

// find_closing over one line, remembering what each search found: a later search from inside
// the stretch an earlier one crossed has the same answer, so a line of a million unclosed marks
// ("[[[[", "<a<a<a") is read in one pass, not one scan per mark.
class ClosingFinder {
  public:
    // Keeps a reference only: the string must outlive the finder and stay unchanged, or the
    // remembered positions go stale.
    explicit ClosingFinder(const std::u32string& s) : s_(s) {}

    std::size_t find(std::size_t from, char32_t close) {
        Known& known = known_[slot(close)];
        // A remembered miss holds for every later start; a remembered hit holds only up to its own
        // position. In "[[[[" the search from 1 finds nothing, and those from 2, 3 and 4 reuse
        // that answer.
        if (known.valid && from >= known.from &&
            (known.found == std::u32string::npos || from <= known.found)) {
            return known.found;
        }
        // Backslashes do not escape inside angle brackets, hence the plain search for ">".
        const std::size_t found =
            close == U'>' ? s_.find(U'>', from) : find_closing(s_, from, close);
        known = {true, from, found};
        return found;
    }

  private:
    struct Known {
        bool valid = false;
        std::size_t from = 0;
        std::size_t found = std::u32string::npos;
    };
    // One slot per closing mark, so that looking for ")" does not overwrite what is known about
    // "]".
    static std::size_t slot(char32_t close) { return close == U']' ? 0 : close == U')' ? 1 : 2; }

    const std::u32string& s_;
    Known known_[3];
};

std::string inline_text(std::u32string_view source);

// The text of one line's inline markup (see the header).
std::u32string strip_inline(std::u32string_view source) {
    const std::u32string s(source);
    std::u32string out;
    ClosingFinder finder(s);
    // Reads past the end give 0, which lets the branches below look ahead without bounds checks.
    const auto at = [&s](std::size_t i) -> char32_t { return i < s.size() ? s[i] : 0; };
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char32_t c = s[i];
        // Has to come first, so that an escaped mark is copied as text and never reaches the
        // branches below. A backslash before a letter or at the end of the line stays.
        if (c == '\\' && is_ascii_punctuation(at(i + 1))) {
            out += s[++i];
        } else if (c == '`') {
            std::size_t run = 1;
            while (at(i + run) == '`') {
                ++run;
            }
            // The closing fence is looked for with the same number of backticks as the opening
            // one, so a double fence can enclose a single backtick. Without a close the whole run
            // is kept as text and skipped at once.
            const std::u32string fence(run, U'`');
            const std::size_t end = s.find(fence, i + run);
            if (end == std::u32string::npos) {
                out += fence;
                i += run - 1;
            } else {
                // Code is copied without going through the other branches, so marks such as "*"
                // inside it survive.
                out += utf8::decode(utf8::trim(utf8::encode(s.substr(i + run, end - i - run))));
                i = end + run - 1;
            }
        } else if ((c == '[' || (c == '!' && at(i + 1) == '['))) {
            const std::size_t open = c == '!' ? i + 1 : i;
            const std::size_t close = finder.find(open + 1, U']');
            if (close == std::u32string::npos) {
                out += c;
                continue;
            }
            const std::u32string label = s.substr(open + 1, close - open - 1);
            std::size_t end = std::u32string::npos;
            // Both the inline form "[label](target)" and the reference form "[label][id]" count as
            // links. Brackets followed by neither stay as they are: only the opening one is
            // written here, and the loop goes on with the text behind it.
            if (at(close + 1) == '(') {
                end = finder.find(close + 2, U')');
            } else if (at(close + 1) == '[') {
                end = finder.find(close + 2, U']');
            }
            if (end == std::u32string::npos) {
                out += c;  // plain brackets
                continue;
            }
            // The label may carry emphasis or code of its own, so it is stripped too; jumping to
            // `end` then drops the target. Images take the same path and leave their alternative
            // text.
            out += strip_inline(label);
            i = end;
        } else if (c == '<') {
            const std::size_t end = finder.find(i + 1, U'>');
            const char32_t next = at(i + 1);
            // Keeps comparisons readable: in "a < b" a space follows the mark, so "<" is ordinary
            // text, while "<br>" and "</i>" are dropped.
            const bool tag_like = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
                                  next == '/' || next == '!';
            if (end == std::u32string::npos || !tag_like) {
                out += c;
                continue;
            }
            const std::u32string inside = s.substr(i + 1, end - i - 1);
            const std::string inside_text = utf8::encode(inside);
            if (inside_text.find("://") != std::string::npos ||
                utf8::starts_with(inside_text, "mailto:")) {
                out += inside;  // an automatic link reads as its address
            }
            i = end;
        } else if ((c == '*' || c == '_' || c == '~') && at(i + 1) == c) {
            // A run of two or more is dropped whole without looking for a partner: "**bold**"
            // gives "bold". A single "~" does not come here and is kept.
            std::size_t run = 2;
            while (at(i + run) == c) {
                ++run;
            }
            i += run - 1;
        } else if (c == '*' || c == '_') {
            // A single mark is emphasis where it opens or closes a word, not inside one
            // ("snake_case") or standing alone ("2 * 3").
            const char32_t before = i == 0 ? 0 : s[i - 1];
            const char32_t after = at(i + 1);
            // Equal on both sides means the mark is kept. For "*Hi*," the first mark has the line
            // start before it and "H" after it, the second has "i" and ",": both differ, so both
            // go.
            if (is_word(before) == is_word(after)) {
                out += c;
            }
        } else {
            out += c;
        }
    }
    return out;
}

std::string inline_text(std::u32string_view source) {
    // Joining the words with single spaces also closes the gaps left by removed tags: "a <br> b"
    // strips to two spaces and ends as "a b".
    return utf8::join(utf8::split_whitespace(utf8::encode(strip_inline(source))), " ");
}

std::string inline_text(std::string_view source) {
    // The decoded temporary lives until the end of this full expression, so the view stays valid
    // during the call, and the result owns its characters.
    return inline_text(std::u32string_view(utf8::decode(source)));
}

std::size_t indent_of(std::string_view line) {
    std::size_t width = 0;
    for (const char c : line) {
        if (c == ' ') {
            ++width;
        } else if (c == '\t') {
            // A tab advances to the next multiple of four: two spaces and a tab give 2 + (4 - 2) =
            // 4, not 6.
            width += 4 - width % 4;
        } else {
            break;
        }
    }
    return width;
}

// Every character of the trimmed line is `mark` or a space, and there are at least `least` marks.
bool only_marks(std::string_view trimmed, char mark, std::size_t least) {
    std::size_t count = 0;
    for (const char c : trimmed) {
        if (c == mark) {
            ++count;
        } else if (c != ' ' && c != '\t') {
            return false;
        }
    }
    return count >= least;
}

// "- item", "* item", "+ item", "1. item", "1) item": the item's text, or nothing.
std::optional<std::string> list_item(std::string_view trimmed) {
    if (trimmed.size() >= 2 && (trimmed[0] == '-' || trimmed[0] == '*' || trimmed[0] == '+') &&
        (trimmed[1] == ' ' || trimmed[1] == '\t')) {
        return std::string(trimmed.substr(2));
    }
    std::size_t digits = 0;
    // At most nine digits are read as an item number; a tenth digit then stands where "." or ")"
    // is required, and the line is no item. The space required after the mark keeps "1.5 km" a
    // sentence.
    while (digits < trimmed.size() && digits < 9 && trimmed[digits] >= '0' &&
           trimmed[digits] <= '9') {
        ++digits;
    }
    if (digits > 0 && digits + 1 < trimmed.size() &&
        (trimmed[digits] == '.' || trimmed[digits] == ')') &&
        (trimmed[digits + 1] == ' ' || trimmed[digits + 1] == '\t')) {
        return std::string(trimmed.substr(digits + 2));
    }
    return std::nullopt;
}

// The line between a table's header and its rows, such as "|---|:--:|". Requiring a "|" leaves
// plain "---" to the underline and divider checks.
bool is_table_rule(std::string_view trimmed) {
    if (trimmed.find('-') == std::string_view::npos ||
        trimmed.find('|') == std::string_view::npos) {
        return false;
    }
    for (const char c : trimmed) {
        if (c != '|' && c != '-' && c != ':' && c != ' ' && c != '\t') {
            return false;
        }
    }
    return true;
}

bool is_reference_definition(std::string_view trimmed) {
    if (trimmed.empty() || trimmed[0] != '[') {
        return false;
    }
    const std::size_t close = trimmed.find("]:");
    // `close` is the index of "]", so above 1 means the label is not empty: "[a]: x" gives 2,
    // "[]:" gives 1 and stays text.
    return close != std::string_view::npos && close > 1;
}

// Reads one line at a time into the borrowed builder, which must outlive it. A paragraph is open
// while lines_ is not empty.
class MarkdownReader {
  public:
    explicit MarkdownReader(BookTextBuilder& builder) : builder_(builder) {}

    void line(std::string_view raw) {
        std::string_view text = raw;
        // Goes before anything else, or a line from a CRLF file could not be seen to end in two
        // spaces.
        if (!text.empty() && text.back() == '\r') {
            text.remove_suffix(1);
        }
        const std::string trimmed = utf8::trim(text);
        // Inside a fence nothing is interpreted. It closes on a line made only of its own mark, at
        // least as long as the opening: "```" is closed by "````" but not by "~~~" or "```cpp". An
        // unclosed fence drops the rest of the text.
        if (fence_ != 0) {
            if (utf8::starts_with(trimmed, std::string(fence_length_, fence_)) &&
                only_marks(trimmed, fence_, fence_length_)) {
                fence_ = 0;
            }
            return;
        }
        const std::size_t indent = indent_of(text);
        if (indent < 4 &&
            (utf8::starts_with(trimmed, "```") || utf8::starts_with(trimmed, "~~~"))) {
            flush();
            fence_ = trimmed[0];
            fence_length_ = trimmed.find_first_not_of(fence_);
            if (fence_length_ == std::string::npos) {
                fence_length_ = trimmed.size();
            }
            ++code_blocks_;
            return;
        }
        if (trimmed.empty()) {
            flush();
            blank_before_ = true;
            return;
        }
        // Indented lines after a list continue its items; elsewhere they are code.
        if (indent >= 4 && lines_.empty() && blank_before_ && !after_list_) {
            if (!in_indented_code_) {
                ++code_blocks_;
                in_indented_code_ = true;
            }
            return;
        }
        in_indented_code_ = false;
        blank_before_ = false;
        // A line that ends in two spaces or a backslash breaks the paragraph's line there.
        const bool breaks = utf8::ends_with(text, "  ") || utf8::ends_with(trimmed, "\\");
        content(breaks && utf8::ends_with(trimmed, "\\") ? trimmed.substr(0, trimmed.size() - 1)
                                                         : trimmed,
                breaks);
    }

    void finish() {
        flush();
        if (code_blocks_ > 0) {
            note_ =
                std::to_string(code_blocks_) + (code_blocks_ == 1 ? " code block" : " code blocks");
        }
    }

    const std::string& code_note() const { return note_; }
    int code_blocks() const { return code_blocks_; }

  private:
    void content(std::string trimmed, bool breaks) {
        // Block quotes: the marks go, the rest is read as a line of its own kind. One pass over
        // the marks, however many there are.
        std::size_t quoted = 0;
        // The line is trimmed already, so only a ">" can start this loop. "> > text" becomes
        // "text", and a bare ">" ends the paragraph as a blank line does.
        while (quoted < trimmed.size() &&
               (trimmed[quoted] == '>' || trimmed[quoted] == ' ' || trimmed[quoted] == '\t')) {
            ++quoted;
        }
        if (quoted > 0) {
            trimmed = utf8::trim(trimmed.substr(quoted));
        }
        if (trimmed.empty()) {
            flush();
            return;
        }
        if (trimmed[0] == '#') {
            const std::size_t level = trimmed.find_first_not_of('#');
            // Seven or more marks, or no space after them as in "#tag", leave the line to the
            // checks below.
            if (level <= 6 &&
                (level == std::string::npos || trimmed[level] == ' ' || trimmed[level] == '\t')) {
                std::string title =
                    level == std::string::npos ? std::string() : utf8::trim(trimmed.substr(level));
                // A closing run of "#" after a space goes too.
                const std::size_t closing = title.find_last_not_of('#');
                // "## Title ##" leaves "Title ##", whose last character other than "#" is the
                // space, so the run is cut. In "C#" that character is "C", and the title stays
                // whole.
                if (closing != std::string::npos && closing + 1 < title.size() &&
                    (title[closing] == ' ' || title[closing] == '\t')) {
                    title = utf8::trim(title.substr(0, closing));
                } else if (closing == std::string::npos) {
                    title.clear();
                }
                heading(inline_text(title), static_cast<int>(level));
                return;
            }
        }
        // An underline turns the single line above it into a heading. This must precede the
        // divider check, which would take "---" as well. lines_ is cleared first, or heading()
        // would flush the title as a paragraph too.
        if (!lines_.empty() && !in_list_ && lines_.size() == 1 &&
            (only_marks(trimmed, '=', 1) || only_marks(trimmed, '-', 1)) &&
            trimmed.find(' ') == std::string::npos) {
            const std::string title = lines_.front();
            lines_.clear();
            heading(title, trimmed[0] == '=' ? 1 : 2);
            return;
        }
        if (only_marks(trimmed, '-', 3) || only_marks(trimmed, '*', 3) ||
            only_marks(trimmed, '_', 3)) {
            flush();
            return;
        }
        if (is_reference_definition(trimmed) || is_table_rule(trimmed)) {
            // Dropped without a flush, so a table's header and rows stay in one paragraph.
            return;
        }
        if (const auto item = list_item(trimmed)) {
            // The first item closes any running text, so the list becomes a paragraph of its own.
            // With hard_break_ off, a plain line that follows joins the last item.
            if (!in_list_) {
                flush();
            }
            in_list_ = true;
            lines_.push_back(inline_text(*item));
            hard_break_ = false;
            return;
        }
        if (trimmed.find('|') != std::string::npos &&
            (trimmed.front() == '|' || trimmed.back() == '|')) {
            std::string row = trimmed;
            if (row.front() == '|') {
                row.erase(0, 1);
            }
            if (!row.empty() && row.back() == '|') {
                row.pop_back();
            }
            std::vector<std::string> cells;
            for (const std::string& cell : utf8::split(row, "|")) {
                std::string cell_text = inline_text(cell);
                if (!cell_text.empty()) {
                    cells.push_back(std::move(cell_text));
                }
            }
            // The row "| a | b |" reads "a, b". hard_break_ makes the next plain line start afresh
            // instead of being appended to the row.
            lines_.push_back(utf8::join(cells, ", "));
            hard_break_ = true;
            return;
        }
        std::string text = inline_text(trimmed);
        if (lines_.empty() || hard_break_) {
            lines_.push_back(std::move(text));
        } else {
            lines_.back() += " " + text;
        }
        hard_break_ = breaks;
    }

    void heading(const std::string& title, int level) {
        // Earlier text has to be written first, so that the offset returned for the title lies
        // behind it.
        flush();
        const std::size_t offset = builder_.add(title);
        if (!title.empty() && level <= kDeepestChapterLevel) {
            builder_.mark(ChapterMark{title, offset});
        }
    }

    void flush() {
        std::vector<std::string> kept;
        for (std::string& line : lines_) {
            if (!utf8::trim(line).empty()) {
                kept.push_back(utf8::trim(line));
            }
        }
        builder_.add(utf8::join(kept, "\n"));
        // Updated only when there was a paragraph, so several blank lines after a list do not make
        // the reader forget it.
        if (!lines_.empty()) {
            after_list_ = in_list_;
        }
        lines_.clear();
        in_list_ = false;
        hard_break_ = false;
    }

    BookTextBuilder& builder_;
    std::vector<std::string> lines_;  // the current paragraph, line by line
    bool in_list_ = false;
    bool after_list_ = false;  // the last paragraph was a list
    bool hard_break_ = false;
    // Starts true, so an indented first line counts as code.
    bool blank_before_ = true;
    bool in_indented_code_ = false;
    // The mark of the open fence, 0 outside one.
    char fence_ = 0;
    std::size_t fence_length_ = 0;
    int code_blocks_ = 0;
    std::string note_;
};

}  // namespace

BookText markdown_to_text(std::string_view markdown, const std::string& name) {
    BookTextBuilder builder;
    MarkdownReader reader(builder);
    for (const std::string& line : utf8::split(markdown, "\n")) {
        reader.line(line);
    }
    // Writes the last paragraph, which may have no blank line after it, and sets the note read
    // next.
    reader.finish();
    if (!reader.code_note().empty()) {
        builder.note("Note: left out " + reader.code_note() + " of " + name + ".");
        builder.report().add(ImportChange::kCodeBlocks,
                             static_cast<std::size_t>(reader.code_blocks()));
    }
    // The builder is given up here; the reader still refers to it and must not be used afterwards.
    return std::move(builder).finish();
}

}  // namespace quillsong
