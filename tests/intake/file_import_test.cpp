/*
 * Checks the import service from outside: each test writes a small input into a temporary folder,
 * passes it to extract() or import_file(), and compares the text, the status lines, the warnings
 * and the report counts with exact values. Text, PDF and refused files are handled locally, which
 * several tests confirm by a request count of zero. Images and media go to a fake Gemini server,
 * whose recorded requests and stored files are examined afterwards. Error cases go through
 * failure_of, which turns the thrown message into a string to compare. Status lines gather in the
 * fixture, so a test that makes several calls has to clear them in between.
 */
#include "intake_test_support.h"
#include "pdf_fixtures.h"

#include "quillsong/application/services/file_import_service.h"
#include "quillsong/common/sha256.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/providers/base64.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using fakes::FakeReply;
using Kind = fakes::FakeReply::Kind;
using testing::failure_of;
using testing::write_text;

// Compared as a whole with the second part of the recognition request, so any change to the
// wording in the service has to be made here too.
const std::string kOcrPrompt =
    "Extract ALL text visible in this image. Return only the extracted text, nothing else. "
    "Preserve the original language (Khmer, English, etc.).";
// Compared in the same exact way with the prompt that follows the uploaded file's reference in the
// transcription request.
const std::string kTranscribePrompt =
    "Transcribe ALL spoken words in this audio/video. Return only the transcription text, nothing "
    "else. Preserve the original language (Khmer, English, etc.). If multiple speakers exist, do "
    "not label them.";

// Shortens only the pause; the number of looks keeps its default, and a test that needs a low
// limit sets max_polls itself.
FileImportOptions quick_polling() {
    FileImportOptions options;
    options.poll_interval_sec = 0.01;  // the studio waits 5 s between two looks
    return options;
}

// GoogleTest builds a new fixture object for every TEST_F, so each test starts with no collected
// statuses and a folder of its own.
class FileImportTest : public testing::FakeGeminiTest {
  protected:
    // Several loops below write one name again for every case, so they depend on write_text
    // replacing the earlier content rather than adding to it.
    fs::path file(const std::string& name, const std::string& bytes) {
        const fs::path path = folder_.path() / name;
        write_text(path, bytes);
        return path;
    }

    // Grows with every call that is given collect(); an exact comparison after a second call needs
    // a clear() first.
    std::vector<std::string> statuses_;
    // The callback holds a pointer to the fixture, so it must not be kept beyond the running test.
    StatusCallback collect() {
        return [this](const std::string& status) { statuses_.push_back(status); };
    }

    // A member rather than a local of file(), so that the folder is still there when the service
    // opens the returned path.
    testing::TempFolder folder_;
};

// ---- Extensions ----

TEST(FileImportKindTest, ChoosesTheWayAndMimeTypeByTheLowerCaseExtension) {
    // The names mix upper and lower case on purpose: "book.Pdf" and "a.MP4" must be treated like
    // ".pdf" and ".mp4". A null mime marks a row that checks only the way of import.
    const struct {
        const char* name;
        ImportMethod method;
        const char* mime;
    } cases[] = {
        {"NOTES.TXT", ImportMethod::kText, nullptr},
        {"book.Pdf", ImportMethod::kPdf, nullptr},
        {"novel.EPUB", ImportMethod::kBook, nullptr},
        {"novel.fb2", ImportMethod::kBook, nullptr},
        {"page.html", ImportMethod::kBook, nullptr},
        {"page.htm", ImportMethod::kBook, nullptr},
        {"page.xhtml", ImportMethod::kBook, nullptr},
        {"notes.md", ImportMethod::kMarkdown, nullptr},
        {"notes.markdown", ImportMethod::kMarkdown, nullptr},
        {"report.Docx", ImportMethod::kDocx, nullptr},
        {"a.png", ImportMethod::kImageOcr, "image/png"},
        {"a.JPG", ImportMethod::kImageOcr, "image/jpeg"},
        {"a.jpeg", ImportMethod::kImageOcr, "image/jpeg"},
        {"a.bmp", ImportMethod::kImageOcr, "image/bmp"},
        {"a.webp", ImportMethod::kImageOcr, "image/webp"},
        {"a.m4a", ImportMethod::kMediaTranscription, "audio/mp4"},
        {"a.mp3", ImportMethod::kMediaTranscription, "audio/mpeg"},
        {"a.wav", ImportMethod::kMediaTranscription, "audio/wav"},
        {"a.ogg", ImportMethod::kMediaTranscription, "audio/ogg"},
        {"a.flac", ImportMethod::kMediaTranscription, "audio/flac"},
        {"a.MP4", ImportMethod::kMediaTranscription, "video/mp4"},
        {"a.webm", ImportMethod::kMediaTranscription, "video/webm"},
        {"a.mov", ImportMethod::kMediaTranscription, "video/quicktime"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileImportService::method_for(c.name), c.method) << c.name;
        // Without this check the rows for text, books and documents would hand a null C string to
        // the comparison.
        if (c.mime != nullptr) {
            EXPECT_EQ(FileImportService::mime_type_for(c.name), c.mime) << c.name;
        }
    }
}

