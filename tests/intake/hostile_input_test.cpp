// Files made to hurt the readers: markup nested far deeper than any book, archives that inflate
// without end, devices and folders in place of files, lines that cost a scan per mark. Each is
// refused with a message naming the file and the limit, or read in one pass; none crashes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "book_fixtures.h"
#include "quillsong/application/services/file_import_service.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/process.h"
#include "quillsong/infrastructure/repositories/import_limits.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

namespace fs = std::filesystem;

// Space for the whole result is reserved first, because callers build strings of several megabytes
// piece by piece. With zero times the result is an empty string.
std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// The name fills both the opening and the closing tag, so it must be a bare element name without
// attributes. nested("div", 2, "x") gives <div><div>x</div></div>; elements that a caller wraps
// around the result add to the depth.
std::string nested(const std::string& name, std::size_t depth, const std::string& inside) {
    return repeat("<" + name + ">", depth) + inside + repeat("</" + name + ">", depth);
}

// Turns an import into a string to compare: the message of a refusal, or an empty string when the
// file was read. Only Error is caught, so an exception outside that family escapes and fails the
// test.
std::string import_error(const fs::path& path) {
    try {
        FileImportService().import_file(path);
    } catch (const Error& error) {
        return error.what();
    }
    return "";
}

TEST(HostileInput, MarkupNestedTooDeeplyIsRefusedByNameAndLimit) {
    testing::TempFolder folder;
    struct Case {
        const char* file;
        const char* kind;
    };
    const auto html = [](std::size_t depth) {
        return "<html><body>" + nested("div", depth, "deep text") + "</body></html>";
    };
    // With the 1000 levels named in the expected message this is 1500, so the few elements each
    // format wraps around the nest cannot decide the outcome. The message spells the number out,
    // so it must change together with kMaxMarkupDepth.
    const std::size_t deep = kMaxMarkupDepth + 500;
    testing::write_text(folder.path() / "deep.html", html(deep));
    testing::write_text(
        folder.path() / "deep.xhtml",
        R"(<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml"><body>)" +
            nested("div", deep, "deep") + "</body></html>");
    testing::write_text(
        folder.path() / "deep.fb2",
        R"(<?xml version="1.0" encoding="utf-8"?><FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0"><body>)" +
            nested("section", deep, "<p>deep</p>") + "</body></FictionBook>");
    testing::write_zip(
        folder.path() / "deep.docx",
        testing::docx_entries({{"", testing::docx_run("Top.")}}, "", nested("w:sdt", deep, "")));
    testing::write_zip(folder.path() / "deep.epub",
                       testing::epub_entries({{"One", {nested("span", deep, "deep")}, "", {}}}));
    for (const Case& c :
         {Case{"deep.html", "HTML"}, Case{"deep.xhtml", "HTML"}, Case{"deep.fb2", "FB2"},
          Case{"deep.docx", "Word"}, Case{"deep.epub", "EPUB"}}) {
        SCOPED_TRACE(c.file);
        // The whole message is compared, since the user must learn the kind, the file name and the
        // limit from it. An .xhtml file is reported under the kind HTML.
        EXPECT_EQ(import_error(folder.path() / c.file),
                  std::string("The ") + c.kind + " file " + c.file +
                      " is nested too deeply to import: more than 1000 levels of elements.");
    }

    // Below the limit the same page reads, and end tags HTML may leave out nest nothing.
    testing::write_text(folder.path() / "fine.html", html(kMaxMarkupDepth - 100));
    // 900 div elements inside html and body make 902 levels, so this page stays under 1000 and its
    // text must come back without loss.
    EXPECT_EQ(FileImportService().import_file(folder.path() / "fine.html").text, "deep text");
    testing::write_text(folder.path() / "list.html",
                        "<html><body><ul>" + repeat("<li>item ", 5000) + "</ul></body></html>");
    // Five thousand open li tags would pass the limit five times over if each one counted as the
    // parent of the next. A new li ends the one before it, so the list stays shallow and no error
    // is expected.
    EXPECT_EQ(import_error(folder.path() / "list.html"), "");
}

TEST(HostileInput, MarkupDepthIsCountedInOnePassWhateverTheTags) {
    struct Case {
        std::string bytes;
        MarkupKind kind;
        std::size_t depth;
    };
    // A tag counts only where a parser would open an element. In the first case b closes itself,
    // so a, c and d make 3. Tags inside comments, CDATA and script text add nothing, nor does a
    // ">" within a quoted attribute. In "a < b and c<d" the "<" before a space is text, while "<d"
    // begins a tag even without its end, hence 1.
    const std::vector<Case> cases = {
        {"<a><b/><c><d></d></c></a>", MarkupKind::kXml, 3},
        {"<!-- <a><a><a> --><a x='>'><![CDATA[<b><b>]]></a>", MarkupKind::kXml, 1},
        {"<p><p><p><br><img src=x><div><div></div></div>", MarkupKind::kHtml, 2},
        {"<script><div><div><div></script><div>", MarkupKind::kHtml, 1},
        {"a < b and c<d", MarkupKind::kHtml, 1},
        {repeat("<x>", 50000), MarkupKind::kXml, kMaxMarkupDepth + 1},  // stops at the limit
    };
    for (const Case& c : cases) {
        // The last case is 150,000 bytes long, so the trace shows only the start of each input.
        SCOPED_TRACE(c.bytes.substr(0, 60));
        EXPECT_EQ(markup_depth(c.bytes, c.kind), c.depth);
    }
}

