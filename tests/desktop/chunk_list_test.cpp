// The chunk list, Redo and Resume of the main window, and its run progress, with whole runs
// against the fake Gemini server: the real synthesis use case on the worker's thread, real run
// folders and manifests. Chunks are kept short so that a few sentences make several chunks.
//
// Pictures: QUILLSONG_CHUNK_LIST_SCREENSHOT, QUILLSONG_REDO_BOX_SCREENSHOT and
// QUILLSONG_RUN_PROGRESS_SCREENSHOT name PNG files to save (run on a real display server, e.g.
// under xvfb-run, with a neutral HOME: the run output shows the data folder's paths); skipped
// otherwise.
#include "quillsong/interfaces/desktop/dialogs/redo_dialog.h"
#include "quillsong/interfaces/desktop/panels/result_card.h"
#include "quillsong/interfaces/desktop/panels/chunk_list_panel.h"
#include "quillsong/interfaces/desktop/windows/main_window.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/sha256.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/repositories/source_done_repository.h"
#include "quillsong/interfaces/desktop/app.h"
#include "quillsong/interfaces/desktop/support/preset_choices.h"
#include "quillsong/interfaces/desktop/widgets/player_widget.h"
#include "quillsong/tools/fake_gemini_server.h"

#include "desktop_test_support.h"
#include "support/test_env.h"

#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTableWidget>
#include <QTextEdit>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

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

// `count` short paragraphs; with the test's chunk sizes each is one chunk.
QString paragraphs(int count) {
    // The part number makes each paragraph's opening different, so a test can tell from the list's
    // words column or the redo box which chunk it is looking at. The rest of the wording is the
    // same throughout.
    QStringList out;
    for (int p = 1; p <= count; ++p) {
        out << QStringLiteral(
                   "Part %1 tells of the river. The river runs to the sea at dawn. "
                   "Boats wait by the river bank.")
                   .arg(p);
    }
    return out.join(QStringLiteral("\n\n"));
}

// Digests of the run folder's chunk files by file name, to compare the folder before and after a
// step. Names are matched by the prefix "chunk_", so the manifest and other files do not count,
// and subfolders are not entered.
std::map<std::string, std::string> chunk_digests(const fs::path& run_dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(run_dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("chunk_", 0) == 0) {
            out[name] = sha256_file(entry.path().string());
        }
    }
    return out;
}

// A cell without an item gives an empty string, so a missing cell shows up as a failed comparison
// and not as a crash.
QString cell_text(const ChunkListPanel& panel, int row, int column) {
    const QTableWidgetItem* item = panel.table->item(row, column);
    return item != nullptr ? item->text() : QString();
}

// The cast gives null when the cell holds no widget or one that is not a push button. Callers use
// the result directly, so they must ask for a row and column that have a button.
QPushButton* row_button(const ChunkListPanel& panel, int row, int column) {
    return qobject_cast<QPushButton*>(panel.table->cellWidget(row, column));
}

// Runs of a few chunks from the window, against the fake server.
class ChunkListTest : public ::testing::Test {
  protected:
    // `neutral_home`: the pictures' runs keep the HOME they were started with.
    explicit ChunkListTest(bool neutral_home = false) {
        // This body runs after all members are built but before SetUp, so the new home is in place
        // when the settings sync their data paths. With neutral_home set, the pointer stays null
        // and HOME is left alone.
        if (!neutral_home) {
            home = std::make_unique<ScopedHome>();
        }
    }

    void SetUp() override {
        config::settings().sync_data_paths();
        config::set_runtime_api_key("test-key");
        // The settings object is shared by the whole process, so the values changed here are saved
        // first and put back in TearDown.
        saved_policy = config::settings().adaptive_policy;
        config::settings().adaptive_policy =
            config::AdaptiveChunkPolicy{100, 30, 140, 0.6, true, true};
        // One request at a time: the scripted faults meet the chunks they are meant for, and
        // each chunk's progress shows on its own.
        saved_concurrency = config::settings().synth_concurrency;
        config::settings().synth_concurrency = 1;
    }
    // GoogleTest calls this even when a fatal assertion ended the test body early, so the shared
    // settings are restored after a failed test too.
    void TearDown() override {
        config::settings().synth_concurrency = saved_concurrency;
        config::settings().adaptive_policy = saved_policy;
        config::set_runtime_api_key("");
    }