TEST_F(FileImportTest, OtherExtensionsAreRefusedBeforeAnythingIsRead) {
    const FileImportService service;
    // The path does not exist, so an attempt to open it would end in another error than the one
    // about the extension. The message shows the extension in lower case: ".ODT" is reported as
    // ".odt".
    EXPECT_EQ(failure_of<InvalidArgumentError>([&] { service.extract("/nowhere/report.ODT"); }),
              "Unsupported file type: .odt");
    // A name without a dot has an empty extension, so the message ends right after the colon and
    // space.
    EXPECT_EQ(failure_of<InvalidArgumentError>([&] { service.extract("/nowhere/README"); }),
              "Unsupported file type: ");
    EXPECT_EQ(server().request_count(), 0u);
}

// ---- Plain text ----

TEST_F(FileImportTest, ReadsTextFilesWithUnixLineBreaksTrimmed) {
    const FileImportService service;
    // Both "\r\n" and a lone "\r" become "\n", which gives "\n\n  First line\nsecond\nthird
    // \n\n\n"; trimming the two ends then removes the blank lines and the spaces beside "First"
    // and "third".
    const fs::path notes = file("NOTES.TXT", "\r\n\n  First line\r\nsecond\rthird  \n\n\n");
    EXPECT_EQ(service.extract(notes, {}, collect()), "First line\nsecond\nthird");
    // A byte-order mark is text, not whitespace: it stays.
    EXPECT_EQ(service.extract(file("bom.txt", "\xEF\xBB\xBFសួស្តី\n")), "\xEF\xBB\xBFសួស្តី");
    // A file read locally reports no status; only the slower work done through Gemini does.
    EXPECT_TRUE(statuses_.empty());
    EXPECT_EQ(server().request_count(), 0u);
}

TEST_F(FileImportTest, TextThatIsNotUtf8NamesTheFileAndTheByte) {
    const FileImportService service;
    // The reported offset counts bytes from 0 and points to the start of the bad sequence, not to
    // the byte where decoding stopped. In the last case the bytes 0 to 2 form one complete
    // character, and the next one begins at 3 but lacks its third byte, so 3 is reported.
    const struct {
        std::string bytes;
        const char* detail;
    } cases[] = {
        {"abc\xff", "(byte 0xff at offset 3)"},
        {"ok \xC3\x28", "(byte 0xc3 at offset 3)"},           // a lead byte without continuation
        {"\xED\xA0\x80", "(byte 0xed at offset 0)"},          // an encoded surrogate
        {"x\xC0\xAF", "(byte 0xc0 at offset 1)"},             // an overlong form
        {"\xE1\x9E\x9F\xE1\x9E", "(byte 0xe1 at offset 3)"},  // cut in the middle
    };
    for (const auto& c : cases) {
        const fs::path path = file("latin1.txt", c.bytes);
        // The message carries only the file's name, while the one for a missing file below carries
        // the whole path.
        EXPECT_EQ(failure_of<RuntimeError>([&] { service.extract(path); }),
                  std::string("Cannot read latin1.txt as text: it is not valid UTF-8 ") + c.detail);
    }
    EXPECT_EQ(failure_of<RuntimeError>([&] { service.extract(folder_.path() / "gone.txt"); }),
              "Cannot read file: " + (folder_.path() / "gone.txt").string());
}

// ---- PDF ----

TEST_F(FileImportTest, PdfPagesWithTextAreJoinedByOneEmptyLine) {
    // The middle page only draws and has no text. It must add nothing to the result, not even a
    // separator, or four line breaks would stand between the two texts.
    const fs::path pdf = file(
        "book.pdf",
        testing::make_pdf({testing::pdf_text_content("Page one"), testing::pdf_drawing_content(),
                           testing::pdf_text_content("Page three")}));
    const FileImportService service;
    EXPECT_EQ(service.extract(pdf, {"th"}, collect()), "Page one\n\nPage three");
    EXPECT_TRUE(statuses_.empty());
    EXPECT_EQ(server().request_count(), 0u);  // no adaptation of PDF text
}

