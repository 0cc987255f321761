#pragma once

// The text of a book or document as the readers of EPUB, FB2, HTML, Markdown and DOCX files give
// it: paragraphs in reading order separated by one empty line ("\n\n"), headings as paragraphs of
// their own, and the chapter marks (code point offsets into that text, ascending).
//
// BookTextBuilder joins the paragraphs and knows each one's offset, so a reader can mark a
// chapter at the paragraph that starts it:
//
//   BookTextBuilder builder;
//   const std::size_t at = builder.add("Chapter One");     // 0
//   builder.add("It was a dark night.");
//   builder.mark({"Chapter One", at});
//   BookText book = std::move(builder).finish();
//
// Plain values; any thread.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "quillsong/common/utf8.h"
#include "quillsong/domain/value_objects/chapter_list.h"
#include "quillsong/domain/value_objects/chapter_mark.h"
#include "quillsong/domain/value_objects/import_report.h"

namespace quillsong {

struct BookText {
    std::string text;
    ChapterMarks chapters;
    std::vector<std::string> notes;  // warnings for the user, as sentences
    ImportReport report;             // what the reader left out or changed, by kind
};

class BookTextBuilder {
  public:
    // Appends a paragraph (trimmed; an empty one is skipped) and returns the offset at which it
    // starts, or the current length when it was empty.
    std::size_t add(std::string_view paragraph) {
        const std::string text = utf8::trim(paragraph);
        if (text.empty()) {
            return length_;
        }
        if (!text_.empty()) {
            text_ += "\n\n";
            length_ += 2;
        }
        const std::size_t start = length_;
        text_ += text;
        length_ += utf8::length(text);
        return start;
    }

    void mark(ChapterMark chapter) { chapters_.push_back(std::move(chapter)); }
    void note(std::string text) { notes_.push_back(std::move(text)); }
    ImportReport& report() { return report_; }

    std::size_t length() const { return length_; }
    bool empty() const { return text_.empty(); }

    // The text, with the marks tidied (tidy_chapter_marks).
    BookText finish() && {
        BookText book{std::move(text_), {}, std::move(notes_), report_};
        book.chapters = tidy_chapter_marks(std::move(chapters_), length_);
        return book;
    }

  private:
    std::string text_;
    std::size_t length_ = 0;
    ChapterMarks chapters_;
    std::vector<std::string> notes_;
    ImportReport report_;
};

}  // namespace quillsong
