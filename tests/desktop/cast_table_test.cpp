// The cast table and the marked editor against the fake Gemini server over loopback: proposing a
// cast fills the table and marks each character's quoted lines in the editor exactly where the
// cast's offsets say (English and Khmer stories), a click on a marked line gives it to another
// speaker and keeps that in cast.json, "Design voices for the cast" fills the voice column with
// designed voices whose kept samples play, and a run speaks each quoted line in its speaker's
// voice.
#include "quillsong/interfaces/desktop/windows/main_window.h"

#include "quillsong/application/services/cast_voice_designer.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/storage/designed_voices.h"
#include "quillsong/interfaces/desktop/panels/cast_panel.h"
#include "quillsong/interfaces/desktop/app.h"
#include "quillsong/interfaces/desktop/support/preset_choices.h"
#include "quillsong/interfaces/desktop/widgets/player_widget.h"
#include "quillsong/tools/fake_gemini_server.h"
#include "quillsong/user_data/data_dirs.h"

#include "desktop_test_support.h"
#include "support/test_env.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace quillsong::desktop {
namespace {

namespace fs = std::filesystem;
using fakes::FakeGeminiServer;
using testing::MessageBoxRecorder;
using testing::ScopedEnv;
using testing::ScopedHome;
using testing::wait_until;

fs::path dialogue_file(const char* name) {
    return fs::path(QUILLSONG_TEST_DATA_DIR).parent_path().parent_path() / "text" / "data" /
           "dialogue" / name;
}

// A cast line's offsets (code points) in the editor's text, from a mark's positions.
std::pair<std::size_t, std::size_t> point_range(const QString& text, int begin, int end) {
    return {static_cast<std::size_t>(text.left(begin).toUcs4().size()),
            static_cast<std::size_t>(text.left(end).toUcs4().size())};
}

class CastTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config::settings().sync_data_paths();
        config::set_runtime_api_key("test-key");
    }
    void TearDown() override { config::set_runtime_api_key(""); }

    // A window showing `story`, its cast proposed by the fake's text model.
    void propose(Quillsong& w, const char* story) {
        w.resize(1300, 760);
        w.show();
        ASSERT_TRUE(wait_until([&] { return !w.voices_pair; }));
        w.text_area->setPlainText(QString::fromStdString(testing::read_text(dialogue_file(story))));
        w.cast_panel->btn_propose->click();
        ASSERT_TRUE(wait_until([&] { return !w.cast_propose_pair; }, 20000));
        ASSERT_TRUE(w.cast.has_value()) << w.status_label->text().toStdString();
        ASSERT_TRUE(wait_until([&] { return !w.text_area->extraSelections().isEmpty(); }));
    }

    ScopedHome home;
    FakeGeminiServer server;
    ScopedEnv base_url{"GEMINI_API_BASE_URL", server.base_url()};
    MessageBoxRecorder boxes;
};

TEST_F(CastTableTest, ProposingACastFillsTheTableAndTheMarksMatchItsLines) {
    struct Story {
        const char* file;
        QStringList rows;   // Character column
        QStringList lines;  // Lines column
    };
    const std::vector<Story> stories = {
        {"lantern_english.txt", {"Narrator", "Mara", "Tomas", "Ilya"}, {"0", "3", "2", "1"}},
        {"river_khmer.txt", {"Narrator", "សុភា", "លោកតា"}, {"0", "1", "1"}},
    };
    for (const Story& story : stories) {
        SCOPED_TRACE(story.file);
        fs::remove(cast_path());  // each story's window starts without a cast
        Quillsong w;
        propose(w, story.file);
        const application::Cast& cast = *w.cast;
        EXPECT_EQ(application::read_cast_file(cast_path()).lines.size(), cast.lines.size());

        QStringList rows;
        QStringList lines;
        for (int row = 0; row < w.cast_panel->table->rowCount(); ++row) {
            rows << w.cast_panel->table->item(row, 0)->text();
            lines << w.cast_panel->table->item(row, 1)->text();
            EXPECT_EQ(w.cast_panel->voice_box(row)->currentData().toString().toStdString(),
                      cast.speaker_voice(w.cast_panel->row_speaker(row).toStdString()));
            EXPECT_NE(w.cast_panel->sample_button(row), nullptr);
        }
        EXPECT_EQ(rows, story.rows);
        EXPECT_EQ(lines, story.lines);
        EXPECT_TRUE(w.cast_panel->btn_design->isEnabled());

        // One mark per character line, exactly at the line's place, in its speaker's colour.
        const QString text = w.text_area->toPlainText();
        const auto marks = w.text_area->extraSelections();
        ASSERT_EQ(static_cast<std::size_t>(marks.size()),
                  cast.lines.size() - cast.line_count(application::kNarrator));
        int k = 0;
        for (const application::CastLine& line : cast.lines) {
            if (line.speaker == application::kNarrator) {
                continue;
            }
            const QTextCursor& mark = marks[k++].cursor;
            EXPECT_EQ(point_range(text, mark.selectionStart(), mark.selectionEnd()),
                      std::make_pair(line.begin, line.end))
                << line.text;
            EXPECT_EQ(mark.selectedText().toStdString(), line.text);
            int index = 0;
            while (cast.characters[static_cast<std::size_t>(index)].name != line.speaker) {
                ++index;
            }
            EXPECT_EQ(marks[k - 1].format.background().color(), speaker_colour(index, true));
        }
    }
}