// A printed book: a contents page (with a title that wraps), a running title at the top and "n / N"
// at the bottom of every page, words hyphenated at line ends (one across a page break), a ligature,
// and an outline of two levels with an entry that points nowhere.
TEST_F(FileImportTest, PdfBooksComeWithoutPageFurnitureAndWithTheirOutline) {
    // Puts the running title above the body and "n / 4" below it. Heights are measured from the
    // bottom of the page, so 760 is near the top and 40 near the foot. The body is taken by value
    // because it is changed here.
    const auto page = [](int number, std::vector<std::pair<double, std::string>> body) {
        body.insert(body.begin(), {760, "A Field Guide"});
        body.emplace_back(40, std::to_string(number) + " / 4");
        return testing::pdf_lines_content(body);
    };
    // An outline entry gives the title, the page counted from 0, the height to jump to and the
    // level: {"Chapter One", 1, 715, 1} points to the second page, just above the heading at 700.
    // Page -1 is the entry without a target. The byte \256 is the ligature that must come out as
    // the "fi" of "fish". Page 3 ends in "con-" and page 4 goes on with "tinued", so the join has
    // to look past the page number and the running title between them.
    const std::string pdf = testing::make_pdf(
        {page(1, {{700, "Contents"},
                  {680, "Chapter One . . . . . . . . . . 2"},
                  {665, "A section whose long title"},
                  {650, "wraps onto a second line . . . . 3"},
                  {635, "Chapter Two . . . . . . . . . . 4"}}),
         page(2, {{700, "Chapter One"},
                  {680, "The adminis-"},
                  {665, "tration of fields is an art."},
                  {650, "Birds fly in well-known ways."}}),
         page(3, {{700, "Section 1.1"}, {680, "The \256sh swim in the long rivers, con-"}}),
         page(4, {{700, "tinued here. UTF-"},
                  {685, "8 stays as written. ALL DIS-"},
                  {672, "CLAIMED."},
                  {660, "Chapter Two"},
                  {645, "Last words."}})},
        {{"Chapter One", 1, 715, 1},
         {"Section 1.1", 2, 715, 2},
         {"Nowhere", -1, 0, 2},
         {"Chapter Two", 3, 665, 1}});
    const FileImportResult result = FileImportService().import_file(file("guide.pdf", pdf));

    // The contents page leaves no trace, not even an empty line. A page break normally gives an
    // empty line, as after page 2, but not where a word runs on from page 3 to page 4. "UTF-"
    // keeps its hyphen and line break because a digit follows, while "DIS-" and "CLAIMED" are
    // joined in capitals too.
    const std::string text =
        "Chapter One\nThe administration of fields is an art.\nBirds fly in well-known ways.\n\n"
        "Section 1.1\nThe fish swim in the long rivers, continued here. UTF-\n8 stays as "
        "written. ALL DISCLAIMED.\nChapter Two\nLast words.";
    EXPECT_EQ(result.text, text);
    // Marks count code points while find() counts bytes, so the position is converted. find()
    // gives the first match, which is the heading itself because the contents page has been
    // removed from the text.
    const auto at = [&text](const std::string& line) {
        return utf8::code_point_index(text, text.find(line));
    };
    // Each mark holds the title, its place in the final text and its outline level. "Nowhere" gets
    // no mark and appears only as the one unplaced chapter in the report.
    EXPECT_EQ(result.chapters, (ChapterMarks{{"Chapter One", 0, 1},
                                             {"Section 1.1", at("Section 1.1"), 2},
                                             {"Chapter Two", at("Chapter Two"), 1}}));
    // The three hyphen joins are "administration", "continued" and "DISCLAIMED"; the hyphen in
    // "well-known" stands inside a line and is not counted. The contents count of 3 fits the three
    // entries, with the wrapped title counted once.
    EXPECT_EQ(result.report.to_json(), Json::parse(R"({"running_headers": 4, "page_numbers": 4,
        "table_of_contents": 3, "unplaced_chapters": 1, "hyphen_joins": 3, "ligatures": 1})"));
}