    // Returns as soon as Run is clicked, while the run goes on in the worker; callers wait for
    // tts_pair to become empty. A failed ASSERT leaves only this helper, before the click, and the
    // calling test carries on.
    void start_run(Quillsong& w, const QString& text) {
        w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
        ASSERT_TRUE(select_choice(w.lang_combo, "en_neutral"));
        ASSERT_TRUE(select_choice(w.pron_combo, "(default)"));
        w.text_area->setPlainText(text);
        w.btn_run->click();
    }

    // Runs `text` to its end; the run folder.
    fs::path run(Quillsong& w, const QString& text) {
        start_run(w, text);
        // EXPECT is used here because the ASSERT macros return without a value and so do not
        // compile in a function that returns a path.
        EXPECT_TRUE(wait_until([&] { return !w.tts_pair; }, 90000));
        EXPECT_TRUE(boxes.boxes().empty())
            << (boxes.boxes().empty() ? std::string() : boxes.boxes()[0].text.toStdString());
        // Without a final file the result is an empty path, which a caller can test before it
        // reads the folder.
        return w.last_final_path ? w.last_final_path->parent_path() : fs::path();
    }

    // Waits for a redo or a resume, which the window holds in stored_run_pair and not in tts_pair.
    // It demands that no message box was recorded since the test began, so a test that expects an
    // earlier box has to wait by itself.
    void finish_stored_run(Quillsong& w) {
        ASSERT_TRUE(wait_until([&] { return !w.stored_run_pair; }, 90000));
        ASSERT_TRUE(boxes.boxes().empty()) << boxes.boxes()[0].text.toStdString();
    }

    // Held by pointer because the pictures go without it. As the first member it is destroyed
    // last, so the home outlives the server and the recorder.
    std::unique_ptr<ScopedHome> home;
    FakeGeminiServer server;
    // Initialised from the server's address, so it must stay declared after the server.
    ScopedEnv base_url{"GEMINI_API_BASE_URL", server.base_url()};
    MessageBoxRecorder boxes;
    config::AdaptiveChunkPolicy saved_policy;
    int saved_concurrency = 1;
};

TEST_F(ChunkListTest, AfterARunEveryChunkIsListedWithItsMark) {
    // Chunk 2's first take is silence; its second passes: repaired.
    server.push(FakeReply::speech());
    // Replies are handed out in the order of the requests. With one request at a time, the first
    // goes to chunk 1 and this one to chunk 2; the second take and chunk 3 come after the script's
    // end and get the server's default answer.
    server.push(FakeReply::silence(2.0));
    Quillsong w;
    EXPECT_TRUE(w.chunk_list->isHidden());
    const fs::path run_dir = run(w, paragraphs(3));
    ASSERT_EQ(w.status_label->text(), QStringLiteral("Done."));

    const ChunkListPanel& list = *w.chunk_list;
    EXPECT_FALSE(list.isHidden());
    ASSERT_EQ(list.table->rowCount(), 3);
    EXPECT_EQ(list.title->text(), QStringLiteral("Chunks of %1: 3 of 3 done \u00b7 run done")
                                      .arg(QString::fromStdString(run_dir.filename().string())));
    // The patterns check the form and not exact values: a duration below ten seconds with one
    // decimal, such as 0:06.4, and a score with two decimals, such as 0.97.
    const QRegularExpression duration(QStringLiteral("^0:0\\d\\.\\d$"));
    const QRegularExpression score(QStringLiteral("^[01]\\.\\d\\d$"));
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(cell_text(list, row, ChunkListPanel::kIndex), QString::number(row + 1));
        EXPECT_EQ(cell_text(list, row, ChunkListPanel::kWords),
                  QStringLiteral("Part %1 tells of the river. The river...").arg(row + 1));
        EXPECT_TRUE(duration.match(cell_text(list, row, ChunkListPanel::kDuration)).hasMatch())
            << cell_text(list, row, ChunkListPanel::kDuration).toStdString();
        EXPECT_TRUE(score.match(cell_text(list, row, ChunkListPanel::kScore)).hasMatch());
        // Rows count from 0 and chunks from 1, so row 1 is chunk 2, the one whose first take was
        // silent.
        EXPECT_EQ(cell_text(list, row, ChunkListPanel::kState),
                  row == 1 ? QStringLiteral("\u21bb repaired") : QStringLiteral("\u2713 done"));
        EXPECT_TRUE(row_button(list, row, ChunkListPanel::kPlay)->isEnabled());
        EXPECT_TRUE(row_button(list, row, ChunkListPanel::kRedo)->isEnabled());
    }
    EXPECT_TRUE(list.btn_resume->isHidden());

    // The probe is replaced for this one click so that Play does not depend on the machine having
    // an audio device; the empty function afterwards removes the replacement.
    set_audio_device_probe([] { return true; });
    row_button(list, 1, ChunkListPanel::kPlay)->click();
    set_audio_device_probe({});
    EXPECT_EQ(w.status_label->text(), QStringLiteral("Playing chunk 2..."));
    EXPECT_EQ(w.player->file(), run_dir / "chunk_02.wav");

    // The same list for the run picked from "Sources Done" in a new window.
    Quillsong again;
    EXPECT_TRUE(again.chunk_list->isHidden());
    ASSERT_EQ(again.source_done_list->count(), 1);
    // The slot is called directly with the list's item. The new window has run nothing itself, so
    // what it shows, the repaired mark included, must come from what was stored.
    again.on_source_done_clicked(again.source_done_list->item(0));
    EXPECT_FALSE(again.chunk_list->isHidden());
    ASSERT_EQ(again.chunk_list->table->rowCount(), 3);
    EXPECT_EQ(cell_text(*again.chunk_list, 1, ChunkListPanel::kState),
              QStringLiteral("\u21bb repaired"));
}