TEST_F(CastTableTest, MarksFollowTheTextWhenItMovesAndLeaveOutLinesNoLongerInIt) {
    Quillsong w;
    propose(w, "lantern_english.txt");
    const application::Cast cast = *w.cast;
    // Text put before the story moves every line; editing one line's words unmarks it alone.
    QString text =
        QStringLiteral("A foreword, with “quotes” of its own.\n\n") + w.text_area->toPlainText();
    text.replace(QStringLiteral("Nobody could have known"), QStringLiteral("Nobody knew"));
    w.text_area->setPlainText(text);
    ASSERT_TRUE(wait_until([&] {
        return w.text_area->extraSelections().size() ==
               static_cast<qsizetype>(cast.lines.size()) - 1;
    }));
    for (const QTextEdit::ExtraSelection& mark : w.text_area->extraSelections()) {
        const std::string words = mark.cursor.selectedText().toStdString();
        EXPECT_TRUE(std::any_of(cast.lines.begin(), cast.lines.end(), [&words](const auto& line) {
            return line.text == words;
        })) << words;
    }
    EXPECT_TRUE(w._cast_for_run().has_value());

    // Another text altogether: nothing marked, and a run does not take the cast's narrator.
    w.text_area->setPlainText(QStringLiteral("“Good morning,” said the teacher."));
    ASSERT_TRUE(wait_until([&] { return w.text_area->extraSelections().isEmpty(); }));
    EXPECT_FALSE(w._cast_for_run().has_value());
    EXPECT_TRUE(w.cast_panel->note->text().startsWith(QStringLiteral("None of the cast's lines")))
        << w.cast_panel->note->text().toStdString();
}

