// Chapter lists: the file that narrate --chapters reads, their JSON form and tidying; and the
// import report that travels with an imported text.

#include <gtest/gtest.h>

#include <string>

#include "quillsong/common/errors.h"
#include "quillsong/domain/value_objects/chapter_list.h"
#include "quillsong/domain/value_objects/import_report.h"

namespace quillsong {
namespace {

// "Chapter One" starts at 0, "Chapter Two" at 26 (after "Chapter One\nA ខ្មែរ line.\n"); 42 in all.
const std::string kText = "Chapter One\nA \u1781\u17D2\u1798\u17C2\u179A line.\nChapter Two\nEnd.";

TEST(ChapterList, ReadsOffsetAndTitleLinesAgainstTheText) {
    const struct {
        const char* list;
        ChapterMarks marks;
    } cases[] = {
        {"0\tChapter One\n26\tChapter Two\n", {{"Chapter One", 0}, {"Chapter Two", 26}}},
        {"# made by hand\r\n\r\nChapter One\r\n  Chapter Two  \r\n",
         {{"Chapter One", 0}, {"Chapter Two", 26}}},
        {"3\t  \nChapter Two", {{"", 3}, {"Chapter Two", 26}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_chapter_list(c.list, kText), c.marks) << c.list;
    }
}

TEST(ChapterList, RefusesWhatDoesNotFitTheText) {
    const struct {
        const char* list;
        const char* message;
    } cases[] = {
        {"x1\tOne", "Chapter list line 1: \"x1\" is not an offset (a whole number of characters)"},
        {"0\tOne\n50\tPast",
         "Chapter list line 2: offset 50 is past the end of the text (42 "
         "characters)"},
        {"Chapter Three",
         "Chapter list line 1: the text has no line \"Chapter Three\" after the "
         "chapter before"},
        {"Chapter Two\nChapter One",
         "Chapter list line 2: the text has no line \"Chapter One\" after the chapter before"},
        {"26\tTwo\n0\tOne", "Chapter list line 2: chapters must start in ascending order"},
    };
    for (const auto& c : cases) {
        try {
            parse_chapter_list(c.list, kText);
            ADD_FAILURE() << "no error for " << c.list;
        } catch (const InvalidArgumentError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

TEST(ChapterList, JsonRoundTripAndTidying) {
    const ChapterMarks marks{{"One", 0}, {"One.1", 10, 2}, {"Two", 24}};
    EXPECT_EQ(chapter_marks_from_json(chapter_marks_to_json(marks)), marks);
    // A mark of the first level is written as before, a deeper one with its level.
    EXPECT_EQ(chapter_marks_to_json(marks), Json::parse(R"([{"title": "One", "offset": 0},
        {"title": "One.1", "offset": 10, "level": 2}, {"title": "Two", "offset": 24}])"));
    EXPECT_THROW(
        chapter_marks_from_json(Json::parse(R"([{"title": "One", "offset": 0, "level": 0}])")),
        InvalidArgumentError);
    EXPECT_THROW(chapter_marks_from_json(Json::parse(R"([{"title": "One", "offset": -1}])")),
                 InvalidArgumentError);
    EXPECT_THROW(chapter_marks_from_json(Json::parse(R"({"title": "One"})")), InvalidArgumentError);
    // Sorted, one mark per place, none at or past the end, titles made one line or numbered.
    EXPECT_EQ(
        tidy_chapter_marks(
            {{"Two", 24}, {" A\n  title ", 0}, {"Same place", 24}, {"", 30}, {"End", 40}}, 40),
        (ChapterMarks{{"A title", 0}, {"Two", 24}, {"Chapter 3", 30}}));
}

}  // namespace
}  // namespace quillsong

namespace quillsong {
namespace {

TEST(ImportReport, CountsByKindInJsonAndInASummary) {
    ImportReport report;
    EXPECT_TRUE(report.empty());
    EXPECT_EQ(report.to_json(), Json::object());
    EXPECT_EQ(report.summary(), "");
    report.add(ImportChange::kLigatures, 221);
    report.add(ImportChange::kRunningHeaders, 261);
    report.add(ImportChange::kPageNumbers);
    report.add(ImportChange::kHyphenJoins);
    // Kinds in their fixed order, whatever order they were counted in.
    EXPECT_EQ(report.to_json().dump(),
              R"({"running_headers":261,"page_numbers":1,"hyphen_joins":1,"ligatures":221})");
    EXPECT_EQ(report.summary(),
              "Left out: 261 running headers, 1 page number. Changed: 1 hyphenated word joined, "
              "221 ligatures written out.");
    EXPECT_EQ(ImportReport::from_json(report.to_json()), report);
    // A kind this program does not know is passed over; a count that is no whole number is not.
    EXPECT_EQ(
        ImportReport::from_json(Json::parse(R"({"page_numbers": 1, "margin_notes": 3})")).to_json(),
        Json::parse(R"({"page_numbers": 1})"));
    EXPECT_THROW(ImportReport::from_json(Json::parse(R"({"page_numbers": -1})")),
                 InvalidArgumentError);
    EXPECT_THROW(ImportReport::from_json(Json::array()), InvalidArgumentError);
}

}  // namespace
}  // namespace quillsong