// Footnotes at the foot of a page, under their marks ("river" with a small "1" above the line,
// "town" with a "2" after a space, as MuPDF gives it, and "ways" with a "3" in the line's size
// and a colour of its own, as some generators print a link to the note), one carried on to the
// next page; what stays: small print in the middle of a page, an exponent after a single letter,
// a link to a chapter ("Chapter 3"), and a page set mostly in small print.
TEST_F(FileImportTest, PdfFootnotesAndTheirMarksAreLeftOutAndSmallPrintElseStays) {
    using testing::PdfRun;
    const auto body = [](double height, std::string text) {
        return testing::PdfRunLine{height, {PdfRun{std::move(text)}}};
    };
    // The note's number is set smaller than its text and raised, as printed footnotes have it. An
    // empty mark gives a plain line in small print, used both for lines that carry a note on and
    // for small print that must stay.
    const auto note = [](double height, std::string mark, std::string text) {
        std::vector<PdfRun> runs;
        if (!mark.empty()) {
            runs.push_back(PdfRun{std::move(mark), 6, 3});
        }
        runs.push_back(PdfRun{std::move(text), 9});
        return testing::PdfRunLine{height, std::move(runs)};
    };
    // Size, position and surroundings decide together here. The "2" after "x" looks just like the
    // mark after "town", yet it is an exponent. The two "3"s are set alike in size and colour, but
    // the one after "Chapter " is a link to a chapter. Note 3 has its number in the same run as
    // its text, and note 2 ends at the foot of the second page.
    const std::string pdf = testing::make_pdf(
        {testing::pdf_runs_content(
             {body(720, "Chapter One"),
              {700, {PdfRun{"The river"}, PdfRun{"1", 7, 4}, PdfRun{" runs past the old mill."}}},
              {685, {PdfRun{"It reaches the town "}, PdfRun{"2", 7, 4}, PdfRun{", then the sea."}}},
              {670, {PdfRun{"Its area is x"}, PdfRun{"2", 7, 4}, PdfRun{" square miles."}}},
              {655,
               {PdfRun{"See Chapter "}, PdfRun{"3", 12, 0, "F1", true},
                PdfRun{" for the many ways"}, PdfRun{"3", 12, 0, "F1", true},
                PdfRun{" to cross it."}}},
              note(640, "", "A word in small print, set in the middle of the page, stays."),
              body(620, "The mill is older than the town."),
              body(605, "Boats pass it every day."),
              note(90, "1", "Rivers run downhill."),
              note(79, "2", "The town has a bridge that crosses"),
              note(68, "", "the river twice, and a second one"),
              note(57, "", "3Boats, bridges and fords.")}),
         testing::pdf_runs_content(
             {body(720, "Chapter Two"), body(705, "The sea is wide and deep."),
              body(690, "Ships sail on it from the east and the west."),
              body(675, "Most of the book is set in the size of these lines."),
              note(79, "", "further down.")}),
         testing::pdf_runs_content({body(720, "Appendix"), note(690, "3", "Small print A."),
                                    note(679, "", "Small print B, the most of this page."),
                                    note(668, "", "Small print C, all of it kept.")})});
    const FileImportResult result = FileImportService().import_file(file("river.pdf", pdf));

    // The space before the town's mark goes with it, so the text reads "town, then" and not "town
    // , then". On the last page even the raised "3" is kept, because the lines there are not taken
    // for notes.
    EXPECT_EQ(
        result.text,
        "Chapter One\nThe river runs past the old mill.\nIt reaches the town, then the sea.\n"
        "Its area is x2 square miles.\nSee Chapter 3 for the many ways to cross it.\n"
        "A word in small print, set in the middle of the page, stays.\n"
        "The mill is older than the town.\nBoats pass it every day.\n\n"
        "Chapter Two\nThe sea is wide and deep.\nShips sail on it from the east and the west.\n"
        "Most of the book is set in the size of these lines.\n\n"
        "Appendix\n3Small print A.\nSmall print B, the most of this page.\n"
        "Small print C, all of it kept.");
    // The marks are those after "river", "town" and "ways". The carried-on line "further down."
    // belongs to note 2, so it is left out without being counted as a fourth note.
    EXPECT_EQ(result.report.to_json(), Json::parse(R"({"footnotes": 3, "note_markers": 3})"));
}