TEST_F(CastTableTest, AClickOnAMarkedLineGivesItToAnotherSpeaker) {
    Quillsong w;
    propose(w, "lantern_english.txt");
    const std::size_t ilya_line = 4;
    ASSERT_EQ(w.cast->lines[ilya_line].speaker, "Ilya");

    // A plain click inside the line's words opens "Spoken by" with its speaker ticked.
    const int inside = w.cast_marks[ilya_line].first + 3;
    QTextCursor cursor(w.text_area->document());
    cursor.setPosition(inside);
    const QPoint at = w.text_area->cursorRect(cursor).center();
    QWidget* viewport = w.text_area->viewport();
    QMouseEvent press(QEvent::MouseButtonPress, at, viewport->mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, viewport->mapToGlobal(at), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &press);
    QApplication::sendEvent(viewport, &release);
    ASSERT_TRUE(wait_until([&] { return !w.speaker_menu.isNull(); }));
    QStringList offered;
    QAction* mara = nullptr;
    for (QAction* action : w.speaker_menu->actions()) {
        if (action->isCheckable()) {
            offered << action->data().toString();
            EXPECT_EQ(action->isChecked(), action->data().toString() == QStringLiteral("Ilya"));
        }
        if (action->data().toString() == QStringLiteral("Mara")) {
            mara = action;
        }
    }
    EXPECT_EQ(offered, (QStringList{"narrator", "Mara", "Tomas", "Ilya"}));
    ASSERT_NE(mara, nullptr);
    mara->trigger();

    // Kept in cast.json; the table counts it and the mark takes Mara's colour.
    EXPECT_EQ(w.cast->lines[ilya_line].speaker, "Mara");
    const application::Cast kept = application::read_cast_file(cast_path());
    EXPECT_EQ(kept.lines[ilya_line].speaker, "Mara");
    EXPECT_EQ(kept.line_count("Mara"), 4u);
    EXPECT_EQ(w.cast_panel->table->item(1, 1)->text(), QStringLiteral("4"));
    const auto marks = w.text_area->extraSelections();
    const auto it = std::find_if(marks.begin(), marks.end(), [&](const auto& mark) {
        return mark.cursor.selectionStart() == w.cast_marks[ilya_line].first;
    });
    ASSERT_NE(it, marks.end());
    EXPECT_EQ(it->format.background().color(), speaker_colour(0, true));

    // Given to the narrator, the line is no longer marked, and a plain click opens nothing.
    w._set_line_speaker(static_cast<int>(ilya_line), QStringLiteral("narrator"));
    EXPECT_EQ(application::read_cast_file(cast_path()).lines[ilya_line].speaker, "narrator");
    EXPECT_EQ(w.text_area->extraSelections().size(), marks.size() - 1);
    w.speaker_menu->close();
    ASSERT_TRUE(wait_until([&] { return w.speaker_menu.isNull(); }));
    QApplication::sendEvent(viewport, &press);
    QApplication::sendEvent(viewport, &release);
    wait_until([] { return false; }, 200);
    EXPECT_TRUE(w.speaker_menu.isNull());

    // A new proposal asks first: No keeps the speakers changed by hand.
    w.cast_panel->btn_propose->click();
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].kind, MessageKind::kQuestion);
    EXPECT_FALSE(w.cast_propose_pair);
    EXPECT_EQ(w.cast->lines[ilya_line].speaker, "narrator");
}

TEST_F(CastTableTest, DesignVoicesForTheCastFillsTheVoiceColumnAndTheSamplesPlay) {
    Quillsong w;
    propose(w, "river_khmer.txt");
    server.clear_requests();
    set_audio_device_probe([] { return true; });
    w.cast_panel->btn_design->click();
    ASSERT_TRUE(wait_until([&] { return !w.cast_design_pair; }, 20000));
    ASSERT_TRUE(boxes.boxes().empty()) << boxes.boxes()[0].text.toStdString();

    const application::Cast kept = application::read_cast_file(cast_path());
    std::size_t posts = 0;
    for (const auto& request : server.requests()) {
        posts += request.method == "POST" && request.path == "/v1beta/voices" ? 1 : 0;
    }
    EXPECT_EQ(posts, kept.characters.size());
    for (int row = 1; row < w.cast_panel->table->rowCount(); ++row) {
        const QComboBox* box = w.cast_panel->voice_box(row);
        const std::string voice = box->currentData().toString().toStdString();
        EXPECT_TRUE(application::is_designed_voice(voice)) << voice;
        EXPECT_EQ(kept.characters[static_cast<std::size_t>(row - 1)].voice, voice);
        EXPECT_EQ(box->itemText(0), QStringLiteral("Your voices"));
        EXPECT_TRUE(box->currentText().startsWith(w.cast_panel->row_speaker(row)))
            << box->currentText().toStdString();
    }
    // The narrator keeps its prebuilt voice; the main voice box lists the new voices too.
    EXPECT_EQ(w.cast_panel->voice_box(0)->currentData().toString().toStdString(),
              kept.narrator_voice);
    EXPECT_EQ(w.voice_combo->itemText(0), QStringLiteral("Your voices"));

    // A designed voice plays its kept sample, with no request.
    server.clear_requests();
    w.cast_panel->sample_button(1)->click();
    const auto stored = DesignedVoiceStore().find(kept.characters[0].voice);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(w.player->file(), fs::path(stored->sample_path));
    EXPECT_FALSE(w.cast_sample_pair);
    EXPECT_TRUE(server.generate_requests().empty());
    // The narrator's prebuilt voice speaks a sample on a worker.
    w.cast_panel->sample_button(0)->click();
    ASSERT_TRUE(w.cast_sample_pair);
    ASSERT_TRUE(wait_until([&] { return !w.cast_sample_pair; }, 60000));
    ASSERT_FALSE(server.generate_requests().empty());
    EXPECT_EQ(server.generate_requests()[0].voice(), kept.narrator_voice);
    EXPECT_NE(w.player->file().string().find(kPreviewsFolder), std::string::npos)
        << w.player->file();
    set_audio_device_probe({});
}