TEST_F(ChunkListTest, RedoOfOneChunkChangesOnlyThatChunksFile) {
    Quillsong w;
    const fs::path run_dir = run(w, paragraphs(3));
    ASSERT_FALSE(run_dir.empty());
    const auto before = chunk_digests(run_dir);
    ASSERT_EQ(before.size(), 3u);
    const std::string final_before = testing::read_text(*w.last_final_path);
    // Forgets the full run's requests, so that the count below covers the redo alone.
    server.clear_requests();

    row_button(*w.chunk_list, 1, ChunkListPanel::kRedo)->click();
    // The click has already returned here with the box still open, so the test can fill it in and
    // accept it from the same thread.
    ASSERT_TRUE(w.redo_dialog);
    RedoDialog& box = *w.redo_dialog;
    EXPECT_EQ(box.windowTitle(), QStringLiteral("Redo chunk 2"));
    const QString text = box.text_edit->toPlainText();
    ASSERT_TRUE(text.startsWith(QStringLiteral("Part 2 tells of the river.")));
    // The second "river" only; the others stay.
    QString edited = text;
    // The search is case-sensitive: "the river" at 16 is passed over, "The river" is found at 27
    // and its "river" at 31. Replacing 5 characters from there leaves the first and third "river"
    // as they were.
    edited.replace(text.indexOf(QStringLiteral("river"), text.indexOf(QStringLiteral("The river"))),
                   5, QStringLiteral("harbor"));
    box.text_edit->setPlainText(edited);
    box.style_edit->setText(QStringLiteral("slower, with a smile"));
    // The note follows the edit at once, before the box is accepted.
    EXPECT_TRUE(box.note->text().contains(QStringLiteral("harbor")));
    box.accept();
    finish_stored_run(w);

    EXPECT_EQ(w.status_label->text(), QStringLiteral("Chunk 2 redone."));
    const auto requests = server.generate_requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string body = requests[0].json().dump();
    // The edited text is one paragraph without quotes or line breaks, so JSON escaping leaves it
    // as it is and it can be searched for in the dumped body.
    EXPECT_NE(body.find(edited.toStdString()), std::string::npos) << body;
    EXPECT_NE(body.find("slower, with a smile"), std::string::npos);
    const auto after = chunk_digests(run_dir);
    ASSERT_EQ(after.size(), 3u);
    // Chunk 2's file must differ and the others must be the same byte for byte. A file name that
    // was not there before makes at() throw, which fails the test too.
    for (const auto& [name, digest] : after) {
        if (name == "chunk_02.wav") {
            EXPECT_NE(digest, before.at(name));
        } else {
            EXPECT_EQ(digest, before.at(name)) << name;
        }
    }
    // The final audio is put together again from the new chunk and the kept ones, so its bytes
    // must change as well.
    EXPECT_NE(testing::read_text(*w.last_final_path), final_before);
    // The list shows the run again, with the redo and the edited text.
    EXPECT_TRUE(w.chunk_list->title->text().endsWith(QStringLiteral("run done \u00b7 1 redo(s)")));
    EXPECT_TRUE(w.chunk_list->table->item(1, ChunkListPanel::kWords)
                    ->toolTip()
                    .contains(QStringLiteral("The harbor runs")));
    EXPECT_TRUE(w.output_info->toPlainText().startsWith(
        QStringLiteral("Redid chunk 2 of run %1; the other chunks were kept.")
            .arg(QString::fromStdString(run_dir.filename().string()))));
    // A redo adds no second record of the run.
    EXPECT_EQ(SourceDoneRepository().list_recent(5).size(), 1u);
}