// Code blocks (lines set wholly in Courier, one run of them over a page break) are left out;
// a Courier word inside a line, a command beside its description in a table's row, a line of
// a paragraph that is one long path, and the term of a list of definitions above its indented
// description stay (a command above a paragraph's indented first line does not); so does a
// document set in Courier as a whole.
TEST_F(FileImportTest, PdfCodeBlocksAreLeftOutAndMonospacedWordsInTheTextStay) {
    using testing::PdfRun;
    // Set in the default font at the left margin of 72 unless x says otherwise; the tests use x to
    // build table columns and indents.
    const auto prose = [](double height, std::string text, double x = 72) {
        return testing::PdfRunLine{height, {PdfRun{std::move(text)}}, x};
    };
    // The same line in the font F2, the Courier of these pages. The only difference between code
    // and prose is the font, so position and neighbours have to settle the unclear cases.
    const auto code = [](double height, std::string text, double x = 72) {
        return testing::PdfRunLine{height, {PdfRun{std::move(text), 12, 0, "F2"}}, x};
    };
    // The table row has its command at 616 and 602 in the left column and its description at 609
    // beside them, at x 300. The option at 530 has its description 14 points lower and indented to
    // 110, which makes it the term of a list. The command at the foot of page 1 and the one at the
    // top of page 2 form one block.
    const std::string pdf = testing::make_pdf(
        {testing::pdf_runs_content({prose(720, "Build it like this:"),
                                    code(690, "$ tar -xzf pkg.tar.gz", 90),
                                    code(676, "$ cd pkg-1.0", 90),
                                    {640,
                                     {PdfRun{"The word "}, PdfRun{"make", 12, 0, "F2"},
                                      PdfRun{" inside a line stays a word."}}},
                                    code(616, "git remote rename"),
                                    code(602, "origin upstream"),
                                    prose(609, "renames the remote", 300),
                                    prose(588, "The examples are in"),
                                    code(574, "/usr/share/doc/pkg/examples/"),
                                    prose(560, "of the package."),
                                    code(530, "--help"),
                                    prose(516, "Shows the options.", 110),
                                    prose(480, "Then check it:"),
                                    code(450, "$ make check", 90),
                                    prose(420, "and in-"),
                                    code(90, "$ make install", 90)}),
         testing::pdf_runs_content(
             {code(720, "$ make clean", 90), prose(690, "stall it for all users.")})});
    const FileImportResult result = FileImportService().import_file(file("build.pdf", pdf));

    // The halves "in-" and "stall" stay apart although the code between them is gone, so the
    // hyphen and the empty line of the page break remain.
    EXPECT_EQ(
        result.text,
        "Build it like this:\nThe word make inside a line stays a word.\ngit remote rename\n"
        "origin upstream\nrenames the remote\nThe examples are "
        "in\n/usr/share/doc/pkg/examples/\nof the "
        "package.\n--help\nShows the options.\nThen check it:\nand in-\n\nstall it for all users.");
    // The three blocks are the two unpacking commands, "$ make check", and the pair over the page
    // break, which counts once.
    EXPECT_EQ(result.report.to_json(), Json::parse(R"({"code_blocks": 3})"));

    // In a book whose paragraphs start their first lines further in, a command above such a
    // line is no term of a list: it is code.
    // (Each paragraph written in one piece, so that MuPDF takes its lines together.)
    std::string indented = "BT /F1 12 Tf 90 720 Td";
    // Td moves relative to the start of the current line. From (90, 720) the second line starts at
    // (72, 706) and the next paragraph at (90, 680), so each paragraph takes 40 points and its
    // first line stands 18 further in. The last line is at 546, above the command placed at 500.
    for (int paragraph = 0; paragraph < 5; ++paragraph) {
        indented +=
            " (A paragraph starts here,) Tj -18 -14 Td (and goes on at the margin.) Tj 18 -26 Td";
    }
    // ET closes the text object first, because text objects cannot be nested in a PDF. The command
    // at 72 above a line at 90 has the shape of the "--help" entry above; only the indents of the
    // five paragraphs tell the two apart.
    indented += " ET\n" + testing::pdf_runs_content(
                              {code(500, "$ make check"), prose(476, "Then it is done.", 90)});
    const FileImportResult indented_result =
        FileImportService().import_file(file("indented.pdf", testing::make_pdf({indented})));
    // Checking the end is enough: "Then it is done." directly after the last paragraph shows that
    // the command is gone.
    EXPECT_TRUE(utf8::ends_with(indented_result.text, "margin.\nThen it is done."));
    EXPECT_EQ(indented_result.report.to_json(), Json::parse(R"({"code_blocks": 1})"));

    // A text printed in Courier as a whole (a plain text file made a PDF) keeps all of it.
    const std::string typed = testing::make_pdf({testing::pdf_runs_content(
        {code(720, "Notes for the trip"), code(706, "Pack the tent and the stove."),
         code(692, "$ make check", 90), code(662, "Leave early.")})});
    // Here Courier is the font of the whole text, so it marks nothing as code, and even the
    // indented "$" line stays.
    const FileImportResult typed_result = FileImportService().import_file(file("typed.pdf", typed));
    EXPECT_EQ(typed_result.text,
              "Notes for the trip\nPack the tent and the stove.\n$ make check\nLeave early.");
    EXPECT_TRUE(typed_result.report.empty());
}

TEST_F(FileImportTest, APdfWithoutTextLayerHasNoExtractableText) {
    const FileImportService service;
    // Both pages can be read and simply hold no text, so the error differs from the one for a
    // damaged file.
    const fs::path scanned =
        file("scan.pdf",
             testing::make_pdf({testing::pdf_drawing_content(), testing::pdf_drawing_content()}));
    EXPECT_EQ(failure_of<RuntimeError>([&] { service.extract(scanned); }),
              "PDF contains no extractable text");
}

TEST_F(FileImportTest, DamagedAndEncryptedPdfFilesGiveAClearError) {
    const FileImportService service;
    const std::string good = testing::make_pdf({testing::pdf_text_content("Readable")});
    const struct {
        const char* name;
        std::string bytes;
    } broken[] = {
        {"empty.pdf", ""},
        {"garbage.pdf", std::string("\x89PNG\r\n\x1a\n not a pdf at all", 26)},
        {"header-only.pdf", "%PDF-1.7\n%%EOF\n"},
        {"no-pages.pdf", "%PDF-1.7\n1 0 obj << /Type /Catalog >> garbage\n"},  // repaired, empty
    };
    for (const auto& c : broken) {
        const std::string message =
            failure_of<RuntimeError>([&] { service.extract(file(c.name, c.bytes)); });
        // rfind() with position 0 only tests whether the message begins with this text; what
        // follows "it is damaged" is left open.
        EXPECT_EQ(
            message.rfind(std::string("Cannot read the PDF file ") + c.name + ": it is damaged", 0),
            0u)
            << message;
    }

    // A file cut short loses its cross-reference table: MuPDF repairs what it can, and whatever
    // it finds, the import ends with text or a clear error, never a crash.
    const fs::path cut = file("cut.pdf", good.substr(0, good.size() * 2 / 3));
    // If extract() returns, the inner check demands the full text and failure_of gives "<no
    // error>"; if it throws, the message must name the file.
    const std::string cut_outcome =
        failure_of<RuntimeError>([&] { EXPECT_EQ(service.extract(cut), "Readable"); });
    EXPECT_TRUE(cut_outcome == "<no error>" || cut_outcome.find("cut.pdf") != std::string::npos)
        << cut_outcome;

    // Without its cross-reference table the file is rebuilt from its objects, and read.
    EXPECT_EQ(service.extract(file("no-xref.pdf", good.substr(0, good.find("xref")))), "Readable");

    // The service is never given the password, so the locked copy must fail with an error of its
    // own and not with the one about damage.
    const fs::path plain = file("plain.pdf", good);
    const fs::path locked = folder_.path() / "locked.pdf";
    testing::write_encrypted_pdf(plain, locked, "secret");
    EXPECT_EQ(failure_of<RuntimeError>([&] { service.extract(locked); }),
              "Cannot read the PDF file locked.pdf: it is encrypted and needs a password");
}

