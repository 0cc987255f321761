// Books, Markdown and Word files: their text in reading order and their chapters, built by the
// tests (EPUB and DOCX zipped with libzip), plus damaged, encrypted and empty files.

#include "book_fixtures.h"
#include "intake_test_support.h"

#include "quillsong/application/services/file_import_service.h"
#include "quillsong/application/services/markdown_text.h"
#include "quillsong/common/utf8.h"

#include <filesystem>
#include <string>
#include <vector>

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using testing::failure_of;

// Builds small EPUB, FictionBook, HTML, Word and Markdown files, imports them and compares the
// text, the chapter marks and the report of what was left out. The BookImportTest fixture writes a
// file into its temporary folder and hands the path to the import service; marks_with_text then
// turns the result into title and text pairs for comparison. Two tests call markdown_to_text
// directly, with no file. The last test feeds broken, protected and empty files and compares the
// start of the error message. Many of the tests share the two chapters below, the second of which
// has a section inside its file.
const std::vector<testing::EpubChapter> kTwoChapters = {
    {"Chapter One", {"It was a dark night.", "The wind howled."}, "", {}},
    {"Chapter Two", {"Morning came."}, "The Road", {"They walked on."}},
};

// The titles and the text at each mark, so a wrong offset shows as the wrong words.
std::vector<std::pair<std::string, std::string>> marks_with_text(const FileImportResult& result) {
    // Twelve characters are enough to tell the places apart: "Chapter One" and its line break fill
    // them exactly. Near the end of a text the piece is shorter, as with "End\n\nBye.".
    std::vector<std::pair<std::string, std::string>> out;
    for (const ChapterMark& mark : result.chapters) {
        // The level of a mark is dropped here, so a test that cares about nesting has to compare
        // the levels itself.
        out.emplace_back(mark.title, utf8::substr(result.text, mark.offset, 12));
    }
    return out;
}

using MarkList = std::vector<std::pair<std::string, std::string>>;

// zip and file both return the path they wrote, so a test can nest them inside import and build,
// write and read a book in one expression.
class BookImportTest : public ::testing::Test {
  protected:
    // The entries keep their order in the archive, which matters to a test that changes a byte at
    // a computed position in the first one.
    fs::path zip(const std::string& name, const testing::ZipEntries& entries) {
        const fs::path path = folder_.path() / name;
        testing::write_zip(path, entries);
        return path;
    }
    // The bytes are given as they should stand on disk, so this also writes cut archives and files
    // whose content does not fit their extension. A name may contain a subfolder, but the test has
    // to create that folder first.
    fs::path file(const std::string& name, const std::string& bytes) {
        const fs::path path = folder_.path() / name;
        testing::write_text(path, bytes);
        return path;
    }
    // Errors are not caught here: the failure test relies on the exception leaving this call.
    FileImportResult import(const fs::path& path) const { return service_.import_file(path); }

    testing::TempFolder folder_;
    FileImportService service_;
};

// The default contents of epub_entries is an NCX table, so this covers the EPUB 2 way. Headings,
// paragraphs and the section title all come out as blocks with one blank line between them.
TEST_F(BookImportTest, AnEpubGivesItsTextInReadingOrderAndOneChapterPerContentsEntry) {
    // Two chapters give three marks, because the section of chapter two has its own entry in the
    // table.
    const FileImportResult book = import(zip("two.epub", testing::epub_entries(kTwoChapters)));
    EXPECT_EQ(book.method, ImportMethod::kBook);
    EXPECT_EQ(book.text,
              "Chapter One\n\nIt was a dark night.\n\nThe wind howled.\n\nChapter Two\n\nMorning "
              "came.\n\nThe Road\n\nThey walked on.");
    // The section entry under chapter two points into the middle of its file.
    EXPECT_EQ(marks_with_text(book), (MarkList{{"Chapter One", "Chapter One\n"},
                                               {"Chapter Two", "Chapter Two\n"},
                                               {"The Road", "The Road\n\nTh"}}));
    // A sound book must import without a word of complaint; a warning here would mean that the
    // reader stumbled over something in an ordinary file.
    EXPECT_TRUE(book.warnings.empty());
}

