#pragma once

// The text of a Markdown file for narration: the markup removed, what is left in paragraphs.
//
//   - Headings ("#" to "######", or a line underlined with "=" or "-") are paragraphs of their
//     own; those of levels 1 to 3 start chapters, titled by their text.
//   - Paragraph lines are joined by spaces; each list item, table row and hard-broken line keeps
//     a line of its own; list markers, quote markers, rules, table rules and link reference
//     definitions go.
//   - Links and images become their text ("[the guide](a.html)" reads "the guide", an image its
//     alternative text); automatic links keep their address; inline code keeps its text; emphasis
//     marks, HTML tags and backslash escapes go ("snake_case" keeps its underscore).
//   - Code blocks (fenced with ``` or ~~~, or indented by four spaces) are left out, and the
//     result carries the note "Note: left out N code block(s) of <name>." for the user, and its
//     import report counts them ("code_blocks").
//
//   BookText book = markdown_to_text(read_file(path), "notes.md");
//
// Never fails; an empty result is the caller's to report. Plain function; any thread.

#include <string>
#include <string_view>

#include "quillsong/infrastructure/repositories/book_text.h"

namespace quillsong {

BookText markdown_to_text(std::string_view markdown, const std::string& name);

}  // namespace quillsong