TEST_F(FileImportTest, ATruncatedPdfGivesThePagesItCouldReadAndSaysSo) {
    const FileImportService service;
    const std::string good = testing::make_pdf({testing::pdf_text_content("Page one"),
                                                testing::pdf_text_content("Page two"),
                                                testing::pdf_text_content("Page three")});
    // Objects 4 and 5 are page 1 and its content, 6 and 7 page 2, 8 and 9 page 3.
    const struct {
        // The cuts are found by searching for the object numbers, so they stay right if the
        // generated pages change in length. The 30 bytes added in the second case go past the
        // object's header and leave page 2 begun but unfinished.
        const char* name;
        std::size_t cut;
        const char* text;
        int pages_read;
    } cases[] = {
        {"cut before page 2", good.find("6 0 obj"), "Page one", 1},
        {"cut inside page 2's object", good.find("6 0 obj") + 30, "Page one", 1},
        {"cut before page 3", good.find("8 0 obj"), "Page one\n\nPage two", 2},
        {"cut before the cross-reference table", good.find("xref"),
         "Page one\n\nPage two\n\nPage three", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path cut = file("cut.pdf", good.substr(0, c.cut));
        // The total stays 3 even when a single page is left. The last case reads 3 of 3 pages and
        // still warns, because the missing table is damage in itself.
        const std::string warning = "Warning: the PDF file cut.pdf is damaged; read " +
                                    std::to_string(c.pages_read) + " of 3 pages.";
        // import_file() returns the warning in its result and leaves the status callback alone;
        // extract() returns only text, so it has to report the warning through the callback.
        const FileImportResult result = service.import_file(cut, {}, collect());
        EXPECT_EQ(result.method, ImportMethod::kPdf);
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(result.warnings, std::vector<std::string>{warning});
        EXPECT_TRUE(statuses_.empty());
        // The text-only entry point hands the warning to the status line.
        EXPECT_EQ(service.extract(cut, {}, collect()), c.text);
        EXPECT_EQ(statuses_, std::vector<std::string>{warning});
        // Without this the next case would find the old warning still in the list, and both
        // comparisons of statuses_ would fail.
        statuses_.clear();
    }
    // With no page left the damage is the error; an intact file has nothing to warn about.
    EXPECT_EQ(failure_of<RuntimeError>([&] {
                  service.import_file(file("cut.pdf", good.substr(0, good.find("4 0 obj"))));
              }),
              "Cannot read the PDF file cut.pdf: it is damaged and no text could be recovered");
    const FileImportResult intact = service.import_file(file("book.pdf", good));
    EXPECT_EQ(intact.text, "Page one\n\nPage two\n\nPage three");
    EXPECT_TRUE(intact.warnings.empty());
}

// ---- Images ----

// A page tree that claims two billion pages is read for the pages it holds, and said to be
// damaged, instead of looking for every page it claims.
TEST_F(FileImportTest, APdfClaimingBillionsOfPagesGivesThePagesItHas) {
    std::string pdf = testing::make_pdf(
        {testing::pdf_text_content("Page one"), testing::pdf_text_content("Page two")});
    // Replaces the 8 characters of "/Count 2" by 17, so everything behind them moves by 9 bytes
    // and no longer stands where the cross-reference table says. The claimed number still fits a
    // signed 32-bit integer.
    pdf.replace(pdf.find("/Count 2"), 8, "/Count 2000000000");
    const FileImportResult result = FileImportService().import_file(file("claims.pdf", pdf));
    EXPECT_EQ(result.text, "Page one\n\nPage two");
    // The warning repeats the claimed count, though only the two real pages were read.
    EXPECT_EQ(result.warnings, std::vector<std::string>{"Warning: the PDF file claims.pdf is "
                                                        "damaged; read 2 of 2000000000 pages."});
}

TEST_F(FileImportTest, ImagesGoInlineForTextRecognition) {
    // The length is given because the literal holds zero bytes; without it the string would end
    // after the 8 bytes of the signature instead of after 33.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR fake image bytes", 33);
    const fs::path image = file("scan.png", png);
    const FileImportService service;
    EXPECT_EQ(service.extract(image, {"km", "th", "en"}, collect()),
              "Text recognised in the image by the fake Gemini server.");
    EXPECT_EQ(statuses_, std::vector<std::string>{"Running OCR on scan.png..."});

    const auto requests = server().generate_requests();
    ASSERT_EQ(requests.size(), 1u);  // all languages selected: no adaptation
    EXPECT_EQ(requests[0].path, "/v1beta/models/gemini-3.8-flash:generateContent");
    const Json body = requests[0].json();
    ASSERT_EQ(body.at("contents").size(), 1u);
    const Json& content = body["contents"][0];
    EXPECT_EQ(content.at("role"), "user");
    ASSERT_EQ(content.at("parts").size(), 2u);
    // The order of the parts is fixed: first the image, then the instruction about it.
    EXPECT_EQ(content["parts"][0].at("inlineData").at("mimeType"), "image/png");
    EXPECT_EQ(content["parts"][0]["inlineData"].at("data"), base64_encode(png));
    EXPECT_EQ(content["parts"][1].at("text"), kOcrPrompt);
}

TEST_F(FileImportTest, RecognisedTextIsAdaptedToTheSelectedLanguage) {
    const fs::path image = file("board.JPG", "jpeg bytes");
    const FileImportService service;
    EXPECT_EQ(service.extract(image, {"th"}, collect()), "นี่คือข้อความภาษาไทยที่ปรับปรุงแล้ว");
    EXPECT_EQ(statuses_,
              (std::vector<std::string>{"Running OCR on board.JPG...", "Adapting to Thai..."}));
    const auto requests = server().generate_requests();
    // One request recognises the text and a second one adapts it. The check of the second prompt
    // proves that the answer to the first was passed on.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].json()["contents"][0]["parts"][0]["inlineData"]["mimeType"],
              "image/jpeg");
    EXPECT_NE(prompt_of(requests[1])
                  .find("Transcript:\nText recognised in the image by the fake Gemini server."),
              std::string::npos);
}

