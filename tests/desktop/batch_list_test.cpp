// The Runs page's batch list, against a batch folder made by a real batch run against the fake
// Gemini server: one document narrated, one refused by the API, and a damaged batch beside it.
#include "quillsong/interfaces/desktop/pages/runs_page.h"
#include "quillsong/interfaces/desktop/panels/batch_list.h"

#include "quillsong/application/usecases/batch_narration.h"
#include "quillsong/config/settings.h"
#include "quillsong/interfaces/desktop/app.h"
#include "quillsong/interfaces/desktop/panels/result_card.h"
#include "quillsong/tools/fake_gemini_server.h"

#include "desktop_test_support.h"
#include "support/test_env.h"

#include <QApplication>
#include <QLabel>
#include <QTableWidget>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace quillsong::desktop {
namespace {

namespace fs = std::filesystem;

using fakes::FakeGeminiServer;
using fakes::FakeReply;
using testing::ScopedEnv;
using testing::ScopedHome;

// Each test gets its own home folder and fake server, both already in place when SetUp runs
// because they are members. Teardown goes the other way round: TearDown clears the key while the
// server and home still exist, then the members are destroyed from last to first.
class BatchListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config::settings().sync_data_paths();
        config::set_runtime_api_key("test-key");
    }
    // The key is set through a free function, not held by the fixture, so it has to be emptied
    // here or it would carry over into the next test in the process.
    void TearDown() override { config::set_runtime_api_key(""); }

    // QTableWidget::item() returns null for a cell that has no item, so check the row count with
    // an ASSERT before calling this.
    QString cell(const BatchList& list, int row, int column) const {
        return list.table->item(row, column)->text();
    }

    ScopedHome home;
    FakeGeminiServer server;
    // Must stay declared after server: members are initialised in declaration order, and this one
    // reads the server's address.
    ScopedEnv base_url{"GEMINI_API_BASE_URL", server.base_url()};
};

TEST_F(BatchListTest, ListsEachBatchWithItsFiguresAndTheSelectedOnesFailures) {
    RunsPage page;
    page.refresh();
    // This reference is used across the later refreshes, so the test relies on refresh() updating
    // the same BatchList rather than replacing it.
    BatchList& list = *page.batches;
    EXPECT_TRUE(list.isHidden());  // no batches yet
    EXPECT_EQ(list.table->rowCount(), 0);

    // The second document's only request is refused: it fails, the first is narrated.
    const fs::path plan = home.path() / "course";
    testing::write_text(plan / "a.txt", "The river runs to the sea in spring.");
    testing::write_text(plan / "b.txt", "The hills are green after the rain.");
    // Replies are queued in document order: a.txt takes the speech and b.txt the 400, which is why
    // the failure text below must name b.txt.
    server.push(FakeReply::speech());
    server.push(FakeReply::http_error(400, "Request refused"));
    BatchOptions options{.output_dir = BatchList::batches_dir() / "course"};
    options.defaults.language = "en_neutral";
    const BatchOutcome outcome = BatchNarration(options).run(plan);
    ASSERT_EQ(outcome.narrated.size(), 1u);
    ASSERT_EQ(outcome.failed.size(), 1u);
    const BatchSummary summary = outcome.manifest.summary();
    ASSERT_GT(summary.narrated_sec, 0.5);
    // The JSON stops after a key, with no value or closing brace, so it cannot be parsed. The
    // folder must still get a row of its own.
    testing::write_text(BatchList::batches_dir() / "broken" / "batch.json", "{\"batch_version\"");

    page.refresh();
    EXPECT_FALSE(list.isHidden());
    ASSERT_EQ(list.table->rowCount(), 2);
    // "broken" was written after "course" yet is expected first, so rows do not follow the order
    // of creation.
    EXPECT_EQ(cell(list, 0, BatchList::kBatch), QStringLiteral("broken"));
    EXPECT_EQ(cell(list, 0, BatchList::kDocuments), QStringLiteral("unreadable"));
    EXPECT_EQ(cell(list, 1, BatchList::kBatch), QStringLiteral("course"));
    // The refused document counts in the total but not as done: one narrated out of two gives 1/2.
    EXPECT_EQ(cell(list, 1, BatchList::kDocuments), QStringLiteral("1/2 done"));
    // Two decimals of an hour show 0.00 only below 0.005 h, which is 18 seconds, so the narrated
    // text has to stay short.
    EXPECT_EQ(cell(list, 1, BatchList::kNarrated),
              QStringLiteral("0.00 h (%1)").arg(duration_text(summary.narrated_sec)));
    ASSERT_TRUE(summary.eta_sec.has_value());
    EXPECT_EQ(cell(list, 1, BatchList::kLeft),
              QStringLiteral("~") + duration_text(*summary.eta_sec));
    EXPECT_EQ(cell(list, 1, BatchList::kFailures), QStringLiteral("1 failed"));

    // The first batch is selected at first; its reason shows, then the other's failures.
    EXPECT_TRUE(list.failures->text().startsWith(QStringLiteral("broken cannot be read: ")))
        << list.failures->text().toStdString();
    // The failures text is read straight after this call, so it has to change during the selection
    // itself, not on a later event.
    list.table->selectRow(1);
    const QString failures = list.failures->text();
    EXPECT_TRUE(failures.startsWith(QStringLiteral("Failures in course:\nb.txt: ")))
        << failures.toStdString();
    EXPECT_TRUE(failures.contains(QStringLiteral("Request refused"))) << failures.toStdString();

    // The page's refresh keeps the selection and reads the figures again.
    page.refresh();
    EXPECT_EQ(list.table->currentRow(), 1);
    EXPECT_EQ(list.failures->text(), failures);
}