TEST_F(BookImportTest, KhmerThaiAndEnglishComeOutOfAnEpubAsWritten) {
    // The text stages' mixed corpus, forty paragraphs in three chapters, each a line break in
    // its middle: no space may be guessed inside a Khmer cluster and none lost between words.
    const std::string corpus =
        testing::read_text(fs::path(QUILLSONG_TEST_DATA_DIR).parent_path().parent_path() / "text" /
                           "data" / "long_mixed.txt");
    std::vector<std::string> paragraphs;
    // Extra blank lines or a line break at the end of the corpus give pieces with nothing in them.
    // They are dropped, as an empty paragraph would leave no trace in the imported text and the
    // expected list would no longer match.
    for (const std::string& piece : utf8::split(corpus, "\n\n")) {
        if (!utf8::trim(piece).empty()) {
            paragraphs.push_back(utf8::trim(piece));
        }
    }
    // Stops the test when the corpus is missing or has shrunk. Three chapters could otherwise not
    // all be filled, and a near empty book would prove little.
    ASSERT_GE(paragraphs.size(), 30U);
    std::vector<testing::EpubChapter> chapters(3);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        // Spreads the paragraphs evenly and in order. With forty of them, 0 to 13 go to chapter 0
        // (13 * 3 / 40 = 0), 14 to 26 to chapter 1 and 27 to 39 to chapter 2. As i stays below the
        // size, the index never reaches 3.
        testing::EpubChapter& chapter = chapters[i * 3 / paragraphs.size()];
        // An empty title means that this is the chapter's first paragraph. The title goes into the
        // expected list at that moment, before the paragraph, because the book shows it as a
        // heading above its text.
        if (chapter.title.empty()) {
            chapter.title = "ជំពូកទី ";
            chapter.title += std::to_string(i * 3 / paragraphs.size() + 1);
            expected.push_back(chapter.title);
        }
        // A break after the paragraph's first word.
        const std::size_t space = paragraphs[i].find(' ');
        std::string with_break = paragraphs[i];
        std::string as_read = paragraphs[i];
        // Khmer and Thai do not put spaces between words, so a paragraph may have none; it then
        // stays whole in both versions.
        if (space != std::string::npos) {
            // The same place gets a tag in the book and a line break in the expected text: "a b"
            // is written as "a<br/>b" and must be read as "a\nb", with no space added on either
            // side.
            with_break.replace(space, 1, "<br/>");
            as_read.replace(space, 1, "\n");
        }
        chapter.paragraphs.push_back(with_break);
        expected.push_back(as_read);
    }
    const FileImportResult book = import(zip("mixed.epub", testing::epub_entries(chapters)));
    // One comparison covers the whole book, so a space added or lost anywhere in the three scripts
    // fails the test.
    EXPECT_EQ(book.text, utf8::join(expected, "\n\n"));
    EXPECT_EQ(book.chapters.size(), 3U);
}

// With no table the titles come from the headings of the pages. "The Road" lies inside the second
// file and so gets no mark of its own, unlike in the tests where a table names it.
TEST_F(BookImportTest, AnEpubWithoutContentsGetsOneChapterPerSpineItem) {
    const FileImportResult book = import(
        zip("plain.epub", testing::epub_entries(kTwoChapters, testing::EpubContents::kNone)));
    EXPECT_EQ(marks_with_text(book),
              (MarkList{{"Chapter One", "Chapter One\n"}, {"Chapter Two", "Chapter Two\n"}}));
}

TEST_F(BookImportTest, AnEpub3BookWithoutNcxTakesItsNavigationDocument) {
    // The section entry shows the table was read: no spine item starts there.
    const FileImportResult book = import(
        zip("three.epub", testing::epub_entries(kTwoChapters, testing::EpubContents::kNavigation)));
    // The marks are the same as with an NCX table, so the two kinds of contents must lead to the
    // same chapters.
    EXPECT_EQ(marks_with_text(book), (MarkList{{"Chapter One", "Chapter One\n"},
                                               {"Chapter Two", "Chapter Two\n"},
                                               {"The Road", "The Road\n\nTh"}}));
}