TEST_F(ChunkListTest, ACancelledRunSaysHowToResumeAndResumeFinishesIt) {
    // Chunk 2's answer hangs until Stop.
    server.push(FakeReply::speech());
    server.push(FakeReply::hang(30.0));
    Quillsong w;
    start_run(w, paragraphs(3));
    // With one request at a time, a second request means that chunk 1 is finished and chunk 2 is
    // waiting for its answer. Stop then falls at a known point, 1 of 3 chunks made.
    ASSERT_TRUE(wait_until([&] { return server.generate_requests().size() >= 2; }, 30000));
    w.btn_stop->click();
    // The limit of 20 seconds is shorter than the 30-second hang, so the run has to end through
    // Stop and not because the answer came at last.
    ASSERT_TRUE(wait_until([&] { return !w.tts_pair; }, 20000));
    EXPECT_EQ(w.status_label->text(), QStringLiteral("Cancelled."));

    ASSERT_FALSE(w.chunk_list->isHidden());
    ASSERT_TRUE(w.chunk_list->review());
    const QString id = QString::fromStdString(w.chunk_list->review()->run_id);
    EXPECT_FALSE(w.chunk_list->btn_resume->isHidden());
    EXPECT_TRUE(w.chunk_list->btn_resume->isEnabled());
    // The run's id appears twice in the message, and a single arg() call fills both places marked
    // %1.
    EXPECT_EQ(w.output_info->toPlainText(),
              QStringLiteral("Run %1: Cancelled: 1 of 3 chunks made; resume to finish.\nThe chunk "
                             "files made so far are kept. Resume it with the Resume button of the "
                             "chunk list below, or with: quillsong-cli narrate --resume %1")
                  .arg(id));
    ASSERT_TRUE(w.chunk_list->status());
    EXPECT_EQ(w.chunk_list->status()->condition, RunCondition::CANCELLED);
    EXPECT_TRUE(w.chunk_list->title->text().contains(QStringLiteral("run cancelled")));
    EXPECT_EQ(cell_text(*w.chunk_list, 0, ChunkListPanel::kState), QStringLiteral("\u2713 done"));
    EXPECT_EQ(cell_text(*w.chunk_list, 1, ChunkListPanel::kState),
              QStringLiteral("\u2026 pending"));
    // No redo of an unfinished run.
    EXPECT_FALSE(row_button(*w.chunk_list, 0, ChunkListPanel::kRedo)->isEnabled());
    // A cancelled run leaves no record in "Sources Done"; the record comes only when the resume
    // has finished it, as checked at the end.
    EXPECT_TRUE(SourceDoneRepository().list_recent(5).empty());

    server.clear_requests();
    w.chunk_list->btn_resume->click();
    // While a stored run is being worked on, both Run and Resume are disabled, so a second job
    // cannot be started from either button.
    EXPECT_FALSE(w.btn_run->isEnabled());
    EXPECT_FALSE(w.chunk_list->btn_resume->isEnabled());
    finish_stored_run(w);
    EXPECT_EQ(w.status_label->text(), QStringLiteral("Done."));
    // Only the two chunks not made yet were asked for.
    EXPECT_EQ(server.generate_requests().size(), 2u);
    EXPECT_TRUE(w.chunk_list->btn_resume->isHidden());
    EXPECT_EQ(w.chunk_list->review()->state, RunState::DONE);
    ASSERT_TRUE(w.last_final_path);
    EXPECT_TRUE(fs::is_regular_file(*w.last_final_path));
    EXPECT_TRUE(w.btn_play->isEnabled());
    // The finished run is in "Sources Done" now, once.
    const auto rows = SourceDoneRepository().list_recent(5);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(SourceDoneRepository().get_record(rows[0].no)->final_path,
              w.last_final_path->string());
}

