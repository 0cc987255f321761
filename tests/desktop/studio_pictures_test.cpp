// Pictures of the studio for docs/pictures (not a check): the first start with its hint, the
// settings before a folder is chosen, the result card and the player after a run, Preview Text,
// the pronunciation list, Search with hits and the Runs page. Runs only when
// QUILLSONG_STUDIO_PICTURES names a folder, under a real display (Xvfb) and a neutral HOME, as
// the caller starts it:
//
//   HOME=/home/narrator xvfb-run -a -s "-screen 0 1600x1000x24" env QT_QPA_PLATFORM=xcb
//       QUILLSONG_STUDIO_PICTURES=docs/pictures build/bin/test_desktop
//       --gtest_filter='StudioPictures*'
//
// StudioPictures.TheStudioOnThisScreen takes the window as it opens on the screen it is given
// (run it under a 1366x768 and a 1600x1000 screen): "studio_<w>x<h>.png" after a run that needs
// attention (a rejected chunk, a missed ACX target), "chapters_<w>x<h>.png" with a text's chapter
// list, and "export_dialog.png", "settings_key_rejected.png". StudioPictures.TheCostOfABook...
// takes a book's estimate beside Run and the question before a costly run.
#include "quillsong/interfaces/desktop/windows/main_window.h"

#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/repositories/source_record_repository.h"
#include "quillsong/interfaces/desktop/app.h"
#include "quillsong/interfaces/desktop/dialogs/export_dialog.h"
#include "quillsong/interfaces/desktop/dialogs/preview_text_dialog.h"
#include "quillsong/interfaces/desktop/dialogs/pronunciation_dialog.h"
#include "quillsong/interfaces/desktop/pages/runs_page.h"
#include "quillsong/interfaces/desktop/pages/search_page.h"
#include "quillsong/interfaces/desktop/pages/setting_window.h"
#include "quillsong/interfaces/desktop/panels/chapter_list_panel.h"
#include "quillsong/interfaces/desktop/panels/first_run_hint.h"
#include "quillsong/interfaces/desktop/panels/result_card.h"
#include "quillsong/interfaces/desktop/support/preset_choices.h"
#include "quillsong/interfaces/desktop/widgets/delivery_choice.h"
#include "quillsong/interfaces/desktop/widgets/player_widget.h"
#include "quillsong/tools/fake_gemini_server.h"
#include "quillsong/user_data/data_dirs.h"

#include "desktop_test_support.h"
#include "support/test_env.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTableWidget>
#include <QTextEdit>
#include <QToolButton>

#include <cstdlib>
#include <utility>

#include <gtest/gtest.h>