// An EPUB as publishers make them: manifest links with a fragment and percent-encoding, a cover
// and a printed contents page named by the guide, navigation chrome and hidden content on the
// pages, and a table of contents three levels deep, or one whose links lead nowhere.
testing::ZipEntries published_epub(const std::string& ncx_folder) {
    // The pages link style.css, and that is how the class "debug" hides a paragraph in chapter
    // one: nothing in the paragraph's own markup says that it is hidden.
    const auto page = [](const std::string& body) {
        return "<?xml version=\"1.0\" encoding=\"utf-8\"?><html "
               "xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>t</title><link "
               "rel=\"stylesheet\" type=\"text/css\" href=\"style.css\"/></head><body>" +
               body + "</body></html>";
    };
    // The navPoint is left open so that others can be nested in it; the caller closes it. "One" is
    // closed at once, while "Two", "Part" and "Detail" are closed together at the end, which puts
    // them on levels 1, 2 and 3. ncx_folder goes before the links of the table alone, so the
    // manifest and the spine keep working when it names a folder that does not exist.
    const auto point = [&ncx_folder](const std::string& title, const std::string& src) {
        return "<navPoint><navLabel><text>" + title + "</text></navLabel><content src=\"" +
               ncx_folder + src + "\"/>";
    };
    // The archive entry is called "ch 1.xhtml" while the manifest and the table write
    // "ch%201.xhtml", so links must be decoded before they are looked up. The spine also names
    // ch2.xhtml twice, the second time with a fragment, and its text must still come out once.
    return {
        {"mimetype", "application/epub+zip"},
        {"META-INF/container.xml",
         R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>)"},
        {"OEBPS/content.opf",
         R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="2.0" unique-identifier="id">)"
         R"(<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="id">b</dc:identifier><dc:title>B</dc:title></metadata><manifest>)"
         R"(<item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/>)"
         R"(<item id="css" href="style.css" media-type="text/css"/>)"
         R"(<item id="cover" href="cover.xhtml" media-type="application/xhtml+xml"/>)"
         R"(<item id="toc" href="contents.xhtml" media-type="application/xhtml+xml"/>)"
         R"(<item id="c1" href="ch%201.xhtml" media-type="application/xhtml+xml"/>)"
         R"(<item id="c2" href="ch2.xhtml" media-type="application/xhtml+xml"/>)"
         R"(<item id="c2.part" href="ch2.xhtml#part" media-type="application/xhtml+xml"/>)"
         R"(</manifest><spine toc="ncx"><itemref idref="cover"/><itemref idref="toc"/>)"
         R"(<itemref idref="c1"/><itemref idref="c2"/><itemref idref="c2.part"/></spine>)"
         R"(<guide><reference type="cover" href="cover.xhtml"/><reference type="toc" href="contents.xhtml"/></guide></package>)"},
        {"OEBPS/toc.ncx",
         R"(<?xml version="1.0"?><ncx xmlns="http://www.daisy.org/z3986/2005/ncx/" version="2005-1"><navMap>)" +
             point("One", "ch%201.xhtml") + "</navPoint>" + point("Two", "ch2.xhtml") +
             point("Part", "ch2.xhtml#part") + point("Detail", "ch2.xhtml#detail") +
             "</navPoint></navPoint></navPoint></navMap></ncx>"},
        {"OEBPS/style.css",
         "p.x { color: red }\n.debug { color: red; /* off */ display: none }\n"
         "@media print { .print { display: none } }\n"},
        {"OEBPS/cover.xhtml", page("<p>A cover</p>")},
        {"OEBPS/contents.xhtml", page("<h1>Contents</h1><p><a href=\"ch%201.xhtml\">One</a></p>"
                                      "<p><a href=\"ch2.xhtml\">Two</a></p>")},
        {"OEBPS/ch 1.xhtml",
         page("<div role=\"navigation\"><a href=\"ch2.xhtml\">next</a></div><h1 id=\"one\">Chapter "
              "One<a href=\"#one\">\u00B6</a></h1><p>Night fell.<span aria-hidden=\"true\"> "
              "icon</span></p><p class=\"debug\">Debug info</p><p hidden=\"hidden\">Secret</p>"
              "<p class=\"print\">Print only</p>")},
        {"OEBPS/ch2.xhtml", page("<h1>Chapter Two</h1><p>Morning came.</p><h2 id=\"part\">Part</h2>"
                                 "<p>More.</p><h3 id=\"detail\">Detail</h3><p>Most.</p>")},
    };
}

