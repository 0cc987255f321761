// The sidebar's pages. "Search": the search page over the source library, the
// finished runs and the run folders, opening a hit in the editor. "Runs": every run of the data
// folder with its state and progress, resume of an interrupted run, export and delete. Runs are
// real runs from the window against the fake Gemini server; the stores are real SQLite files.
#include "quillsong/interfaces/desktop/windows/main_window.h"

#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/repositories/source_done_repository.h"
#include "quillsong/infrastructure/repositories/source_record_repository.h"
#include "quillsong/infrastructure/repositories/source_search.h"
#include "quillsong/interfaces/desktop/dialogs/export_dialog.h"
#include "quillsong/interfaces/desktop/pages/runs_page.h"
#include "quillsong/interfaces/desktop/support/ui_hooks.h"
#include "quillsong/interfaces/desktop/pages/search_page.h"
#include "quillsong/interfaces/desktop/panels/result_card.h"
#include "quillsong/interfaces/desktop/support/preset_choices.h"
#include "quillsong/tools/fake_gemini_server.h"
#include "quillsong/user_data/data_dirs.h"

#include "desktop_test_support.h"
#include "support/test_env.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QToolButton>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillsong::desktop {
namespace {

namespace fs = std::filesystem;

using fakes::FakeGeminiServer;
using fakes::FakeReply;
using testing::MessageBoxRecorder;
using testing::ScopedEnv;
using testing::ScopedHome;
using testing::wait_until;

// Searches and waits for this query's answer (the summary names it).
bool search_for(SearchPage& page, const QString& query) {
    // The answer arrives later, so the summary is polled for the query in curly quotes. Searching
    // for a different word than last time matters: the old summary names the old query and can't
    // end the wait early, while a repeated query would match at once.
    page.query_input->setText(query);
    page.search_now();
    return wait_until([&] {
        return page.summary->text().contains(QStringLiteral("\u201c") + query +
                                             QStringLiteral("\u201d"));
    });
}

// Members are built before SetUp and destroyed after TearDown, so the temporary home and the fake
// server are in place for the whole test. Each window is a local of its test body and is gone
// before TearDown restores the settings.
class PagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Runs after `home` has been constructed, so the data paths are synced while the test's
        // own home is in force.
        config::settings().sync_data_paths();
        config::set_runtime_api_key("test-key");
        saved_policy = config::settings().adaptive_policy;
        // The tests depend on this policy: under it the three-paragraph text in make_runs becomes
        // 3 chunks, which the "1/3 chunks" checks expect. Changing these numbers can change that
        // count.
        config::settings().adaptive_policy =
            config::AdaptiveChunkPolicy{100, 30, 140, 0.6, true, true};
        saved_concurrency = config::settings().synth_concurrency;
        // One request at a time ties the queued replies to the chunks in order: the first gets
        // speech, the second hangs and the third isn't asked for. Parallel requests would make the
        // "1 of 3" result depend on timing.
        config::settings().synth_concurrency = 1;
    }
    // The settings object outlives the test, so whatever SetUp changed is put back here for the
    // tests that follow in the same process.
    void TearDown() override {
        config::settings().synth_concurrency = saved_concurrency;
        config::settings().adaptive_policy = saved_policy;
        config::set_runtime_api_key("");
    }
    // Returns as soon as Run is clicked while the run goes on in the background; callers wait for
    // `tts_pair` to become empty. The editor page is shown first, because a test may be on another
    // page.
    static void start_run(Quillsong& w, const QString& text) {
        w.show_page(0);
        w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
        select_choice(w.lang_combo, "en_neutral");
        select_choice(w.pron_combo, "(default)");
        w.text_area->setPlainText(text);
        w.btn_run->click();
    }
    // A finished run and a cancelled one (its second chunk hangs until Stop).
    void make_runs(Quillsong& w) {
        // Nothing is queued on the server for this run, so it is served by the server's default
        // replies.
        start_run(w, QStringLiteral("The lighthouse keeper counts the ships at night. He writes "
                                    "each name in a blue book."));
        ASSERT_TRUE(wait_until([&] { return !w.tts_pair; }, 60000));
        ASSERT_EQ(w.status_label->text(), QStringLiteral("Done."));
        // The server's request list still holds those of the finished run, so the second run is
        // counted from here. If it holds 1 now, the wait below ends at 3.
        const std::size_t before = server.generate_requests().size();
        server.push(FakeReply::speech());
        server.push(FakeReply::hang(30.0));
        start_run(w, QStringLiteral("Part one tells of the river. The river runs to the sea at "
                                    "dawn.\n\nPart two tells of the boats. The boats wait by the "
                                    "river bank.\n\nPart three tells of the town by the water."));
        // With one request at a time, the second request shows that the first chunk has been
        // answered. Stopping earlier could leave a run with 0 chunks made instead of 1.
        ASSERT_TRUE(
            wait_until([&] { return server.generate_requests().size() >= before + 2; }, 30000));
        w.btn_stop->click();
        ASSERT_TRUE(wait_until([&] { return !w.tts_pair; }, 20000));
        ASSERT_EQ(w.status_label->text(), QStringLiteral("Cancelled."));
    }

    // Declared first so that it is set up before the other members and taken down after them.
    ScopedHome home;
    FakeGeminiServer server;
    // Reads the server's address in its initializer, so it must stay below `server`; members are
    // initialized in declaration order.
    ScopedEnv base_url{"GEMINI_API_BASE_URL", server.base_url()};
    // Answers Yes to questions, which the deletion at the end of the runs test relies on.
    MessageBoxRecorder boxes{QMessageBox::Yes};
    config::AdaptiveChunkPolicy saved_policy;
    int saved_concurrency = 1;
};