TEST(HostileInput, OnlyRegularFilesAreRead) {
    testing::TempFolder folder;
    // The file type has to be checked before any reading: /dev/zero never reaches an end, so a
    // reader that waits for one would not return. The link's own extension still decides which
    // kind of file the message names.
    fs::create_symlink("/dev/zero", folder.path() / "zero.txt");
    fs::create_directories(folder.path() / "folder.md");
    fs::create_symlink("/dev/null", folder.path() / "null.epub");
    EXPECT_EQ(import_error(folder.path() / "zero.txt"),
              "The text file zero.txt is not a regular file and cannot be imported.");
    EXPECT_EQ(import_error(folder.path() / "folder.md"),
              "The Markdown file folder.md is not a regular file and cannot be imported.");
    EXPECT_EQ(import_error(folder.path() / "null.epub"),
              "The EPUB file null.epub is not a regular file and cannot be imported.");
}

TEST(HostileInput, MarkdownLinesOfUnclosedMarksAreReadInOnePass) {
    testing::TempFolder folder;
    struct Case {
        std::string line;
        std::string text;
    };
    // Searching from each of 200,000 marks to the end of the line would take billions of steps, so
    // these lines finish quickly only if read in one pass. Quote marks vanish and leave the text,
    // while brackets and tags that never form a link or element stay as typed. In the last case
    // two neighbours "[a][a]" form one link with the text "a", so 100,000 pieces give 50,000
    // letters.
    const std::vector<Case> cases = {
        {repeat(">", 1000000) + " deep", "deep"},
        {repeat("> ", 200000) + "quoted", "quoted"},
        {repeat("[", 200000) + "x]", repeat("[", 200000) + "x]"},
        {repeat("<a", 200000), repeat("<a", 200000)},
        {repeat("[a]", 100000), repeat("a", 50000)},  // reference links read as their text
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 20));
        testing::write_text(folder.path() / "line.md", c.line + "\n");
        const std::string text = FileImportService().import_file(folder.path() / "line.md").text;
        // The comparison sits inside EXPECT_TRUE so that a failure prints 80 characters; EXPECT_EQ
        // would print both strings, each up to hundreds of thousands of characters long.
        EXPECT_TRUE(text == c.text) << text.substr(0, 80);
    }
}

TEST(HostileInput, MarkupTooLargeToLayOutIsRefusedBeforeTheLayout) {
    testing::TempFolder folder;
    // Each "word " is 5 bytes, so the division finds how many fit the limit and the extra 1000 go
    // about 5,000 bytes past it, which more than covers the remainder lost in dividing.
    const std::string words = repeat("word ", (kMaxLaidOutBytes / 5) + 1000);
    testing::write_text(folder.path() / "long.html",
                        "<html><body><p>" + words + "</p></body></html>");
    EXPECT_EQ(import_error(folder.path() / "long.html"),
              "The HTML file long.html is too large to import: more than 16 MB of text.");
}

// Through the real program, with a limit of 1 MB: what is larger is refused while reading.
TEST(HostileInput, WhatInflatesOrWeighsMoreThanTheLimitIsRefused) {
    // The limit is set through a child process with its own environment, because the settings of
    // this test process are built once before the tests run.
    const fs::path cli = fs::path(QUILLSONG_BIN_DIR) / "quillsong-cli";
    if (!fs::exists(cli)) {
        GTEST_SKIP() << "quillsong-cli is not built";
    }
    testing::TempFolder folder;
    // 2 << 20 is 2,097,152 bytes, twice the limit set below. A run of one letter shrinks to very
    // little when deflated, so the size that counts is that of the text after inflating.
    const std::string two_mb(2 << 20, 'a');
    testing::write_zip(folder.path() / "bomb.docx",
                       testing::docx_entries({{"", testing::docx_run(two_mb)}}, ""));
    testing::write_text(folder.path() / "big.txt", two_mb);
    ProcessOptions options;
    // The limit must stay the last entry, because the final check replaces it through back() and
    // keeps HOME. HOME points into the temporary folder so that the program does not use the real
    // one.
    options.extra_env = {"HOME=" + folder.path().string(), "IMPORT_MAX_MB=1"};
    options.timeout = std::chrono::seconds(60);
    struct Case {
        const char* file;
        const char* message;
    };
    for (const Case& c :
         {Case{"bomb.docx",
               "The Word file bomb.docx is too large to import: more than 1 MB of text."},
          Case{"big.txt",
               "The text file big.txt is too large to import: more than 1 MB of text."}}) {
        SCOPED_TRACE(c.file);
        const ProcessResult run =
            run_process({cli.string(), "import", (folder.path() / c.file).string()}, options);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    // Zero is refused as a bad setting and does not mean "no limit". The exit code tells the cases
    // apart: 2 for a setting out of range, 1 for a file that was refused.
    options.extra_env.back() = "IMPORT_MAX_MB=0";
    const ProcessResult refused =
        run_process({cli.string(), "import", (folder.path() / "big.txt").string()}, options);
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find("IMPORT_MAX_MB=0 is out of range (1 to 4096)"), std::string::npos);
}

}  // namespace
}  // namespace quillsong
