// Quoted speech found in English and Khmer: every form of quotation mark and dialogue dash the
// finder knows, apostrophes and lone marks that are not quotes, and the two story fixtures
// (data/dialogue) whose spans must point at the exact bytes of each spoken line.

#include "quillsong/application/services/dialogue_finder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quillsong/common/utf8.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using application::DialogueSpan;
using application::find_dialogue;

std::vector<std::string> spoken(const std::string& text) {
    std::vector<std::string> out;
    for (const DialogueSpan& span : find_dialogue(text)) {
        // Every span names its own bytes: the words, and the marks around them.
        EXPECT_EQ(text.substr(span.begin, span.end - span.begin), span.text);
        EXPECT_LE(span.quote_begin, span.begin);
        EXPECT_GE(span.quote_end, span.end);
        // ...and its offsets in code points, the unit a cast file stores.
        EXPECT_EQ(span.point_begin, utf8::code_point_index(text, span.begin)) << span.text;
        EXPECT_EQ(span.point_end, utf8::code_point_index(text, span.end)) << span.text;
        out.push_back(span.text);
    }
    return out;
}

struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
};

TEST(DialogueFinder, FindsEachQuotationFormAndNothingElse) {
    const std::vector<Case> cases = {
        {"straight", "He said, \"Come in.\" Then he left.", {"Come in."}},
        {"curly double", "“Wait,” she said. “Not yet.”", {"Wait,", "Not yet."}},
        {"curly single", "‘Go home,’ he said.", {"Go home,"}},
        {"apostrophes are not quotes", "I don’t know if it’s Tom’s.", {}},
        {"single quote with an apostrophe inside", "‘Don’t go,’ she said.", {"Don’t go,"}},
        {"low-high", "Er rief: „Komm her!“", {"Komm her!"}},
        {"guillemets with spaces", "He asked: « Are you sure? »", {"Are you sure?"}},
        {"em dash line",
         "— Where are you going?\n— Home — she said.",
         {"Where are you going?", "Home"}},
        {"hyphen line", "- Quiet, please.", {"Quiet, please."}},
        {"dash inside a sentence is not dialogue", "It was late — too late.", {}},
        {"unclosed quote stops at the paragraph", "“Never closed.\n\nNext paragraph.”", {}},
        {"nested quote stays in its outer span",
         "“He said ‘no’ twice,” she said.",
         {"He said ‘no’ twice,"}},
        {"empty quote", "“ ” and \"\"", {}},
        {"straight quotes inside a word", "a 5\" pipe and 6\" bolt", {}},
        {"khmer guillemets", "គាត់សួរថា៖ « អ្នកទៅណា? »", {"អ្នកទៅណា?"}},
        {"khmer guillemets without spaces", "គាត់ឆ្លើយ៖«ខ្ញុំទៅផ្សារ។»", {"ខ្ញុំទៅផ្សារ។"}},
        {"khmer curly quotes", "នាងនិយាយថា “សូមអរគុណ”។", {"សូមអរគុណ"}},
        {"khmer dialogue dash", "— តើអ្នកឈ្មោះអ្វី?", {"តើអ្នកឈ្មោះអ្វី?"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(spoken(c.text), c.lines) << c.name;
    }
}

TEST(DialogueFinder, StoryFixturesGiveEveryLineAtItsOffsets) {
    struct Story {
        const char* file;
        std::vector<std::string> lines;
    };
    const std::vector<Story> stories = {
        {"lantern_english.txt",
         {"You’ll not get across tonight,", "The bridge is under water.", "Then we wait,",
          "We have waited worse nights than this.", "I told you we should have left at noon,",
          "Nobody could have known,"}},
        {"river_khmer.txt", {"លោកតា ថ្ងៃនេះទឹកឡើងខ្ពស់ទេ?", "ទឹកឡើងបន្តិច ប៉ុន្តែយើងអាចឆ្លងបាន។"}},
    };
    for (const Story& story : stories) {
        const std::string text =
            testing::read_text(fs::path(QUILLSONG_TEST_DATA_DIR) / "dialogue" / story.file);
        EXPECT_EQ(spoken(text), story.lines) << story.file;
        const auto spans = find_dialogue(text);
        ASSERT_FALSE(spans.empty());
        // The first span's marks are the text's own: “ or «, with the words right inside.
        const std::string open = text.substr(spans[0].quote_begin, 2);
        EXPECT_TRUE(open == "\xE2\x80" || open == "\xC2\xAB") << story.file;
    }
}

}  // namespace
}  // namespace quillsong