TEST_F(PagesTest, SidebarSwitchesPagesAndTheTooltipsNameThem) {
    Quillsong w;
    // The button called `btn_nav_remote` is the one that leads to the runs page.
    EXPECT_EQ(w.btn_nav_remote->toolTip(), QStringLiteral("Runs"));
    EXPECT_TRUE(w.btn_nav_editor->isChecked());
    w.btn_nav_search->click();
    EXPECT_EQ(w.stack->currentWidget(), w.search_page);
    w.btn_nav_remote->click();
    EXPECT_EQ(w.stack->currentWidget(), w.runs_page);
    EXPECT_EQ(w.runs_page->summary->text(),
              QStringLiteral("No runs yet. A run from the editor or from quillsong-cli narrate "
                             "appears here."));
    w.btn_nav_editor->click();
    EXPECT_EQ(w.stack->currentIndex(), 0);
}

TEST_F(PagesTest, SearchFindsSourcesFinishedRunsAndRunFoldersAndOpensAHit) {
    // Added to an empty store before the window opens, so it becomes record 1, the number the
    // status text is checked for further down.
    SourceRecordRepository().add_record("A map of the harbour and the lighthouse on the hill.",
                                        "text", "manual");
    Quillsong w;
    make_runs(w);

    w.btn_nav_search->click();
    SearchPage& page = *w.search_page;
    ASSERT_TRUE(search_for(page, QStringLiteral("lighthouse")));
    // The source, the finished run's done record and its run folder; not the cancelled run.
    std::vector<std::string> kinds;
    for (const SearchHit& hit : page.hits()) {
        kinds.push_back(hit.kind);
    }
    // Sorted because the order of the hits is not under test; comparing the whole list still
    // proves there is exactly one of each kind.
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"done", "run", "source"}));
    EXPECT_EQ(page.results->count(), 3);
    EXPECT_EQ(page.summary->text(),
              QStringLiteral("3 hit(s) for \u201clighthouse\u201d. Double-click one to open it in "
                             "the editor."));

    // The cancelled run's folder holds its text too: opening the hit loads it and its chunks.
    ASSERT_TRUE(search_for(page, QStringLiteral("boats wait")));
    ASSERT_EQ(page.hits().size(), 1u);
    ASSERT_EQ(page.hits()[0].kind, "run");
    // The editor still holds this very text from start_run. Without clearing it, the check below
    // would pass even if opening the hit loaded nothing.
    w.text_area->clear();
    // Emitting the signal goes through the page's connected handler, whereas the source hit
    // further down calls open_row directly.
    emit page.results->itemActivated(page.results->item(0));
    EXPECT_EQ(w.stack->currentIndex(), 0);
    EXPECT_TRUE(w.text_area->toPlainText().contains(QStringLiteral("The boats wait by the river")));
    EXPECT_EQ(w.status_label->text(), QStringLiteral("Loaded the text of run %1.")
                                          .arg(QString::fromStdString(page.hits()[0].key)));

    // A source hit loads the record, as a click on it in "Sources" does.
    ASSERT_TRUE(search_for(page, QStringLiteral("harbour")));
    ASSERT_EQ(page.hits().size(), 1u);
    ASSERT_EQ(page.hits()[0].kind, "source");
    page.open_row(0);
    EXPECT_EQ(w.status_label->text(), QStringLiteral("Loaded content from source No 1."));
    EXPECT_EQ(w.text_area->toPlainText(),
              QStringLiteral("A map of the harbour and the lighthouse on the hill."));

    // This search can't use search_for, since the wait here is for a summary that starts with "No
    // hits".
    page.query_input->setText(QStringLiteral("no such words anywhere"));
    page.search_now();
    ASSERT_TRUE(
        wait_until([&] { return page.summary->text().startsWith(QStringLiteral("No hits")); }));
    EXPECT_EQ(page.results->count(), 0);
}