TEST_F(FileImportTest, ImageAnswersWithoutTextFailWithTheVisionMessages) {
    const fs::path image = file("x.webp", "webp");
    const FileImportService service;
    const struct {
        FakeReply reply;
        const char* message;
    } cases[] = {
        {FakeReply::of(Kind::kEmptyBody), "Gemini Vision returned empty response"},
        {FakeReply::of(Kind::kNoCandidates), "Gemini Vision returned no candidates"},
        {FakeReply::of(Kind::kNoContent), "Gemini Vision produced empty OCR result"},
    };
    // Each queued reply has to be used up by the one recognition request of its case, otherwise
    // the next case would get the wrong answer.
    for (const auto& c : cases) {
        server().push(c.reply);
        EXPECT_EQ(failure_of<RuntimeError>([&] { service.extract(image); }), c.message);
    }
}

// ---- Audio and video ----

TEST_F(FileImportTest, MediaIsUploadedPolledTranscribedAndDeleted) {
    // The pattern repeats every 251 bytes. As 251 is a prime, it does not line up with blocks of a
    // power of two, so a block sent twice or in the wrong order changes the hash. Zero bytes occur
    // too, which would expose text handling of the data.
    std::string audio(300000, '\0');
    for (std::size_t i = 0; i < audio.size(); ++i) {
        audio[i] = static_cast<char>(i * 7 % 251);
    }
    const fs::path talk = file("talk.mp3", audio);
    server().set_processing(2, false);  // two looks see PROCESSING
    const FileImportService service(quick_polling());
    EXPECT_EQ(service.extract(talk, {}, collect()),
              "This is the transcription made by the fake Gemini server.");
    EXPECT_EQ(statuses_, std::vector<std::string>{"Transcribing talk.mp3..."});

    const auto files = server().files();
    ASSERT_EQ(files.size(), 1u);
    // The server chooses the file's id, so the only entry is taken from the map and its id is used
    // for the expected paths.
    const fakes::FakeFile& stored = files.begin()->second;
    EXPECT_EQ(stored.mime_type, "audio/mpeg");
    EXPECT_EQ(stored.size_bytes, static_cast<long long>(audio.size()));
    EXPECT_EQ(stored.sha256, sha256_hex(audio));
    // Two looks that see PROCESSING and a third that finds the file ready.
    EXPECT_EQ(stored.polls, 3);
    EXPECT_TRUE(stored.deleted);

    std::vector<std::string> calls;
    for (const auto& request : server().requests()) {
        calls.push_back(request.method + " " + request.path);
    }
    const std::string resource = "/v1beta/files/" + stored.id;
    // The whole order matters: the prompt refers to the file by its address, so generation must
    // wait for the last look, and the file may only be deleted after the answer.
    EXPECT_EQ(calls,
              (std::vector<std::string>{"POST /upload/v1beta/files", "POST /upload/v1beta/files",
                                        "GET " + resource, "GET " + resource, "GET " + resource,
                                        "POST /v1beta/models/gemini-3.8-flash:generateContent",
                                        "DELETE " + resource}));
    const Json body = server().generate_requests().at(0).json();
    const Json& parts = body["contents"][0]["parts"];
    EXPECT_EQ(body["contents"][0]["role"], "user");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].at("fileData").at("mimeType"), "audio/mpeg");
    // The file is named by the address of its resource on the server; its bytes are not sent
    // again.
    EXPECT_EQ(parts[0]["fileData"].at("fileUri"), server().base_url() + resource);
    EXPECT_EQ(parts[1].at("text"), kTranscribePrompt);
}