namespace quillsong::desktop {
namespace {

using fakes::FakeGeminiServer;
using fakes::FakeReply;
using testing::MessageBoxRecorder;
using testing::ScopedEnv;
using testing::wait_until;

// Drives the real main window through scripted scenes against a local fake server and saves parts
// of the screen as PNG files. Each scene brings the window to a state, waits for the background
// work to show, and then calls save, which grabs the whole screen and cuts out a rectangle. The
// settings, the runtime key and the application's style sheet are shared by the whole process, so
// the tests set them before building a window and reset them at the end. The server must exist
// before its address goes into the environment.
void save(const QRect& area, const QString& folder, const char* name) {
    // The condition is never true, so this is a plain pause of 800 ms during which events are
    // handled.
    wait_until([] { return false; }, 800);  // let the windows paint
    QScreen* screen = QGuiApplication::primaryScreen();
    // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
    ASSERT_NE(screen, nullptr);
    // Window 0 means the whole screen, so the area is in screen coordinates and anything lying
    // over it is in the picture too. Saving does not create the folder: it must exist, or this
    // check fails.
    EXPECT_TRUE(screen->grabWindow(0).copy(area).save(
        folder + QLatin1Char('/') + QString::fromLatin1(name), "PNG"))
        << name;
}

// Gives the screen rectangle of a child widget, whose own geometry is relative to its parent. With
// margin 6, a 400 x 50 widget at (100, 200) gives 412 x 62 at (94, 194).
QRect global_rect(const QWidget* widget, int margin = 0) {
    return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size())
        .adjusted(-margin, -margin, margin, margin);
}

// Later scenes depend on these words: GPU has an entry in the pronunciation list, and "river bank"
// is what the search scene looks for.
const QString kLesson = QStringLiteral(
    "Today we learn how a river reaches the sea. The river starts as rain on the hills. It "
    "gathers into streams, and the streams meet in the valley.\n\nA GPU can draw a map of the "
    "river. The map shows every bend, every bridge and every town on the water.\n\nAt the coast "
    "the river slows down and spreads into a delta, where boats wait by the river bank.");

TEST(StudioPictures, TheStudioFromTheFirstStartToTheRunsPage) {
    const char* folder_text = std::getenv("QUILLSONG_STUDIO_PICTURES");
    // An empty value counts as not set, so the test never tries to write to a path that begins at
    // the root.
    if (folder_text == nullptr || *folder_text == '\0') {
        GTEST_SKIP() << "QUILLSONG_STUDIO_PICTURES not set";
    }
    const QString folder = QString::fromLocal8Bit(folder_text);
    user_data::reset_data_root();
    config::settings().sync_data_paths();
    config::set_runtime_api_key("");
    // Empties the key in the settings and keeps the old one for the end. The runtime key is
    // cleared as well, so that the window opens without a key and shows its first-start hint.
    const std::string env_key = std::exchange(config::settings().gemini_api_key, "");
    FakeGeminiServer server;
    ScopedEnv base_url("GEMINI_API_BASE_URL", server.base_url());
    // Questions are answered with Yes, so no message box holds up the script.
    MessageBoxRecorder boxes(QMessageBox::Yes);
    const auto policy = config::settings().adaptive_policy;
    // The old policy was copied just above, because this replaces it for the whole process until
    // the end of the test.
    config::settings().adaptive_policy = config::AdaptiveChunkPolicy{160, 60, 220, 0.6, true, true};
    load_stylesheet(*qApp);
    load_khmer_font(*qApp);

    Quillsong w;
    w.resize(1500, 980);
    w.show();
    ASSERT_TRUE(wait_until([&] { return w.isVisible(); }));
    // Has to be taken before a key is set, since the hint is part of the picture.
    save(w.frameGeometry(), folder, "first_run.png");

    w.first_run_hint->btn_open_settings->click();
    ASSERT_TRUE(wait_until([&] { return w.setting_window->isVisible(); }));
    save(w.setting_window->frameGeometry(), folder, "settings_first_run.png");
    w.setting_window->hide();

    // A key, a source and a pronunciation list; then a run that finishes and one that stops.
    config::set_runtime_api_key("demo-key");
    // The key went straight into the configuration, past the window, so the hint is brought up to
    // date by hand.
    w._update_first_run_hint();
    SourceRecordRepository().add_record(
        QStringLiteral("Notes on the river delta: the boats, the bank and the tides.")
            .toStdString(),
        "text", "manual");
    // The record was added through the repository and not through the window, so the list must be
    // read again.
    w._refresh_source_list_from_db();
    // Saved before the pronunciation choice is made below, so that the list is there to be chosen.
    w._save_pronunciation_list({{"GPU", "G-P-U"}, {"AI", "A I"}, {"Qt", "cute"}});
    w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
    select_choice(w.lang_combo, "en_neutral");
    select_choice(w.pron_combo, "(default)");
    w.category_combo->setCurrentText(QStringLiteral("Narration"));
    // Chosen again after the category, so that en_neutral stands when Run is clicked, whatever the
    // category change did to the language.
    select_choice(w.lang_combo, "en_neutral");
    w.text_area->setPlainText(kLesson);
    w.btn_run->click();
    // An empty tts_pair marks the end of the run; the other scenes wait on it in the same way.
    ASSERT_TRUE(wait_until([&] { return !w.tts_pair; }, 90000));
    // The loudness text can arrive after the run has ended, so it gets its own wait; without it
    // the card could be pictured half filled.
    ASSERT_TRUE(wait_until(
        [&] { return w.result_card->loudness->text().contains(QStringLiteral("LUFS")); }));
    // Without peaks the waveform would be blank in the pictures of the card and the player.
    ASSERT_TRUE(wait_until([&] { return !w.player->waveform->peaks().empty(); }));
    save(w.frameGeometry(), folder, "result_card.png");

    // Reports an audio device whatever the machine has, so that Play works under a virtual
    // display. The empty function given after the pause takes this probe away again.
    set_audio_device_probe([] { return true; });
    w.player->play();
    wait_until([] { return false; }, 1500);
    w.player->pause();
    set_audio_device_probe({});
    save(global_rect(w.player, 6), folder, "player.png");

    w.btn_preview_text->click();
    ASSERT_TRUE(w.preview_text_dialog);
    // The dialog opens before its content is ready; a document that is not null shows that there
    // is something to picture.
    ASSERT_TRUE(wait_until([&] { return !w.preview_text_dialog->document().is_null(); }));
    save(w.preview_text_dialog->frameGeometry(), folder, "preview_text.png");
    w.preview_text_dialog->close();

    w.btn_pronunciation->click();
    ASSERT_TRUE(w.pronunciation_dialog);
    save(w.pronunciation_dialog->frameGeometry(), folder, "pronunciation.png");
    w.pronunciation_dialog->btn_cancel->click();

    // The first run has already sent requests, so the wait below compares with this count and not
    // with zero.
    const std::size_t before = server.generate_requests().size();
    // The short parts make one chunk: its request hangs until Stop.
    server.push(FakeReply::hang(30.0));
    w.text_area->setPlainText(QStringLiteral(
        "Part one tells of the river and the rain.\n\nPart two tells of the boats on the "
        "river.\n\nPart three tells of the town by the sea."));
    w.btn_run->click();
    ASSERT_TRUE(wait_until([&] { return server.generate_requests().size() >= before + 1; }, 30000));
    // Clicked only once the request has reached the server, so that Stop meets a run in progress.
    // The wait of 20 seconds is shorter than the 30-second hang, so the run must end through Stop
    // and not because the reply ran out.
    w.btn_stop->click();
    ASSERT_TRUE(wait_until([&] { return !w.tts_pair; }, 20000));

    w.btn_nav_search->click();
    w.search_page->query_input->setText(QStringLiteral("river bank"));
    w.search_page->search_now();
    // The hits are waited for, as the search need not be finished when search_now returns.
    ASSERT_TRUE(wait_until([&] { return !w.search_page->hits().empty(); }));
    save(w.frameGeometry(), folder, "search.png");

    w.btn_nav_remote->click();
    w.runs_page->table->selectRow(0);
    save(w.frameGeometry(), folder, "runs.png");

    w.close();
    qApp->setStyleSheet(QString());
    // From here the shared settings get back the values kept at the start, and the demo key is
    // removed.
    config::settings().adaptive_policy = policy;
    config::settings().gemini_api_key = env_key;
    config::set_runtime_api_key("");
}

// "cost_estimate.png": a book's estimate beside Run; "cost_confirmation.png": the question a run
// above CONFIRM_COST_USD asks first (drawn as the real box draws it).
TEST(StudioPictures, TheCostOfABookBeforeItIsSent) {
    const char* folder_text = std::getenv("QUILLSONG_STUDIO_PICTURES");
    if (folder_text == nullptr || *folder_text == '\0') {
        GTEST_SKIP() << "QUILLSONG_STUDIO_PICTURES not set";
    }
    const QString folder = QString::fromLocal8Bit(folder_text);
    config::settings().sync_data_paths();
    config::set_runtime_api_key("demo-key");
    FakeGeminiServer server;
    ScopedEnv base_url("GEMINI_API_BASE_URL", server.base_url());
    load_stylesheet(*qApp);
    load_khmer_font(*qApp);

    Quillsong w;
    w.resize(1500, 980);
    w.show();
    ASSERT_TRUE(wait_until([&] { return w.isVisible(); }));
    w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
    select_choice(w.lang_combo, "en_neutral");
    QString book;
    // Repeats the lesson under 120 numbered headings, which makes a text long enough for its
    // estimate to pass the limit above which Run asks first.
    for (int chapter = 1; chapter <= 120; ++chapter) {
        book += QStringLiteral("Chapter %1\n\n").arg(chapter) + kLesson + QStringLiteral("\n\n");
    }
    w.text_area->setPlainText(book);
    // The estimate is worked out after the text is set, so it is waited for. Only the start of the
    // label is compared, which leaves the amount free.
    ASSERT_TRUE(wait_until(
        [&] { return w.cost_estimate->text().startsWith(QStringLiteral("Estimate: about $")); },
        60000));
    save(w.frameGeometry(), folder, "cost_estimate.png");

    // The answer is No, so the run must end at the question; the empty request list below confirms
    // that nothing was sent.
    MessageBoxRecorder boxes(QMessageBox::No);
    w.btn_run->click();
    // Also guards the index 0 used below: with no recorded box the test stops here and prints the
    // estimate.
    ASSERT_EQ(boxes.boxes().size(), 1u) << w.cost_estimate->text().toStdString();
    EXPECT_TRUE(server.generate_requests().empty());
    // The recorder kept only the question's texts, so a real box is built from them. It is opened
    // with show and not exec, which would block before the picture is taken.
    QMessageBox question(QMessageBox::Question, boxes.boxes()[0].title, boxes.boxes()[0].text,
                         QMessageBox::Yes | QMessageBox::No, &w);
    question.show();
    ASSERT_TRUE(wait_until([&] { return question.isVisible(); }));
    save(question.frameGeometry(), folder, "cost_confirmation.png");
    question.close();
    w.close();
    qApp->setStyleSheet(QString());
    config::set_runtime_api_key("");
}

TEST(StudioPictures, TheStudioOnThisScreen) {
    const char* folder_text = std::getenv("QUILLSONG_STUDIO_PICTURES");
    if (folder_text == nullptr || *folder_text == '\0') {
        GTEST_SKIP() << "QUILLSONG_STUDIO_PICTURES not set";
    }
    const QString folder = QString::fromLocal8Bit(folder_text);
    user_data::reset_data_root();
    config::settings().sync_data_paths();
    const std::string env_key = std::exchange(config::settings().gemini_api_key, "");
    config::set_runtime_api_key("demo-key");
    FakeGeminiServer server;
    ScopedEnv base_url("GEMINI_API_BASE_URL", server.base_url());
    MessageBoxRecorder boxes(QMessageBox::Yes);
    load_stylesheet(*qApp);
    load_khmer_font(*qApp);
    const QSize screen = QGuiApplication::primaryScreen()->size();
    // Becomes part of the file names, so runs on different screens do not overwrite each other: a
    // 1366 x 768 screen gives studio_1366x768.png.
    const QString size = QStringLiteral("%1x%2").arg(screen.width()).arg(screen.height());

    {
        // A run that needs attention: its only chunk is silence, and ACX is missed.
        server.push(FakeReply::silence(3.0), 20);
        Quillsong w;
        w.show();  // at the size it chooses for this screen
        ASSERT_TRUE(wait_until([&] { return w.isVisible(); }));
        w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
        // Picks the delivery target that the silent audio is to miss, so the card has a second
        // reason for attention besides the rejected chunk.
        w.delivery_choice->setCurrentText(QStringLiteral("ACX / Audible"));
        w.text_area->setPlainText(QStringLiteral("សួស្តី ពិភពលោក។"));
        w.btn_run->click();
        ASSERT_TRUE(wait_until([&] { return !w.tts_pair; }, 90000));
        // On a small screen the card can lie below the visible part of the centre, so it is
        // scrolled into view first.
        w.center_scroll->ensureWidgetVisible(w.result_card);
        // The temporary byte array lives until the whole call ends, so the pointer passed to save
        // stays valid while it is used.
        save(w.frameGeometry(), folder, ("studio_" + size + ".png").toLatin1().constData());

        w.btn_nav_remote->click();
        w.runs_page->table->selectRow(0);
        save(w.frameGeometry(), folder, ("runs_" + size + ".png").toLatin1().constData());
        // Back to the editor page, because the chapter picture shows the whole window.
        w.btn_nav_editor->click();

        // Drops the silent replies still queued, so that they do not reach a later request.
        server.clear_replies();
        w.text_area->setPlainText(
            QStringLiteral("# The River\n\nThe river starts as rain on the hills.\n\n"
                           "# The Valley\n\nThe streams meet in the valley.\n\n"
                           "# The Delta\n\nAt the coast the river spreads into a delta.\n\n"
                           "# The Sea\n\nAnd then the river reaches the sea."));
        // The list appears some time after the text is set. isHidden asks about the widget's own
        // state, so a list that is merely scrolled out of view or covered does not matter.
        ASSERT_TRUE(wait_until([&] { return !w.chapter_list->isHidden(); }));
        // Rows count from 0, so this clears the second entry and the picture shows both checked
        // and unchecked rows.
        w.chapter_list->list->item(1)->setCheckState(Qt::Unchecked);
        w.center_scroll->ensureWidgetVisible(w.text_area);
        save(w.frameGeometry(), folder, ("chapters_" + size + ".png").toLatin1().constData());

        // The run's id is the name of the folder that holds the final audio: a path ending in
        // r1/final.wav would give r1. This relies on the finished run above having filled the
        // card's facts.
        const QString run_id = QString::fromStdString(
            w.result_card->facts()->final_path.parent_path().filename().string());
        // Declared after the window that is its parent, so it is destroyed first and the parent
        // does not delete an object on the stack.
        ExportDialog dialog(run_id.toStdString(), &w);
        dialog.author_edit->setText(QStringLiteral("A. Teacher"));
        dialog.show();
        save(dialog.frameGeometry(), folder, "export_dialog.png");
        dialog.close();
        w.close();
    }
    {
        // A wrong key at Connect.
        server.set_expected_key("AIzaSyTheRightKey99");
        config::set_runtime_api_key("");
        // The data folder is laid out first and then pointed at, both before the settings window
        // is built, so that the window starts with a chosen folder.
        const auto chosen = user_data::default_data_dir() / "chosen";
        user_data::ensure_structure(chosen);
        user_data::write_pointer(chosen);
        SettingWindow settings(nullptr);
        settings.show();
        settings.api_key_input->setText(QStringLiteral("wrong-key"));
        settings.btn_add_api_key->click();
        // The key is checked in the background; a picture taken earlier would show the check still
        // running and not the refusal.
        ASSERT_TRUE(wait_until([&] { return !settings.checking_key(); }));
        save(settings.frameGeometry(), folder, "settings_key_rejected.png");
        settings.close();
    }
    qApp->setStyleSheet(QString());
    // Puts back the key taken out at the start, so that later tests in this process find the
    // settings as they were.
    config::settings().gemini_api_key = env_key;
    config::set_runtime_api_key("");
}

}  // namespace
}  // namespace quillsong::desktop