TEST_F(PagesTest, RunsListsEveryRunAndResumesExportsAndDeletes) {
    Quillsong w;
    make_runs(w);
    w.btn_nav_remote->click();
    RunsPage& page = *w.runs_page;
    ASSERT_EQ(page.table->rowCount(), 2);
    EXPECT_EQ(page.summary->text(), QStringLiteral("2 run(s): 1 done, 0 need attention, 0 "
                                                   "incomplete, 1 cancelled, 0 failed."));
    // Both runs started within a second: which row is first is not fixed here.
    const int cancelled_row =
        page.table->item(0, RunsPage::kState)->text() == QStringLiteral("\u2713 done") ? 1 : 0;
    // There are two rows, so the other one is 1 - 1 = 0 or 1 - 0 = 1.
    const int done_row = 1 - cancelled_row;
    EXPECT_EQ(page.table->item(cancelled_row, RunsPage::kState)->text(),
              QStringLiteral("\u23F8 cancelled"));
    EXPECT_EQ(page.table->item(cancelled_row, RunsPage::kState)->toolTip(),
              QStringLiteral("Cancelled: 1 of 3 chunks made; resume to finish."));
    // One chunk of three is 33.3 percent, shown without decimals.
    EXPECT_EQ(page.table->item(cancelled_row, RunsPage::kProgress)->text(),
              QStringLiteral("1/3 chunks (33%)"));
    EXPECT_EQ(page.table->item(done_row, RunsPage::kState)->text(), QStringLiteral("\u2713 done"));
    EXPECT_EQ(page.table->item(done_row, RunsPage::kModel)->text(),
              QString::fromStdString(config::settings().default_model));
    EXPECT_TRUE(
        page.table->item(done_row, RunsPage::kAudio)->text().startsWith(QStringLiteral("0:00:")));
    // The ids are kept because later steps select by id, which doesn't depend on the row order.
    const QString done_id = page.table->item(done_row, RunsPage::kRun)->text();
    const QString cancelled_id = page.table->item(cancelled_row, RunsPage::kRun)->text();

    // The finished run: nothing to resume; its final exports beside it.
    page.select_run(done_id);
    EXPECT_FALSE(page.btn_resume->isEnabled());
    EXPECT_TRUE(page.btn_export->isEnabled());
    // Its Export opens the window's one export dialog.
    bool asked = false;
    // Stands in for showing the dialog: it picks FLAC and accepts at once. The cast to a reference
    // throws if another kind of dialog is opened.
    set_dialog_runner([&](QDialog& shown) {
        auto& dialog = dynamic_cast<ExportDialog&>(shown);
        asked = true;
        dialog.format_combo->setCurrentIndex(dialog.format_combo->findData(QStringLiteral("flac")));
        return static_cast<int>(QDialog::Accepted);
    });
    page.btn_export->click();
    // The runner holds a reference to the local `asked`, so it is removed before that variable
    // goes out of scope.
    set_dialog_runner({});
    EXPECT_TRUE(asked);
    ASSERT_TRUE(wait_until(
        [&] { return w.status_label->text().startsWith(QStringLiteral("Exported ")); }, 30000))
        << w.status_label->text().toStdString();
    const QString status = w.status_label->text();
    // "Exported " is 9 characters long and the path ends at the first ": ". In "Exported
    // /x/a.flac: ..." the colon is at 18, so 18 - 9 = 9 characters are taken, giving "/x/a.flac".
    const fs::path flac = status.mid(9, status.indexOf(QStringLiteral(": ")) - 9).toStdString();
    EXPECT_EQ(flac.extension(), ".flac");
    EXPECT_EQ(flac.parent_path(), fs::path(page.selected()->final_file).parent_path());
    EXPECT_TRUE(fs::is_regular_file(flac));

    // The cancelled run resumes from the page and ends done.
    page.select_run(cancelled_id);
    EXPECT_FALSE(page.btn_export->isEnabled());
    ASSERT_TRUE(page.btn_resume->isEnabled());
    page.btn_resume->click();
    EXPECT_EQ(w.stack->currentIndex(), 0);
    // A resumed run is tracked by `stored_run_pair`, not by `tts_pair`. The hanging reply was used
    // up by the cancelled run, so the remaining chunks get default replies.
    ASSERT_TRUE(wait_until([&] { return !w.stored_run_pair; }, 60000));
    w.btn_nav_remote->click();
    page.select_run(cancelled_id);
    ASSERT_NE(page.selected(), nullptr);
    EXPECT_EQ(page.selected()->state(), RunState::DONE);
    // The total stays at 2 while one run moves from cancelled to done: resuming continues the same
    // run under its old id instead of adding a new one.
    EXPECT_EQ(page.summary->text(), QStringLiteral("2 run(s): 2 done, 0 need attention, 0 "
                                                   "incomplete, 0 cancelled, 0 failed."));

    // Delete asks first (the recorder answers Yes) and removes the run folder.
    page.select_run(done_id);
    const fs::path folder = config::settings().audio_dir() / done_id.toStdString();
    // Checked beforehand so that the folder's absence afterwards proves the deletion and not a
    // wrong path.
    ASSERT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(page.delete_selected());
    EXPECT_EQ(boxes.boxes().back().title, QStringLiteral("Delete Run"));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(page.table->rowCount(), 1);
    EXPECT_EQ(w.status_label->text(), QStringLiteral("Deleted run %1.").arg(done_id));
}

}  // namespace
}  // namespace quillsong::desktop