TEST_F(BookImportTest, AnEpubAsPublishersMakeThemComesCleanWithEveryLevelOfItsTable) {
    // Both imports are held to this one text, since a broken table may change the chapters but not
    // the words. "Print only" belongs in it: the rule that hides it applies to print media, not to
    // reading on a screen.
    const std::string text =
        "Chapter One\n\nNight fell.\n\nPrint only\n\nChapter Two\n\nMorning came.\n\nPart\n\n"
        "More.\n\nDetail\n\nMost.";
    // An empty prefix leaves the links of the table pointing at the real pages.
    const FileImportResult book = import(zip("published.epub", published_epub("")));
    EXPECT_EQ(book.text, text);
    EXPECT_EQ(marks_with_text(book), (MarkList{{"One", "Chapter One\n"},
                                               {"Two", "Chapter Two\n"},
                                               {"Part", "Part\n\nMore.\n"},
                                               {"Detail", "Detail\n\nMost"}}));
    // marks_with_text leaves the level out, so the nesting of the table is compared on its own.
    std::vector<int> levels;
    for (const ChapterMark& mark : book.chapters) {
        levels.push_back(mark.level);
    }
    EXPECT_EQ(levels, (std::vector<int>{1, 1, 2, 3}));
    // The two pieces of navigation are the "next" block and the paragraph sign that links to its
    // own heading. The three hidden blocks are the aria-hidden icon, the paragraph hidden by the
    // style sheet and the one with the hidden attribute.
    EXPECT_EQ(book.report.to_json(), Json::parse(R"({"table_of_contents": 2, "cover_pages": 1,
        "navigation_chrome": 2, "hidden_blocks": 3})"));

    // A table whose links lead nowhere: the spine items are the chapters, by their headings.
    const FileImportResult lost = import(zip("lost.epub", published_epub("missing/")));
    EXPECT_EQ(lost.text, text);
    // "Part" and "Detail" are headings within the second file, so falling back to spine items
    // gives them no mark. The cover and the printed contents page give none either.
    EXPECT_EQ(marks_with_text(lost),
              (MarkList{{"Chapter One", "Chapter One\n"}, {"Chapter Two", "Chapter Two\n"}}));
    // All four entries of the table count as unplaced: One, Two, Part and Detail.
    EXPECT_EQ(lost.report.count(ImportChange::kUnplacedChapters), 4u);
}

