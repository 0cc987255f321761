// The import and url commands of quillsong-cli, run in process with their own streams.

#include "support/cli_run.h"
#include "book_fixtures.h"
#include "fake_ytdlp.h"
#include "intake_test_support.h"
#include "pdf_fixtures.h"

#include "quillsong/cli/cli_commands.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace quillsong {
namespace {

namespace fs = std::filesystem;

// Runs the import and url commands inside the test process and checks the exit code, the standard
// output and the error output separately. Results go to the standard output, while the method,
// progress, warnings and errors go to the error output, so a caller can pipe the text on its own.
// The tests write their input into a temporary folder; the url test also puts a fake downloader
// script in place through an environment variable.
class CliIntakeTest : public testing::FakeGeminiTest {
  protected:
    testing::TempFolder folder_;
};

TEST_F(CliIntakeTest, ImportPrintsTheTextAndTheMethod) {
    const fs::path notes = folder_.path() / "notes.txt";
    // The text has blank lines and spaces around it and one Windows line end. The import trims the
    // ends and unifies the breaks, and the command adds a single line break at the end.
    testing::write_text(notes, "\n  Line one\r\nLine two\n\n");
    const testing::CliRun plain = testing::run_cli_in_process({"import", notes.string()});
    EXPECT_EQ(plain.code, 0);
    EXPECT_EQ(plain.out, "Line one\nLine two\n");
    EXPECT_EQ(plain.err, "method: text\n");

    const fs::path image = folder_.path() / "board.png";
    // These bytes are no real picture, so the test follows the way through the OCR commands and
    // not the recognition itself.
    testing::write_text(image, "png bytes");
    // The language list has spaces and an empty entry after the comma; "th" has to be taken from
    // it all the same.
    const testing::CliRun ocr =
        testing::run_cli_in_process({"import", image.string(), "--languages", " th, ", "--json"});
    EXPECT_EQ(ocr.code, 0);
    // With --json the method is a field of the document, so the line "method: ..." is missing from
    // the error output.
    EXPECT_EQ(ocr.err, "Running OCR on board.png...\nAdapting to Thai...\n");
    const Json doc = Json::parse(ocr.out);
    EXPECT_EQ(doc.at("method"), "image_ocr");
    EXPECT_EQ(doc.at("text"), "นี่คือข้อความภาษาไทยที่ปรับปรุงแล้ว");
    EXPECT_EQ(doc.at("path"), image.string());
}

TEST_F(CliIntakeTest, ImportOfADamagedPdfWarnsAboutTheLostPages) {
    const std::string good = testing::make_pdf({testing::pdf_text_content("Page one"),
                                                testing::pdf_text_content("Page two"),
                                                testing::pdf_text_content("Page three")});
    const fs::path cut = folder_.path() / "cut.pdf";
    // Cutting in front of an object also removes the end of the file, where a PDF keeps its table
    // of objects, so the first page has to be recovered without that table.
    testing::write_text(cut, good.substr(0, good.find("6 0 obj")));  // pages 2 and 3 are gone
    const std::string warning = "Warning: the PDF file cut.pdf is damaged; read 1 of 3 pages.\n";
    const testing::CliRun plain = testing::run_cli_in_process({"import", cut.string()});
    EXPECT_EQ(plain.code, 0);
    EXPECT_EQ(plain.out, "Page one\n");
    EXPECT_EQ(plain.err, warning + "method: pdf\n");
    // A script that reads just the JSON would miss the error output, so the warning is given in
    // both places.
    const testing::CliRun json = testing::run_cli_in_process({"import", cut.string(), "--json"});
    EXPECT_EQ(json.code, 0);
    EXPECT_EQ(json.err, warning);
    const Json doc = Json::parse(json.out);
    EXPECT_EQ(doc.at("text"), "Page one");
    EXPECT_EQ(doc.at("warnings"), Json::array({"Warning: the PDF file cut.pdf is damaged; read 1 "
                                               "of 3 pages."}));
}

TEST_F(CliIntakeTest, ImportTellsWhatItLeftOutAndChanged) {
    std::vector<std::string> pages;
    // A word is split by a hyphen across the first two pages. The octal escape ends after three
    // digits, so the "n" that follows is a letter of its own; the byte stands for the ligature
    // "fi" and must come out as two letters.
    for (const char* body : {"One con-", "tinued and \256nished", "Three"}) {
        // The line at height 760 is the same on all three pages, which marks it as a running
        // header; the body stands below it at 700.
        pages.push_back(testing::pdf_lines_content({{760, "Running Title"}, {700, body}}));
    }
    const fs::path pdf = folder_.path() / "book.pdf";
    testing::write_text(pdf, testing::make_pdf(pages));
    const std::string summary =
        "Left out: 3 running headers. Changed: 1 hyphenated word joined, 1 ligature written out.\n";
    const testing::CliRun plain = testing::run_cli_in_process({"import", pdf.string()});
    // The join removes the hyphen and the page break between "con-" and "tinued", while page three
    // still starts a new paragraph.
    EXPECT_EQ(plain.out, "One continued and finished\n\nThree\n");
    EXPECT_EQ(plain.err, summary + "method: pdf\n");
    const testing::CliRun json = testing::run_cli_in_process({"import", pdf.string(), "--json"});
    EXPECT_EQ(json.err, summary);
    // The same counts as in the summary line, under fixed names that a script can read.
    EXPECT_EQ(Json::parse(json.out).at("report"),
              Json::parse(R"({"running_headers": 3, "hyphen_joins": 1, "ligatures": 1})"));
}

TEST_F(CliIntakeTest, ImportPrintsABooksChaptersAsTheListNarrateReads) {
    const fs::path book = folder_.path() / "two.epub";
    testing::write_zip(book, testing::epub_entries({{"Chapter One", {"Night."}, "", {}},
                                                    {"Chapter Two", {"Day."}, "", {}}}));
    const testing::CliRun list =
        testing::run_cli_in_process({"import", "--chapters", book.string()});
    EXPECT_EQ(list.code, 0);
    // A line holds the offset, a tab and the title. "Chapter One" and "Night." with a blank line
    // after each take 11 + 2 + 6 + 2 = 21 characters, so the second chapter starts at 21.
    EXPECT_EQ(list.out, "0\tChapter One\n21\tChapter Two\n");
    EXPECT_EQ(list.err, "method: book\n");
    const testing::CliRun json = testing::run_cli_in_process({"import", book.string(), "--json"});
    const Json doc = Json::parse(json.out);
    EXPECT_EQ(doc.at("text"), "Chapter One\n\nNight.\n\nChapter Two\n\nDay.");
    EXPECT_EQ(doc.at("chapters"), Json::parse(R"([{"title": "Chapter One", "offset": 0},
                                                  {"title": "Chapter Two", "offset": 21}])"));
}

TEST_F(CliIntakeTest, ImportReportsErrorsAndUsage) {
    // The file is never created: the extension alone decides, so the message speaks of the type
    // and not of a missing file.
    const testing::CliRun unsupported =
        testing::run_cli_in_process({"import", (folder_.path() / "a.odt").string()});
    EXPECT_EQ(unsupported.code, 1);
    EXPECT_EQ(unsupported.err, "InvalidArgumentError: Unsupported file type: .odt\n");
    // Exit code 2 stands for a wrong command line (no path, two paths, an unknown option), as
    // opposed to 1 for an import that failed.
    EXPECT_EQ(testing::run_cli_in_process({"import"}).code, 2);
    EXPECT_EQ(testing::run_cli_in_process({"import", "a.txt", "b.txt"}).code, 2);
    EXPECT_EQ(testing::run_cli_in_process({"import", "--bogus", "a.txt"}).code, 2);
    const testing::CliRun help = testing::run_cli_in_process({"import", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("usage: quillsong-cli import PATH"), std::string::npos);
}

TEST_F(CliIntakeTest, UrlPrintsTheTranscriptOrTheReason) {
    const fs::path log = folder_.path() / "calls.log";
    testing::FakeYtDlpScript behaviour;
    behaviour.on_info = testing::print_json(
        R"({"id": "dQw4w9WgXcQ", "subtitles": {"km": [{"url": "u"}]}, "automatic_captions": {}})");
    // The dollar names are filled in by the shell when the fake script runs, not by this test. The
    // file holds one timed cue, of which just the words may reach the output.
    behaviour.on_subtitles =
        "printf 'WEBVTT\\n\\n00:00.000 --> 00:01.000\\nសួស្តី\\n' > \"$folder/v.$lang.vtt\"";
    // Has to live until the end of the test, because the runs below find the fake program through
    // this variable.
    testing::ScopedEnv ytdlp("QUILLSONG_YTDLP",
                             testing::write_fake_ytdlp(folder_.path(), log, behaviour).string());
    // The languages are given after an equals sign here and as a separate argument in the next
    // run, so both spellings are covered.
    const testing::CliRun transcript =
        testing::run_cli_in_process({"url", "https://youtu.be/dQw4w9WgXcQ", "--languages=km,en"});
    EXPECT_EQ(transcript.code, 0);
    EXPECT_EQ(transcript.out, "សួស្តី\n");
    EXPECT_EQ(transcript.err, "method: transcript\n");

    // The fake video has Khmer subtitles and nothing else, and --no-fallback rules out another way
    // to get the text, so asking for Thai must end in the reason.
    const testing::CliRun none = testing::run_cli_in_process(
        {"url", "https://youtu.be/dQw4w9WgXcQ", "--languages", "th", "--no-fallback"});
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.err,
              "RuntimeError: Transcript unavailable. NoTranscriptFound: No transcripts were found "
              "for any of the requested language codes: th\n");

    // An address that looks like an option is refused as an option, or as an address after "--".
    EXPECT_EQ(testing::run_cli_in_process({"url", "--exec=touch x"}).code, 2);
    // After "--" the same words count as an address, so the command line is valid and the refusal
    // comes from the check of the URL, with exit code 1 instead of 2.
    const testing::CliRun dashed = testing::run_cli_in_process({"url", "--", "--exec=touch x"});
    EXPECT_EQ(dashed.code, 1);
    EXPECT_EQ(dashed.err,
              "InvalidArgumentError: Unsupported URL. Currently YouTube and Facebook video URLs "
              "are supported.\n");
}

}  // namespace
}  // namespace quillsong