TEST_F(CastTableTest, ARunSpeaksEachQuotedLineInItsSpeakersVoice) {
    Quillsong w;
    propose(w, "lantern_english.txt");
    // A voice picked in the table reaches the run.
    QComboBox* tomas = w.cast_panel->voice_box(2);
    tomas->setCurrentIndex(tomas->findData(QStringLiteral("Fenrir")));
    EXPECT_EQ(application::read_cast_file(cast_path()).character("Tomas")->voice, "Fenrir");
    w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
    select_choice(w.lang_combo, "en_neutral");
    server.clear_requests();
    w.btn_run->click();
    ASSERT_TRUE(wait_until([&] { return !w.tts_pair; }, 90000));
    const application::Cast& cast = *w.cast;
    std::size_t quoted = 0;
    for (const fakes::FakeSpokenPart& part : server.spoken_parts()) {
        for (const application::CastLine& line : cast.lines) {
            if (part.text.find(line.text) != std::string::npos && !part.speaker.empty()) {
                EXPECT_EQ(part.speaker, line.speaker) << part.text;
                EXPECT_EQ(part.voice, cast.speaker_voice(line.speaker)) << part.text;
                ++quoted;
            } else if (part.text.find(line.text) != std::string::npos) {
                EXPECT_EQ(part.voice, cast.voice_of(line)) << part.text;
                ++quoted;
            }
        }
    }
    EXPECT_GE(quoted, cast.lines.size());
    EXPECT_TRUE(w.output_info->toPlainText().contains(
        QStringLiteral("Cast: 6 of 6 line(s) kept their speaker")))
        << w.output_info->toPlainText().toStdString();
    // Unticked, the run speaks with the voice box's voice alone.
    w.cast_panel->chk_use->setChecked(false);
    EXPECT_FALSE(w._cast_for_run().has_value());
}

TEST_F(CastTableTest, WithACastTheStudioFitsLaptopScreens) {
    {
        Quillsong w;
        propose(w, "lantern_english.txt");  // kept in cast.json for the next windows
    }
    // The program's own font and style sheet, as the studio starts with them; put back after.
    const QFont font = QApplication::font();
    const QString sheet = qApp->styleSheet();
    load_khmer_font(*qApp);
    load_stylesheet(*qApp);
    for (const QSize screen : {QSize(1346, 728), QSize(1004, 660)}) {
        SCOPED_TRACE(screen.width());
        Quillsong w;
        ASSERT_TRUE(w.cast.has_value());
        w.resize(screen);
        w._restore_column_widths();
        w.show();
        w.text_area->setPlainText(
            QString::fromStdString(testing::read_text(dialogue_file("lantern_english.txt"))));
        ASSERT_TRUE(wait_until([&] { return !w.text_area->extraSelections().isEmpty(); }));
        wait_until([] { return false; }, 100);
        EXPECT_TRUE(w.cast_panel->table->isVisible());
        EXPECT_EQ(testing::layout_faults(w.stack->widget(0)), QStringList());
        EXPECT_FALSE(w.center_scroll->horizontalScrollBar()->isVisible());
        w.close();
    }
    qApp->setStyleSheet(sheet);
    QApplication::setFont(font);
}