TEST_F(ChunkListTest, AFailedRunSaysHowToResumeAndARefusedRedoKeepsTheRun) {
    // The day's quota runs out at chunk 2: the run fails and keeps chunk 1.
    server.push(FakeReply::speech());
    // Ten copies, so that repeated requests for chunk 2 meet the same refusal and do not reach the
    // default answer, which would let the run go on.
    server.push(FakeReply::of(FakeReply::Kind::kDailyQuota), 10);
    Quillsong w;
    start_run(w, paragraphs(3));
    ASSERT_TRUE(wait_until([&] { return !w.tts_pair; }, 60000));
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].title, QStringLiteral("TTS Failed"));
    EXPECT_TRUE(w.status_label->text().startsWith(QStringLiteral("Error: ")));
    ASSERT_TRUE(w.chunk_list->review());
    EXPECT_FALSE(w.chunk_list->btn_resume->isHidden());
    // Only the start is compared, since the reason for the failure follows it.
    EXPECT_TRUE(w.output_info->toPlainText().startsWith(
        QStringLiteral("Run %1: Failed: ")
            .arg(QString::fromStdString(w.chunk_list->review()->run_id))))
        << w.output_info->toPlainText().toStdString();
    ASSERT_TRUE(w.chunk_list->status());
    EXPECT_EQ(w.chunk_list->status()->condition, RunCondition::FAILED);
    EXPECT_TRUE(w.chunk_list->status()->resumable());

    // Resumed once the quota is back; then a redo that the run refuses changes nothing.
    server.clear_replies();
    w.chunk_list->btn_resume->click();
    // Waits by hand because finish_stored_run requires that there are no boxes, and the one from
    // the failed run is still recorded.
    ASSERT_TRUE(wait_until([&] { return !w.stored_run_pair; }, 60000));
    ASSERT_EQ(w.status_label->text(), QStringLiteral("Done."));
    const fs::path run_dir = w.chunk_list->review()->run_dir;
    const auto before = chunk_digests(run_dir);
    // Only the redo is replaced, with one that throws before it touches a file. The error must
    // reach the window as a box with the error's type name in front of its message.
    WorkerServices refusing;
    refusing.redo_chunk = [](const std::string&, const ChunkRedo& redo, const CancelProbe&,
                             const ProgressCallback&) -> TTSResult {
        throw InvalidArgumentError("\"ocean\" does not occur in chunk " +
                                   std::to_string(redo.chunk) + ".");
    };
    set_worker_services(refusing);
    row_button(*w.chunk_list, 2, ChunkListPanel::kRedo)->click();
    ASSERT_TRUE(w.redo_dialog);
    w.redo_dialog->accept();
    // The outcome is kept and asserted only after the services are reset; asserting at once would,
    // on a timeout, leave the refusing redo in place for later tests.
    const bool ended = wait_until([&] { return !w.stored_run_pair; }, 20000);
    set_worker_services({});
    ASSERT_TRUE(ended);
    ASSERT_EQ(boxes.boxes().size(), 2u);
    EXPECT_EQ(boxes.boxes()[1].title, QStringLiteral("Redo Failed"));
    EXPECT_EQ(boxes.boxes()[1].text,
              QStringLiteral("InvalidArgumentError: \"ocean\" does not occur in chunk 3."));
    EXPECT_EQ(w.chunk_list->review()->state, RunState::DONE);
    EXPECT_TRUE(w.chunk_list->btn_resume->isHidden());
    // The refused redo leaves the chunk files byte for byte as the resumed run made them.
    EXPECT_EQ(chunk_digests(run_dir), before);
}

TEST_F(ChunkListTest, ProgressShowsPercentChunkAndTimeLeft) {
    // The delay keeps each chunk in progress long enough for polling to catch the text of chunk 3.
    server.set_latency(0.4);
    Quillsong w;
    start_run(w, paragraphs(4));
    QString seen;
    ASSERT_TRUE(wait_until(
        [&] {
            // The text is copied inside the condition, because the label may have moved on by the
            // time the wait returns.
            seen = w.progress_text->text();
            return seen.contains(QStringLiteral("chunk 3/4"));
        },
        60000));
    // The percentage counts finished chunks: while chunk 3 of 4 is being made, 2 of 4 are done,
    // which is 50%. The pattern also requires both times to be below ten seconds.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^50% \u00b7 chunk 3/4 \u00b7 elapsed 0:0\\d \u00b7 left "
                                          "~0:0\\d$"))
            .match(seen)
            .hasMatch())
        << seen.toStdString();
    EXPECT_EQ(w.progress->value(), 50);
    ASSERT_TRUE(wait_until([&] { return !w.tts_pair; }, 60000));
    EXPECT_TRUE(w.progress->isHidden());
    EXPECT_TRUE(w.progress_text->isHidden());
}