// Saves a picture of the Runs page with two batches into the folder QUILLSONG_BATCH_SCREENSHOTS
// names; skipped otherwise.
TEST_F(BatchListTest, PictureOfTheRunsPageWithBatches) {
    const char* folder = std::getenv("QUILLSONG_BATCH_SCREENSHOTS");
    // An empty value counts as unset; otherwise the path built below would be "/runs_batches.png",
    // in the root folder.
    if (folder == nullptr || *folder == '\0') {
        GTEST_SKIP() << "QUILLSONG_BATCH_SCREENSHOTS not set";
    }
    const fs::path course = home.path() / "course";
    for (const char* name : {"unit1.txt", "unit2.txt", "unit3.txt"}) {
        testing::write_text(course / name, std::string("The lesson of ") + name + " begins now.");
    }
    server.push(FakeReply::speech(), 2);
    server.push(FakeReply::http_error(400, "Request refused"));
    BatchOptions options{.output_dir = BatchList::batches_dir() / "course"};
    options.defaults.language = "en_neutral";
    BatchNarration(options).run(course);
    const fs::path shelf = home.path() / "shelf";
    testing::write_text(shelf / "story.txt", "Once upon a time a river ran to the sea.");
    // Only the output folder changes, so the second batch keeps the language set for the first.
    options.output_dir = BatchList::batches_dir() / "shelf";
    BatchNarration(options).run(shelf);

    load_stylesheet(*qApp);
    RunsPage page;
    page.resize(1100, 700);
    page.show();
    page.refresh();
    page.batches->table->selectRow(0);
    // The condition is never true, so this uses up its whole timeout and gives the page time to
    // settle before it is grabbed.
    testing::wait_until([] { return false; }, 300);
    EXPECT_TRUE(page.grab().save(
        QString::fromLocal8Bit(folder) + QStringLiteral("/runs_batches.png"), "PNG"));
    page.close();
    // The style sheet belongs to the application and outlives the page, so it is taken off for the
    // tests that follow.
    qApp->setStyleSheet(QString());
}

TEST(BatchFigures, SaysWhatIsLeftAndWhatFailed) {
    // 5400 s / 3600 gives 1.50 h, or 1:30:00. The document needing attention is one of the four
    // done, not a fifth.
    BatchSummary summary{.total = 4, .done = 4, .needs_attention = 1, .narrated_sec = 5400.0};
    BatchFigures figures = batch_figures(summary);
    EXPECT_EQ(figures.documents, QStringLiteral("4/4 done, 1 need attention"));
    EXPECT_EQ(figures.narrated, QStringLiteral("1.50 h (1:30:00)"));
    EXPECT_EQ(figures.left, QStringLiteral("finished"));
    EXPECT_EQ(figures.failures, QStringLiteral("none"));
    EXPECT_TRUE(figures.failure_list.isEmpty());

    // Assigning a whole new summary drops the earlier narrated time and attention count. Here 1
    // done + 2 failed + 1 running make up the 4. With work remaining and no estimate, the time
    // left shows as "--", whereas the finished batch above needed no estimate.
    summary = {.total = 4, .done = 1, .failed = 2, .running = 1, .eta_sec = std::nullopt};
    summary.failures = {{"a.txt", "RuntimeError: x"}, {"b.txt", "RuntimeError: y"}};
    figures = batch_figures(summary);
    EXPECT_EQ(figures.documents, QStringLiteral("1/4 done, 1 running"));
    EXPECT_EQ(figures.left, QStringLiteral("--"));
    EXPECT_EQ(figures.failures, QStringLiteral("2 failed"));
    EXPECT_EQ(figures.failure_list,
              QStringLiteral("a.txt: RuntimeError: x\nb.txt: RuntimeError: y"));
}

}  // namespace
}  // namespace quillsong::desktop