// docs/pictures/cast_table.png and cast_speaker_menu.png (not a check): the cast of a Khmer and an
// English story with its designed voices, the editor's marks, and the "Spoken by" menu of a
// line, on the screen the caller gives (1366x768):
//
//   xvfb-run -a -s '-screen 0 1366x768x24' env QT_QPA_PLATFORM=xcb
//       QUILLSONG_STUDIO_PICTURES=docs/pictures build/bin/test_desktop
//       --gtest_filter='StudioPictures.TheCastTableAndTheMarkedEditor'
TEST(StudioPictures, TheCastTableAndTheMarkedEditor) {
    const char* folder_text = std::getenv("QUILLSONG_STUDIO_PICTURES");
    if (folder_text == nullptr || *folder_text == '\0') {
        GTEST_SKIP() << "QUILLSONG_STUDIO_PICTURES not set";
    }
    const QString folder = QString::fromLocal8Bit(folder_text);
    ScopedHome home;
    user_data::reset_data_root();
    config::settings().sync_data_paths();
    FakeGeminiServer server;
    ScopedEnv base_url("GEMINI_API_BASE_URL", server.base_url());
    config::set_runtime_api_key("demo-key");
    MessageBoxRecorder boxes;
    load_stylesheet(*qApp);
    load_khmer_font(*qApp);
    {
        Quillsong w;
        w.show();  // at the size it chooses for this screen
        ASSERT_TRUE(wait_until([&] { return w.isVisible() && !w.voices_pair; }));
        w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
        // The paragraphs of the two stories that hold dialogue.
        const auto paragraphs = [](const char* name, int first, int last) {
            const QStringList all = QString::fromStdString(testing::read_text(dialogue_file(name)))
                                        .split(QStringLiteral("\n\n"));
            return all.mid(first, last - first + 1).join(QStringLiteral("\n\n"));
        };
        w.text_area->setPlainText(paragraphs("river_khmer.txt", 2, 3) + QStringLiteral("\n\n") +
                                  paragraphs("lantern_english.txt", 2, 5).trimmed());
        w.cast_panel->btn_propose->click();
        ASSERT_TRUE(wait_until([&] { return !w.cast_propose_pair; }, 20000));
        ASSERT_TRUE(w.cast.has_value());
        w.cast_panel->btn_design->click();
        ASSERT_TRUE(wait_until([&] { return !w.cast_design_pair; }, 20000));
        // One character back on a prebuilt voice, as a user may choose.
        QComboBox* last = w.cast_panel->voice_box(w.cast_panel->table->rowCount() - 1);
        last->setCurrentIndex(last->findData(QStringLiteral("Fenrir")));
        wait_until([] { return false; }, 400);
        // The editor and the whole table.
        w.center_scroll->verticalScrollBar()->setValue(
            w.text_area->mapTo(w.center_scroll->widget(), QPoint(0, 0)).y() - 2);
        w.center_scroll->ensureWidgetVisible(w.cast_panel->table, 0, 6);
        w.status_label->clear();  // the line under the table, half in view
        QCoreApplication::processEvents();
        wait_until([] { return false; }, 800);
        QScreen* screen = QGuiApplication::primaryScreen();
        ASSERT_NE(screen, nullptr);
        EXPECT_TRUE(screen->grabWindow(0)
                        .copy(w.frameGeometry())
                        .save(folder + QStringLiteral("/cast_table.png"), "PNG"));

        // A click on Tomas's first line: "Spoken by", to give it to someone else.
        const std::size_t line = 4;
        ASSERT_EQ(w.cast->lines[line].speaker, "Tomas");
        QTextCursor cursor(w.text_area->document());
        cursor.setPosition(w.cast_marks[line].first + 4);
        const QRect at = w.text_area->cursorRect(cursor);
        w._show_speaker_menu(static_cast<int>(line),
                             w.text_area->viewport()->mapToGlobal(at.bottomLeft()));
        ASSERT_TRUE(wait_until([&] { return w.speaker_menu && w.speaker_menu->isVisible(); }));
        wait_until([] { return false; }, 600);
        EXPECT_TRUE(screen->grabWindow(0)
                        .copy(w.frameGeometry())
                        .save(folder + QStringLiteral("/cast_speaker_menu.png"), "PNG"));
        w.speaker_menu->close();
        w.close();
    }
    qApp->setStyleSheet(QString());
    config::set_runtime_api_key("");
}

}  // namespace
}  // namespace quillsong::desktop
