// The chapter list beside the editor: a text with chapters (its headings, or an import's) lists
// them with check boxes; a run narrates the ticked chapters alone, and its manifest and trace keep
// exactly those chapters.
#include "quillsong/interfaces/desktop/panels/chapter_list_panel.h"

#include "quillsong/common/json.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/storage/run_manifest_file.h"
#include "quillsong/interfaces/desktop/windows/main_window.h"
#include "quillsong/tools/fake_gemini_server.h"

#include "desktop_test_support.h"
#include "support/test_env.h"

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTextEdit>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillsong::desktop {
namespace {

using testing::MessageBoxRecorder;
using testing::ScopedEnv;
using testing::ScopedHome;
using testing::wait_until;

// Each chapter's body has one word that occurs nowhere else in the book: river, hills and sea. The
// run test searches the narrated text for these words to tell which chapters went in, so an edit
// here must keep them unique.
const QString kBook = QStringLiteral(
    "# One\n\nThe first chapter tells of the river.\n\n"
    "# Two\n\nThe second chapter tells of the hills.\n\n"
    "# Three\n\nThe third chapter tells of the sea.");

std::vector<std::string> titles(const ChapterMarks& marks) {
    std::vector<std::string> out;
    for (const ChapterMark& mark : marks) {
        out.push_back(mark.title);
    }
    return out;
}

// One choice of ticks and the result it must give. The offsets count from the start of the chosen
// text, not of the full text.
struct SelectionCase {
    std::vector<bool> chosen;
    std::string text;
    std::vector<std::string> titles;
    std::vector<std::size_t> offsets;
};

TEST(SelectChapters, TakesTheTickedChaptersStretchesInOrder) {
    const QString text = QStringLiteral("A\n\nalpha.\n\nB\n\nbeta.\n\nC\n\ngamma.");
    // Each offset is where the title starts: "A", a blank line, "alpha." and another blank line
    // take 1 + 2 + 6 + 2 = 11 characters, and B's stretch takes 1 + 2 + 5 + 2 = 10 more, so C
    // starts at 21.
    const ChapterMarks marks = {{"A", 0}, {"B", 11}, {"C", 21}};
    // With B left out, its 10 characters go and C moves from 21 to 11. A chosen stretch that ends
    // the result loses the blank line that separated it from the next chapter, as "B" alone shows.
    const std::vector<SelectionCase> cases = {
        {{true, true, true}, text.toStdString(), {"A", "B", "C"}, {0, 11, 21}},
        {{false, true, false}, "B\n\nbeta.", {"B"}, {0}},
        {{true, false, true}, "A\n\nalpha.\n\nC\n\ngamma.", {"A", "C"}, {0, 11}},
        {{false, false, true}, "C\n\ngamma.", {"C"}, {0}},
    };
    for (const SelectionCase& c : cases) {
        const auto [chosen_text, chosen_marks] = select_chapters(text, marks, c.chosen);
        EXPECT_EQ(chosen_text.toStdString(), c.text);
        EXPECT_EQ(titles(chosen_marks), c.titles);
        std::vector<std::size_t> offsets;
        for (const ChapterMark& mark : chosen_marks) {
            offsets.push_back(mark.offset);
        }
        EXPECT_EQ(offsets, c.offsets);
    }
}

// The members are built before SetUp runs, so the home and the server's address are in place when
// the settings sync their paths. The server must stay declared above base_url, which is
// initialised from it.
class ChapterListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config::settings().sync_data_paths();
        config::set_runtime_api_key("test-key");
    }
    // The key is set for the whole process, so it is emptied again before the next test.
    void TearDown() override { config::set_runtime_api_key(""); }

    ScopedHome home;
    fakes::FakeGeminiServer server;
    ScopedEnv base_url{"GEMINI_API_BASE_URL", server.base_url()};
    MessageBoxRecorder boxes;
};

TEST_F(ChapterListTest, HeadingsAreListedAndARunNarratesOnlyTheTickedChapters) {
    Quillsong w;
    w.show();
    w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
    EXPECT_TRUE(w.chapter_list->isHidden());  // no text, no chapters
    w.text_area->setPlainText(kBook);
    // The panel is polled for, since it need not appear within the setPlainText call itself.
    ASSERT_TRUE(wait_until([&] { return !w.chapter_list->isHidden(); }));
    ASSERT_EQ(w.chapter_list->list->count(), 3);
    EXPECT_EQ(w.chapter_list->list->item(1)->text(), QStringLiteral("Two"));
    EXPECT_EQ(w.chapter_list->title->text(), QStringLiteral("Chapters: 3 of 3 to narrate"));

    // "None", then one and three ticked.
    w.chapter_list->btn_none->click();
    EXPECT_EQ(w.chapter_list->chosen_count(), 0);
    // With no chapter ticked, Run must stop at a message box and start no worker, which the empty
    // tts_pair shows.
    w.btn_run->click();
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].title, QStringLiteral("No chapter chosen"));
    EXPECT_FALSE(w.tts_pair);
    w.chapter_list->list->item(0)->setCheckState(Qt::Checked);
    w.chapter_list->list->item(2)->setCheckState(Qt::Checked);
    EXPECT_EQ(w.chapter_list->title->text(), QStringLiteral("Chapters: 2 of 3 to narrate"));

    w.btn_run->click();
    ASSERT_TRUE(wait_until([&] { return !w.tts_pair; }, 60000));
    // The count is still one, from the refusal above; a second box would come from this run, and
    // its text is then printed.
    ASSERT_EQ(boxes.boxes().size(), 1u) << boxes.boxes().back().text.toStdString();
    ASSERT_TRUE(w.last_final_path);
    const auto manifest = read_run_manifest(w.last_final_path->parent_path());
    ASSERT_TRUE(manifest);
    std::vector<std::string> kept;
    for (const Json& chapter : manifest->chapters) {
        kept.push_back(chapter["title"].get<std::string>());
    }
    EXPECT_EQ(kept, (std::vector<std::string>{"One", "Three"}));
    // The manifest names the source file relative to the run folder. Its text is checked as well
    // as the titles, since correct titles alone would not prove that chapter two's words were left
    // out.
    const std::string narrated =
        testing::read_text(w.last_final_path->parent_path() / manifest->source_file);
    EXPECT_NE(narrated.find("river"), std::string::npos);
    EXPECT_EQ(narrated.find("hills"), std::string::npos);
    EXPECT_NE(narrated.find("sea"), std::string::npos);
    // The trace keeps the same two chapters, which the exports read.
    ASSERT_TRUE(w.last_trace_path);
    const Json trace = Json::parse(testing::read_text(*w.last_trace_path));
    ASSERT_TRUE(trace.contains("chapters")) << trace.dump().substr(0, 400);
    ASSERT_EQ(trace["chapters"].size(), 2u);
    // The kept chapters close up: "Three" is now at index 1, though it was at index 2 in the list.
    EXPECT_EQ(trace["chapters"][1]["title"], "Three");
    // The ticks stay as they were while the text is the same.
    EXPECT_EQ(w.chapter_list->chosen(), (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace quillsong::desktop