TEST_F(ChunkListTest, HeardMarksAndTheRedoBoxShowWhatListeningFound) {
    // Chunk 2's first take reads a word as another; its second is heard as written.
    server.push(FakeReply::speech());
    server.push(FakeReply::of(FakeReply::Kind::kMisread));
    Quillsong w;
    run(w, paragraphs(3));
    ASSERT_TRUE(w.chunk_list->review());
    EXPECT_TRUE(cell_text(*w.chunk_list, 0, ChunkListPanel::kHeard)
                    .startsWith(QStringLiteral("\u2713 heard 0.0")));
    EXPECT_TRUE(cell_text(*w.chunk_list, 1, ChunkListPanel::kHeard)
                    .startsWith(QStringLiteral("\u21BB heard")));
    // "elephant" is the word heard in the misread first take. The tooltip still shows it although
    // the second take was kept.
    EXPECT_TRUE(w.chunk_list->table->item(1, ChunkListPanel::kHeard)
                    ->toolTip()
                    .contains(QStringLiteral("elephant")));
    // The repaired chunk counts as verified, since the take that was kept was heard as written;
    // hence 3 of 3, with none differing.
    EXPECT_EQ(w.result_card->heard->text(),
              QStringLiteral("3 of 3 chunks verified by listening, 0 still differ"));

    row_button(*w.chunk_list, 1, ChunkListPanel::kRedo)->click();
    ASSERT_TRUE(w.redo_dialog);
    // The comparison view exists only for a chunk with a difference to show, so the pointer is
    // checked before it is used.
    ASSERT_NE(w.redo_dialog->heard_view, nullptr);
    const QString html = w.redo_dialog->heard_view->text();
    EXPECT_TRUE(html.contains(QStringLiteral("Written:")));
    EXPECT_TRUE(html.contains(QStringLiteral("#ffd54f;color:#000\">elephant")));
    // Rejecting closes the box without starting a redo, which leaves the window free to open one
    // for another chunk.
    w.redo_dialog->reject();
    // A chunk heard as written the first time has nothing to compare.
    row_button(*w.chunk_list, 0, ChunkListPanel::kRedo)->click();
    ASSERT_TRUE(w.redo_dialog);
    EXPECT_EQ(w.redo_dialog->heard_view, nullptr);
    w.redo_dialog->reject();
}

// ---- Pictures ----

class ChunkListPictures : public ChunkListTest {
  protected:
    // Passing true keeps the process's own HOME, so the pictures show that folder's paths.
    ChunkListPictures() : ChunkListTest(true) {}

    // A variable that is unset and one that is set but empty both count as no target, and the test
    // is then skipped.
    static std::optional<QString> target(const char* variable) {
        const char* path = std::getenv(variable);
        if (path == nullptr || *path == '\0') {
            return std::nullopt;
        }
        return QString::fromLocal8Bit(path);
    }

    // The area is in screen coordinates: the whole screen is grabbed and the area cut out of it,
    // so the picture shows whatever is on top there. The wait's condition is never true, which
    // makes it a fixed pause of 700 milliseconds.
    static void save(const QRect& area, const QString& path) {
        wait_until([] { return false; }, 700);  // let the windows paint
        QScreen* screen = QGuiApplication::primaryScreen();
        ASSERT_NE(screen, nullptr);
        EXPECT_TRUE(screen->grabWindow(0).copy(area).save(path, "PNG"));
    }
};

TEST_F(ChunkListPictures, ChunkListAfterARunWithARepairedChunk) {
    const auto path = target("QUILLSONG_CHUNK_LIST_SCREENSHOT");
    if (!path) {
        GTEST_SKIP() << "QUILLSONG_CHUNK_LIST_SCREENSHOT not set";
    }
    // Two good replies go to chunks 1 and 2, so the silence falls on chunk 3, which the picture
    // then shows as repaired.
    server.push(FakeReply::speech(), 2);
    server.push(FakeReply::silence(2.0));
    load_stylesheet(*qApp);
    load_khmer_font(*qApp);
    Quillsong w;
    w.show();
    run(w, paragraphs(4));
    save(w.frameGeometry(), *path);
    w.close();
    // The style sheet belongs to the application and not to the window, so it is cleared here
    // before later tests in the same process.
    qApp->setStyleSheet(QString());
}