// A help page as LibreOffice writes them: a style sheet it links hides a debugging block, the
// page's frame holds buttons and an index, a platform's variant is hidden, table cells and list
// items stand side by side in the markup.
TEST_F(BookImportTest, AnHtmlPageLeavesOutWhatItsReaderNeverSeesAndSetsCellsApart) {
    // The page lies in help/text, but its base address "../" leads one folder up, so the link to
    // default.css means help/default.css. A reader that ignored the base would look beside the
    // page and leave the debugging block in the text.
    const fs::path folder = folder_.path() / "help";
    // Comes before the calls of file, which write into these folders.
    fs::create_directories(folder / "text");
    file("help/default.css", ".debug { display: none; }\n.index .hidden { display: none }\n");
    const std::string page =
        "<!DOCTYPE html><html lang=\"km\"><head><base href=\"../\"><meta charset=\"utf-8\">"
        "<link type=\"text/css\" href=\"default.css\" rel=\"Stylesheet\"><title>t</title></head>"
        "<body><header><p>Help</p><button type=\"button\">Module</button></header>"
        "<aside><input type=\"search\" placeholder=\"Search\"><div>Index</div></aside>"
        "<div id=\"DisplayArea\"><h1>Options</h1><p>Press <span class=\"switchinline\"><span "
        "hidden=\"true\">Option</span><span>Alt</span></span>.</p>"
        "<table><tr><td>1</td><td>\u1785\u17C6\u1793\u17BD\u1793</td></tr>"
        "<tr><td>2</td><td>Two</td></tr></table>"
        "<ul><li>First</li><li>Second</li></ul><pre class=\"screen\">$ make\n$ make install</pre>"
        "<div class=\"debug\"><p>Help content debug info</p></div></div></body></html>";
    // The Khmer word in the second cell is written with escapes, here and in the expected text, so
    // both hold the same characters.
    const FileImportResult html = import(file("help/text/page.html", page));
    // One cell a line, one list item a line, no program listing.
    EXPECT_EQ(html.text,
              "Options\n\nPress Alt.\n\n1\n\u1785\u17C6\u1793\u17BD\u1793\n2\nTwo\n\n\u2022 "
              "First\n\u2022 Second");
    // The header and the aside are the two pieces of navigation, and the hidden "Option" and the
    // debugging block are the two hidden ones. The four table cells are counted although their
    // text stays.
    EXPECT_EQ(html.report.to_json(), Json::parse(R"({"navigation_chrome": 2,
        "hidden_blocks": 2, "code_blocks": 1, "table_cells": 4})"));

    // A page that is mostly preformatted text is read as it stands.
    const FileImportResult typed = import(
        file("typed.html",
             "<html><body><p>Notes:</p><pre>Pack the tent.\nLeave early.</pre></body></html>"));
    EXPECT_EQ(typed.text, "Notes:\n\nPack the tent.\nLeave early.");
    // Nothing was left out, so the preformatted block must not be counted as code either.
    EXPECT_TRUE(typed.report.empty());
}

TEST_F(BookImportTest, FictionBookAndHtmlGiveTheirSectionsAndHeadings) {
    // make_fb2 writes a title and paragraphs for a chapter and no inner section, so "The Road" is
    // missing from the text and the marks although the chapters are the same.
    const FileImportResult fb2 = import(file("two.fb2", testing::make_fb2(kTwoChapters)));
    EXPECT_EQ(fb2.text,
              "Chapter One\n\nIt was a dark night.\n\nThe wind howled.\n\nChapter Two\n\nMorning "
              "came.");
    EXPECT_EQ(marks_with_text(fb2),
              (MarkList{{"Chapter One", "Chapter One\n"}, {"Chapter Two", "Chapter Two\n"}}));

    // Headings down to the third level start chapters; a fourth-level one does not.
    const std::string page =
        "<html><head><title>Notes</title></head><body><h1>Alpha</h1><p>First words.</p>"
        "<h2>Beta</h2><p>Second words.</p><h3>Gamma</h3><h4>Delta</h4><p>Fourth words.</p>"
        "<h1>Epsilon</h1><p>Last words.</p></body></html>";
    // The extension chooses the reader, so the upper case and the short spelling are tried as
    // well.
    for (const char* name : {"page.html", "PAGE.HTM", "page.xhtml"}) {
        // An .xhtml file is XML and gets a declaration and the XHTML namespace. The words stay the
        // same, so one expected text serves all three names.
        const std::string bytes =
            utf8::ends_with(name, "xhtml")
                ? "<?xml version=\"1.0\"?>" +
                      utf8::replace_all(page, "<html>",
                                        "<html xmlns=\"http://www.w3.org/1999/xhtml\">")
                : page;
        const FileImportResult html = import(file(name, bytes));
        EXPECT_EQ(html.text,
                  "Alpha\n\nFirst words.\n\nBeta\n\nSecond words.\n\nGamma\n\nDelta\n\nFourth "
                  "words.\n\nEpsilon\n\nLast words.")
            << name;
        // "Gamma" is followed at once by the fourth-level "Delta", which shows in its twelve
        // characters: the deeper heading stays in the text but starts no chapter. The page's title
        // element "Notes" is not in the text at all.
        EXPECT_EQ(marks_with_text(html), (MarkList{{"Alpha", "Alpha\n\nFirst"},
                                                   {"Beta", "Beta\n\nSecond"},
                                                   {"Gamma", "Gamma\n\nDelta"},
                                                   {"Epsilon", "Epsilon\n\nLas"}}))
            << name;
    }
}