TEST_F(FileImportTest, TranscribedTextIsAdaptedWithAStatus) {
    const fs::path clip = file("clip.webm", "webm bytes");
    const FileImportService service(quick_polling());
    // Adaptation works on the transcription just as on recognised text, with a second status line
    // once the first request is done.
    EXPECT_EQ(service.extract(clip, {"km"}, collect()), "នេះជាអត្ថបទដែលបានកែសម្រួលជាភាសាខ្មែរ។");
    EXPECT_EQ(statuses_,
              (std::vector<std::string>{"Transcribing clip.webm...", "Adapting to Khmer..."}));
    EXPECT_EQ(server().files().begin()->second.mime_type, "video/webm");
}

TEST_F(FileImportTest, ARejectedUploadFailsAndIsStillRemoved) {
    // No look sees PROCESSING; the first one already finds the state FAILED.
    server().set_processing(0, true);
    const FileImportService service(quick_polling());
    EXPECT_EQ(failure_of<RuntimeError>([&] { service.extract(file("bad.wav", "RIFF....")); }),
              "Gemini rejected the uploaded file (state=FAILED). The file may be corrupt or in an "
              "unsupported format.");
    // The import stops before any prompt is sent, but the upload is still deleted, so a failure
    // leaves nothing behind on the server.
    EXPECT_TRUE(server().generate_requests().empty());
    EXPECT_TRUE(server().files().begin()->second.deleted);
}

TEST_F(FileImportTest, PollingEndsAfterTheLastLookWithATimeOut) {
    server().set_processing(1000, false);  // never ACTIVE
    FileImportOptions options = quick_polling();
    // Far below the 1000 unfinished looks, so it is the limit that ends the loop, after exactly
    // four requests.
    options.max_polls = 4;
    const FileImportService service(options);
    EXPECT_EQ(failure_of<RuntimeError>([&] { service.extract(file("long.m4a", "m4a")); }),
              "Gemini file processing timed out after 10 minutes. The file may be too long. Try a "
              "shorter clip.");
    const fakes::FakeFile stored = server().files().begin()->second;
    EXPECT_EQ(stored.polls, 4);
    EXPECT_TRUE(stored.deleted);
    EXPECT_TRUE(server().generate_requests().empty());
}

TEST_F(FileImportTest, TranscriptionAnswersWithoutTextFailWithTheMediaMessages) {
    const fs::path clip = file("a.ogg", "ogg");
    const FileImportService service(quick_polling());
    const struct {
        FakeReply reply;
        const char* message;
    } cases[] = {
        {FakeReply::of(Kind::kEmptyBody), "Gemini returned empty transcription response"},
        {FakeReply::of(Kind::kNoCandidates), "Gemini returned no transcription candidates"},
        {FakeReply::of(Kind::kNoParts), "Gemini produced empty transcription"},
    };
    // The same clip is uploaded anew for each case; the upload and the looks succeed, and only the
    // generated answer is at fault.
    for (const auto& c : cases) {
        server().push(c.reply);
        EXPECT_EQ(failure_of<RuntimeError>([&] { service.extract(clip); }), c.message);
    }
}

TEST_F(FileImportTest, MediaAboveTheUploadLimitFailsBeforeAnyUpload) {
    const fs::path big = folder_.path() / "film.mp4";
    { std::ofstream create(big); }
    // 3 GiB are 3072 MiB, the number expected in the message. The stream above is closed by its
    // own block before the size is changed.
    fs::resize_file(big, 3ULL * 1024 * 1024 * 1024);  // sparse: takes no disk space
    const FileImportService service(quick_polling());
    EXPECT_EQ(failure_of<RuntimeError>([&] { service.extract(big); }),
              "File is too large to upload (3072 MB). Gemini's upload limit is 2 GB. Please use a "
              "shorter or compressed file.");
    EXPECT_EQ(server().request_count(), 0u);

    // One byte above the limit is refused too; the size is shown in whole mebibytes.
    fs::resize_file(big, kUploadLimitBytes + 1);
    // The division rounds down, so a single byte above 2048 MiB is still shown as 2048.
    EXPECT_EQ(failure_of<RuntimeError>([&] { service.extract(big); }),
              "File is too large to upload (2048 MB). Gemini's upload limit is 2 GB. Please use a "
              "shorter or compressed file.");
    EXPECT_EQ(server().request_count(), 0u);
}

TEST_F(FileImportTest, WithoutAnApiKeyRecognitionFailsWithTheKeyMessage) {
    config::set_runtime_api_key("");
    const FileImportService service(quick_polling());
    // The key is checked before the image is sent, which the request count of zero confirms.
    EXPECT_EQ(failure_of<RuntimeError>([&] { service.extract(file("a.png", "png")); }),
              config::kMissingApiKeyMessage);
    EXPECT_EQ(server().request_count(), 0u);
}

}  // namespace
}  // namespace quillsong