TEST_F(ChunkListPictures, RedoBox) {
    const auto path = target("QUILLSONG_REDO_BOX_SCREENSHOT");
    if (!path) {
        GTEST_SKIP() << "QUILLSONG_REDO_BOX_SCREENSHOT not set";
    }
    load_stylesheet(*qApp);
    load_khmer_font(*qApp);
    Quillsong w;
    w.show();
    run(w, paragraphs(3));
    row_button(*w.chunk_list, 1, ChunkListPanel::kRedo)->click();
    ASSERT_TRUE(w.redo_dialog);
    QString text = w.redo_dialog->text_edit->toPlainText();
    text.replace(QStringLiteral("The river runs"), QStringLiteral("The harbor runs"));
    w.redo_dialog->text_edit->setPlainText(text);
    w.redo_dialog->style_edit->setText(QStringLiteral("slower, with a smile"));
    ASSERT_TRUE(wait_until([&] { return w.redo_dialog->isVisible(); }));
    // The united rectangle covers the main window and the box together, wherever the box was
    // placed.
    save(w.frameGeometry().united(w.redo_dialog->frameGeometry()), *path);
    w.redo_dialog->reject();
    w.close();
    qApp->setStyleSheet(QString());
}

TEST_F(ChunkListPictures, HeardMarksAndWrittenVsHeard) {
    const auto list_path = target("QUILLSONG_HEARD_LIST_SCREENSHOT");
    const auto redo_path = target("QUILLSONG_HEARD_REDO_SCREENSHOT");
    // One run yields both pictures, so the test is skipped unless both targets are set.
    if (!list_path || !redo_path) {
        GTEST_SKIP()
            << "QUILLSONG_HEARD_LIST_SCREENSHOT or QUILLSONG_HEARD_REDO_SCREENSHOT not set";
    }
    server.push(FakeReply::speech());
    server.push(FakeReply::of(FakeReply::Kind::kMisread));
    load_stylesheet(*qApp);
    load_khmer_font(*qApp);
    Quillsong w;
    w.show();
    run(w, paragraphs(4));
    // The list itself, as wide as a large window shows it (the window's centre scrolls here).
    ChunkListPanel list;
    // A separate panel is filled from the review that the window's own list shows, so its rows
    // match without another run.
    list.show_review(*w.chunk_list->review());
    list.resize(1000, 230);
    list.show();
    wait_until([] { return false; }, 300);
    // Here the widget renders itself, unlike in save(), so other windows on the screen do not
    // matter.
    EXPECT_TRUE(list.grab().save(*list_path, "PNG"));
    list.hide();
    row_button(*w.chunk_list, 1, ChunkListPanel::kRedo)->click();
    ASSERT_TRUE(w.redo_dialog);
    ASSERT_TRUE(wait_until([&] { return w.redo_dialog->isVisible(); }));
    save(w.frameGeometry().united(w.redo_dialog->frameGeometry()), *redo_path);
    w.redo_dialog->reject();
    w.close();
    qApp->setStyleSheet(QString());
}

TEST_F(ChunkListPictures, RunProgressWithPercentAndTimeLeft) {
    const auto path = target("QUILLSONG_RUN_PROGRESS_SCREENSHOT");
    if (!path) {
        GTEST_SKIP() << "QUILLSONG_RUN_PROGRESS_SCREENSHOT not set";
    }
    // A one-second answer is longer than the pause in save(), which gives the picture time to be
    // taken while chunks are still being made.
    server.set_latency(1.0);
    load_stylesheet(*qApp);
    load_khmer_font(*qApp);
    Quillsong w;
    w.show();
    start_run(w, paragraphs(8));
    ASSERT_TRUE(wait_until(
        [&] { return w.progress_text->text().contains(QStringLiteral("chunk 4/8")); }, 60000));
    save(w.frameGeometry(), *path);
    // The picture needs a run in progress and not a finished one, so the run is stopped. The wait
    // lets the worker end before the window is closed.
    w.btn_stop->click();
    wait_until([&] { return !w.tts_pair; }, 20000);
    w.close();
    qApp->setStyleSheet(QString());
}

}  // namespace
}  // namespace quillsong::desktop