TEST_F(BookImportTest, AWordFileGivesItsParagraphsAndHeadingsOneToThreeAsChapters) {
    using testing::docx_run;
    // Goes in after the paragraphs. Each cell has to come out as a paragraph of its own, or "Cell
    // one" and "Cell two" would run together.
    const std::string table = "<w:tbl><w:tr><w:tc><w:p>" + docx_run("Cell one") +
                              "</w:p></w:tc><w:tc><w:p>" + docx_run("Cell two") +
                              "</w:p></w:tc></w:tr></w:tbl>";
    // The paragraphs carry the awkward cases: a tab is read as a space and a break as a new line,
    // text deleted under tracked changes is left out, the empty paragraph adds no blank lines, and
    // a heading split over two runs is joined with the space between them kept.
    const FileImportResult docx =
        import(zip("report.docx",
                   testing::docx_entries(
                       {{"", docx_run("Before any heading.")},
                        {"Titre1", docx_run("Part One")},
                        {"", docx_run("Plain") +
                                 "<w:r><w:tab/><w:t>text</w:t><w:br/><w:t>next line</w:t></w:r>" +
                                 "<w:del><w:r><w:delText>gone</w:delText></w:r></w:del>"},
                        {"Titre2", docx_run("Section A")},
                        {"Sub", docx_run("Sub-section")},
                        {"Titre4", docx_run("Too deep")},
                        {"", ""},
                        {"Titre1", docx_run("Part ") + docx_run("Two")}},
                       testing::docx_styles(), table)));
    EXPECT_EQ(docx.method, ImportMethod::kDocx);
    EXPECT_EQ(docx.text,
              "Before any heading.\n\nPart One\n\nPlain text\nnext line\n\nSection A\n\nSub-section"
              "\n\nToo deep\n\nPart Two\n\nCell one\n\nCell two");
    // What counts is what the styles part says of a style, not its id. "Sub" becomes a chapter
    // through its outline level, which Word counts from 0, so 2 is the third level; "Titre4" is a
    // fourth-level heading and stays plain text.
    EXPECT_EQ(marks_with_text(docx), (MarkList{{"Part One", "Part One\n\nPl"},
                                               {"Section A", "Section A\n\nS"},
                                               {"Sub-section", "Sub-section\n"},
                                               {"Part Two", "Part Two\n\nCe"}}));

    // Without a styles part the built-in style names count.
    const FileImportResult bare = import(
        zip("bare.docx",
            testing::docx_entries({{"Heading1", docx_run("Only")}, {"", docx_run("Body.")}}, "")));
    EXPECT_EQ(marks_with_text(bare), (MarkList{{"Only", "Only\n\nBody."}}));
}

TEST(MarkdownTextTest, KeepsTheWordsAndDropsTheMarkup) {
    // The pairs also cover signs that are no markup and must stay: the underscore inside a word,
    // an asterisk between spaces, an escaped one, and asterisks inside inline code. A plain line
    // end becomes a space, while two spaces or a backslash before it keep the break. A table row
    // becomes its cells joined by commas, and the row of dashes goes.
    const struct {
        const char* markdown;
        const char* text;
    } cases[] = {
        {"# Title #\n\nSome *emphasis*, **strong** and __bold__ words.",
         "Title\n\nSome emphasis, strong and bold words."},
        {"A [link](http://a.example/x \"t\") and ![a picture](p.png) and [ref][1].\n\n[1]: "
         "http://b.example",
         "A link and a picture and ref."},
        {"Keep snake_case, 2 * 3 and `inline *code*`; <b>bold</b> <https://c.example>.",
         "Keep snake_case, 2 * 3 and inline *code*; bold https://c.example."},
        {"One line\nruns on\n\nA hard  \nbreak\\\nthere",
         "One line runs on\n\nA hard\nbreak\nthere"},
        {"- first item\n- second\n  goes on\n1. numbered\n\n> quoted text\n\n---\n\nAfter",
         "first item\nsecond goes on\nnumbered\n\nquoted text\n\nAfter"},
        {"| a | b |\n|---|:-:|\n| 1 | 2 |", "a, b\n1, 2"},
        {"Escaped \\*stars\\* stay.", "Escaped *stars* stay."},
        {"Setext\n======\n\nSub\n---\n\nText", "Setext\n\nSub\n\nText"},
    };
    for (const auto& c : cases) {
        // The Markdown is printed on a failure, since the loop alone would not tell which pair
        // went wrong.
        EXPECT_EQ(markdown_to_text(c.markdown, "n.md").text, c.text) << c.markdown;
    }
}

// The three blocks are a fenced one, an indented one and a fence that is never closed. The last
// runs to the end of the text, so "unclosed" is left out with it.
TEST(MarkdownTextTest, LeavesCodeOutWithANoteAndMarksHeadingsOneToThree) {
    const BookText book = markdown_to_text(
        "# One\n\nText.\n\n```cpp\nint main() {}\n```\n\n## Two\n\n    indented code\n\n### "
        "Three\n\n#### Four\n\n~~~\nunclosed",
        "notes.md");
    EXPECT_EQ(book.text, "One\n\nText.\n\nTwo\n\nThree\n\nFour");
    // Offsets count in the finished text, not in the Markdown. "One", "Text." and the two blank
    // lines after them take 3 + 2 + 5 + 2 = 12 characters, and "Two" with its blank line takes 5
    // more, which makes 17.
    EXPECT_EQ(book.chapters, (ChapterMarks{{"One", 0}, {"Two", 12}, {"Three", 17}}));
    EXPECT_EQ(book.notes, std::vector<std::string>{"Note: left out 3 code blocks of notes.md."});
}

TEST_F(BookImportTest, AMarkdownFileImportsWithItsChaptersAndNote) {
    // The upper-case extension must still choose the Markdown reader, and the note repeats the
    // name as it was written.
    const FileImportResult notes =
        import(file("notes.MD", "# Intro\n\nHello.\n\n```\ncode\n```\n\n# End\n\nBye."));
    EXPECT_EQ(notes.method, ImportMethod::kMarkdown);
    EXPECT_EQ(notes.text, "Intro\n\nHello.\n\nEnd\n\nBye.");
    EXPECT_EQ(marks_with_text(notes),
              (MarkList{{"Intro", "Intro\n\nHello"}, {"End", "End\n\nBye."}}));
    // The note of the Markdown reader arrives as a warning of the import, and one block is worded
    // in the singular.
    EXPECT_EQ(notes.warnings, std::vector<std::string>{"Note: left out 1 code block of notes.MD."});
    EXPECT_EQ(notes.report.to_json(), Json::parse(R"({"code_blocks": 1})"));
}

TEST_F(BookImportTest, DamagedEncryptedAndEmptyFilesFailWithAClearMessage) {
    // A complete book to which an entry is added that declares a chapter file encrypted. The book
    // itself is readable, so the refusal has to come from that declaration.
    auto drm = testing::epub_entries(kTwoChapters);
    drm.emplace_back(
        "META-INF/encryption.xml",
        R"(<encryption xmlns="urn:oasis:names:tc:opendocument:xmlns:container" xmlns:enc="http://www.w3.org/2001/04/xmlenc#">)"
        R"(<enc:EncryptedData><enc:EncryptionMethod Algorithm="http://www.w3.org/2001/04/xmlenc#aes128-cbc"/>)"
        R"(<enc:CipherData><enc:CipherReference URI="OEBPS/c1.xhtml"/></enc:CipherData></enc:EncryptedData></encryption>)");
    // Here the rights file alone is enough for a refusal, without any list of encrypted parts.
    auto adobe = testing::epub_entries(kTwoChapters);
    adobe.emplace_back("META-INF/rights.xml", "<rights/>");
    const testing::ZipEntries empty_book =
        testing::epub_entries({{"", {}, "", {}}}, testing::EpubContents::kNone);

    // Serves as the source of cut.epub. A ZIP archive keeps its directory at the end, so half of
    // the file has none and cannot be opened.
    const fs::path good = zip("good.epub", testing::epub_entries(kTwoChapters));
    const std::string good_bytes = testing::read_text(good);
    // A byte of the compressed document part (the archive's first entry) changed.
    std::string flipped = testing::read_text(
        zip("good.docx", testing::docx_entries({{"", testing::docx_run("Some words.")}}, "")));
    // A ZIP entry starts with a header of 30 bytes and its name, here 17 characters, so position
    // 30 + 17 + 20 = 67 falls into the data behind them. The archive still opens, and the damage
    // shows when the part is read. XOR with a value other than zero always changes the byte.
    flipped[30 + std::string("word/document.xml").size() + 20] ^= 0x55;

    const std::string encrypted_office("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 EncryptionInfo", 24);
    // A message that ends in an opening bracket stops where the detailed reason begins, so the
    // test does not depend on the wording of that reason.
    const struct {
        fs::path path;
        std::string message;
    } cases[] = {
        {file("cut.epub", good_bytes.substr(0, good_bytes.size() / 2)),
         "Cannot read the EPUB file cut.epub: it is damaged or not an EPUB file ("},
        {file("flipped.docx", flipped),
         "Cannot read the Word file flipped.docx: its part word/document.xml is damaged ("},
        {file("text.epub", "just some text"),
         "Cannot read the EPUB file text.epub: it is damaged or not an EPUB file ("},
        {zip("drm.epub", drm),
         "Cannot read the EPUB file drm.epub: it is protected by DRM (its content is encrypted), "
         "and DRM-protected books cannot be imported"},
        {zip("adobe.epub", adobe), "Cannot read the EPUB file adobe.epub: it is protected by DRM"},
        {zip("empty.epub", empty_book), "EPUB contains no extractable text"},
        {file("empty.fb2", testing::make_fb2({})), "FB2 contains no extractable text"},
        {file("cut.fb2", testing::make_fb2(kTwoChapters).substr(0, 200)),
         "Cannot read the FB2 file cut.fb2: it is damaged or not an FB2 file (not well-formed "
         "XML: "},
        {file("empty.html", "<html><body><img src=\"a.png\"/></body></html>"),
         "HTML contains no extractable text"},
        {file("locked.docx", encrypted_office),
         "Cannot read the Word file locked.docx: it is encrypted and needs a password"},
        {file("text.docx", "not a zip"),
         "Cannot read the Word file text.docx: it is damaged or not a Word (.docx) file ("},
        {zip("nodoc.docx", {{"word/other.xml", "<x/>"}}),
         "Cannot read the Word file nodoc.docx: it is damaged or not a Word (.docx) file (it has "
         "no word/document.xml)"},
        {zip("badxml.docx", {{"word/document.xml", "<w:document><w:body><w:p>"}}),
         "Cannot read the Word file badxml.docx: it is damaged or not a Word (.docx) file "
         "(word/document.xml: "},
        {zip("blank.docx", testing::docx_entries({{"", ""}, {"", testing::docx_run("  ")}}, "")),
         "DOCX contains no extractable text"},
        {file("code.md", "```\nonly code\n```\n"), "Markdown contains no extractable text"},
    };
    for (const auto& c : cases) {
        const std::string message = failure_of<RuntimeError>([&] { import(c.path); });
        // Compares just the start of the message, as long as the expected one. The file name is
        // printed on a failure to tell the cases apart.
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.path.filename();
    }

    // Fonts obfuscated the way the EPUB standard allows are no DRM.
    auto fonts = testing::epub_entries(kTwoChapters);
    // The entry has the same shape as the one for the protected book; the algorithm and the file
    // it names differ. A check for the mere presence of encryption.xml would refuse this book too.
    fonts.emplace_back(
        "META-INF/encryption.xml",
        R"(<encryption xmlns="urn:oasis:names:tc:opendocument:xmlns:container" xmlns:enc="http://www.w3.org/2001/04/xmlenc#">)"
        R"(<enc:EncryptedData><enc:EncryptionMethod Algorithm="http://www.idpf.org/2008/embedding"/>)"
        R"(<enc:CipherData><enc:CipherReference URI="OEBPS/font.otf"/></enc:CipherData></enc:EncryptedData></encryption>)");
    // Three marks, two chapters and one section, show that the book was read in full.
    EXPECT_EQ(import(zip("fonts.epub", fonts)).chapters.size(), 3U);
}

}  // namespace
}  // namespace quillsong
