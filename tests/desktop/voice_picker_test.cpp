// The voice picker against the fake Gemini server over loopback: the designed voices of the data
// folder and of the Voices API listed first under their own heading, the prebuilt ones after, and
// a run that speaks with a picked designed voice's id.
#include "quillsong/interfaces/desktop/windows/main_window.h"

#include "quillsong/interfaces/desktop/app.h"
#include "quillsong/config/settings.h"
#include "quillsong/interfaces/desktop/dialogs/voice_design_dialog.h"
#include "quillsong/interfaces/desktop/support/preset_choices.h"
#include "quillsong/interfaces/desktop/widgets/player_widget.h"
#include "quillsong/user_data/data_dirs.h"
#include "quillsong/infrastructure/providers/gemini_voices_client.h"
#include "quillsong/infrastructure/storage/designed_voices.h"
#include "quillsong/tools/fake_gemini_server.h"

#include "desktop_test_support.h"
#include "support/test_env.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMediaPlayer>
#include <QPlainTextEdit>
#include <QScreen>
#include <QUrl>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <tuple>

namespace quillsong::desktop {
namespace {

using fakes::FakeGeminiServer;
using testing::MessageBoxRecorder;
using testing::ScopedEnv;
using testing::ScopedHome;
using testing::wait_until;

// Reads every row in display order. Headings are rows like the others, so they appear in the
// result and count in the row numbers used by the tests.
QStringList items(const QComboBox* box) {
    QStringList out;
    for (int i = 0; i < box->count(); ++i) {
        out << box->itemText(i);
    }
    return out;
}

// Member order matters here: the temporary home comes first, and the server must be running before
// base_url can take its address. Destruction goes the other way, so the environment variable is
// restored before the server ends. A new member that depends on one of these belongs below it.
class VoicePickerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The members are built before SetUp runs, so the data paths are worked out from the
        // temporary home and not from the real one.
        config::settings().sync_data_paths();
        config::set_runtime_api_key("test-key");
    }
    // The runtime key outlives the fixture object, so it is cleared for the tests that follow in
    // the same process.
    void TearDown() override { config::set_runtime_api_key(""); }

    ScopedHome home;
    FakeGeminiServer server;
    ScopedEnv base_url{"GEMINI_API_BASE_URL", server.base_url()};
    MessageBoxRecorder boxes;
};

TEST_F(VoicePickerTest, DesignedVoicesComeFirstUnderTheirHeadingThenThePrebuiltOnes) {
    // One voice designed elsewhere (the API holds it, the data folder does not), one kept here.
    const GeminiVoice remote = GeminiVoicesClient("test-key")
                                   .design({.display_name = "Old Monk",
                                            .description = "An old monk, slow and deep.",
                                            .gender = "male"});
    const GeminiVoice kept = GeminiVoicesClient("test-key")
                                 .design({.display_name = "Teacher Dara",
                                          .description = "A warm teacher from Phnom Penh."});
    // This record has the id of a voice the API holds too, yet the list expected below shows it
    // once. The design call above gave no gender, so the "female" in the expected row has to come
    // from this local record.
    DesignedVoiceStore().save({.id = kept.id,
                               .name = "Teacher Dara",
                               .description = "A warm teacher from Phnom Penh.",
                               .gender = "female"});

    Quillsong w;
    // The list is loaded in the background. An empty voices_pair tells that the loading is over,
    // and the second condition that it brought designed voices.
    ASSERT_TRUE(wait_until([&] { return !w.voices_pair && !w.designed_voices.empty(); }));
    EXPECT_TRUE(w.voices_offline_reason.isEmpty()) << w.voices_offline_reason.toStdString();
    // Rows 0 and 3 are headings, 1 and 2 the designed voices, 4 and 5 the prebuilt ones. The
    // locally kept voice comes first although it was designed second.
    EXPECT_EQ(
        items(w.voice_combo),
        (QStringList{"Your voices", "Teacher Dara \u2013 female, A warm teacher from Phnom Penh.",
                     "Old Monk \u2013 male, An old monk, slow and deep.", "Prebuilt voices",
                     "Kore \u2013 female, warm, steady", "Charon \u2013 male, calm, informative"}));
    // The headings are never picked; the prebuilt choice of the category stays selected.
    const auto* model = qobject_cast<QStandardItemModel*>(w.voice_combo->model());
    // An assertion rather than an expectation, because the next lines dereference the model.
    ASSERT_NE(model, nullptr);
    // NoItemFlags makes a row neither enabled nor selectable, so mouse and keyboard pass over the
    // heading.
    EXPECT_EQ(model->item(0)->flags(), Qt::NoItemFlags);
    EXPECT_EQ(model->item(3)->flags(), Qt::NoItemFlags);
    EXPECT_EQ(w.voice_combo->currentData().toString(), QStringLiteral("charon"));

    // Row 2 is Old Monk, because the heading in row 0 counts. The data of the row is the voice's
    // id, which is what a run needs, and not the shown text.
    w.voice_combo->setCurrentIndex(2);
    EXPECT_EQ(w.voice_combo->currentData().toString(), QString::fromStdString(remote.id));
    EXPECT_TRUE(w.voice_combo->toolTip().startsWith(QStringLiteral("An old monk, slow and deep.")))
        << w.voice_combo->toolTip().toStdString();
    // Another category keeps the designed voices and the pick.
    w.category_combo->setCurrentText(QStringLiteral("News"));
    EXPECT_EQ(items(w.voice_combo).first(), QStringLiteral("Your voices"));
}

TEST_F(VoicePickerTest, WithoutAKeyThePickerListsTheCompiledInVoices) {
    // This undoes the key from SetUp and has to come before the window is built, as the window
    // begins to load voices without being asked.
    config::set_runtime_api_key("");
    Quillsong w;
    // Here the end of the loading is known by a reason for being offline, since no designed voice
    // will arrive.
    ASSERT_TRUE(wait_until([&] { return !w.voices_pair && !w.voices_offline_reason.isEmpty(); }));
    // With no designed voices the headings are left out as well, so the two prebuilt voices are
    // rows 0 and 1.
    EXPECT_EQ(items(w.voice_combo), (QStringList{"Kore \u2013 female, warm, steady",
                                                 "Charon \u2013 male, calm, informative"}));
    // The missing key is noticed before anything is sent: the server saw no request at all.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(VoicePickerTest, ARunWithAPickedDesignedVoiceSpeaksWithItsId) {
    const GeminiVoice made = GeminiVoicesClient("test-key")
                                 .design({.display_name = "Narrator",
                                          .description = "A calm narrator with a low voice."});
    DesignedVoiceStore().save({.id = made.id, .name = "Narrator", .description = "A calm one."});
    Quillsong w;
    ASSERT_TRUE(wait_until([&] { return !w.voices_pair && !w.designed_voices.empty(); }));
    // The row is looked up by id, so the test does not depend on the order of the list. findData
    // gives -1 for an unknown id, which would leave the box with no selection.
    w.voice_combo->setCurrentIndex(w.voice_combo->findData(QString::fromStdString(made.id)));
    w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
    w.text_area->setPlainText(QStringLiteral("សួស្តី ពិភពលោក។"));
    w.btn_run->click();
    // tts_pair becomes empty when the run is over, well or badly, so the status text has to be
    // checked next. If it is not "Done.", the first message box, if there was one, explains the
    // failure.
    ASSERT_TRUE(wait_until([&] { return !w.tts_pair; }, 60000));
    ASSERT_EQ(w.status_label->text(), QStringLiteral("Done."))
        << (boxes.boxes().empty() ? std::string() : boxes.boxes()[0].text.toStdString());
    const auto spoken = server.generate_requests();
    // Without this check the loop below would pass on an empty list and prove nothing.
    ASSERT_FALSE(spoken.empty());
    // A run may send several requests, and each of them must carry the picked id, or the voice
    // would change partway through the speech.
    for (const auto& request : spoken) {
        EXPECT_EQ(request.voice(), made.id);
    }
}

// Counts the requests that create a voice. Method and path must both match, so a GET on the same
// path is not counted.
std::size_t design_posts(const FakeGeminiServer& server) {
    std::size_t count = 0;
    for (const auto& request : server.requests()) {
        count += request.method == "POST" && request.path == "/v1beta/voices" ? 1 : 0;
    }
    return count;
}

TEST_F(VoicePickerTest, ADesignedVoiceIsHeardSavedAndPicked) {
    Quillsong w;
    // Waits for the first loading to end before the dialog opens. Nothing has been designed yet,
    // so there is no list of voices to wait for.
    ASSERT_TRUE(wait_until([&] { return !w.voices_pair; }));
    w.btn_design_voice->click();
    ASSERT_TRUE(w.voice_design_dialog);
    VoiceDesignDialog& dialog = *w.voice_design_dialog;
    EXPECT_FALSE(dialog.btn_design->isEnabled());  // a name and a description first
    EXPECT_FALSE(dialog.btn_save->isEnabled());
    dialog.name_edit->setText(QStringLiteral("Sokha"));
    dialog.description_edit->setPlainText(
        QStringLiteral("A warm, calm Cambodian teacher in her forties, clear standard Khmer"));
    // The row is chosen by its data, the language code, so a reworded label does not break the
    // test.
    dialog.language_combo->setCurrentIndex(dialog.language_combo->findData("km-KH"));
    dialog.gender_combo->setCurrentIndex(dialog.gender_combo->findData("female"));
    // The player is told that a sound device exists (its own test covers the machine without).
    set_audio_device_probe([] { return true; });
    dialog.btn_design->click();
    ASSERT_TRUE(wait_until([&] { return !dialog.design_pair; }, 30000));
    // The player has been handed the sample by now. Clearing the probe before the checks below
    // means that a failing one does not leave the lambda in place for later tests.
    set_audio_device_probe({});
    ASSERT_TRUE(dialog.designed) << dialog.message_label->text().toStdString();
    EXPECT_EQ(design_posts(server), 1u);
    // Taken by value, so the checks after Save do not rely on what the dialog still holds.
    const DesignedVoice made = *dialog.designed;
    EXPECT_TRUE(made.id.starts_with("voice_")) << made.id;
    // The sample is in the data folder's voices folder and loaded in the studio's player.
    EXPECT_EQ(std::filesystem::path(made.sample_path),
              DesignedVoiceStore().sample_path_of(made.id));
    EXPECT_TRUE(std::filesystem::is_regular_file(made.sample_path));
    EXPECT_EQ(w.media_player->source(),
              QUrl::fromLocalFile(QString::fromStdString(made.sample_path)));
    EXPECT_EQ(w.status_label->text(), QStringLiteral("Playing the designed voice's sample..."));
    // Nothing is kept before Save.
    EXPECT_FALSE(DesignedVoiceStore().find(made.id));

    ASSERT_TRUE(dialog.btn_save->isEnabled());
    // Storing the voice and selecting it in the picker both happen within the click: the checks
    // below follow without a wait. The dialog is not touched again after this line.
    dialog.btn_save->click();
    const auto kept = DesignedVoiceStore().find(made.id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->name, "Sokha");
    EXPECT_EQ(kept->language_code, "km-KH");
    EXPECT_EQ(kept->gender, "female");
    EXPECT_EQ(w.voice_combo->currentData().toString(), QString::fromStdString(made.id));
    // The first designed voice also brings the headings into a list that had none.
    EXPECT_EQ(w.voice_combo->itemText(0), QStringLiteral("Your voices"));
    // The count is still 1 after Save, so saving keeps the voice already made and does not design
    // another.
    EXPECT_EQ(design_posts(server), 1u);
}

TEST_F(VoicePickerTest, AFailedDesignIsSaidInWords) {
    config::set_runtime_api_key("");
    Quillsong w;
    w.btn_design_voice->click();
    ASSERT_TRUE(w.voice_design_dialog);
    VoiceDesignDialog& dialog = *w.voice_design_dialog;
    dialog.name_edit->setText(QStringLiteral("Sokha"));
    dialog.description_edit->setPlainText(QStringLiteral("A calm teacher"));
    // The button can be clicked because a name and a description are present; the missing key
    // comes to light in the design itself.
    dialog.btn_design->click();
    ASSERT_TRUE(wait_until([&] { return !dialog.design_pair; }));
    EXPECT_FALSE(dialog.designed);
    // Only the start of the message is compared, so the wording of the error after the prefix may
    // change freely.
    EXPECT_TRUE(dialog.message_label->text().startsWith(
        QStringLiteral("The voice could not be designed: RuntimeError: ")))
        << dialog.message_label->text().toStdString();
    EXPECT_FALSE(dialog.btn_save->isEnabled());
    // After a failure there is nothing to save, but the user can try again with the fields as they
    // are.
    EXPECT_TRUE(dialog.btn_design->isEnabled());
    EXPECT_EQ(design_posts(server), 0u);
}

// Pictures for docs/pictures (not a check), under Xvfb as the other studio pictures:
// "voice_picker.png" (the open picker with your voices first), "voice_design.png" (the dialog
// after a design).
TEST(StudioPictures, YourVoicesInThePickerAndDesigningOne) {
    // An unset variable and an empty one both skip the test, so a normal test run needs no display
    // and writes no pictures.
    const char* folder_text = std::getenv("QUILLSONG_STUDIO_PICTURES");
    if (folder_text == nullptr || *folder_text == '\0') {
        GTEST_SKIP() << "QUILLSONG_STUDIO_PICTURES not set";
    }
    const QString folder = QString::fromLocal8Bit(folder_text);
    // This test has no fixture, so it builds the same surroundings by hand and in the same order:
    // home, data paths, server, address, key.
    ScopedHome home;
    user_data::reset_data_root();
    config::settings().sync_data_paths();
    FakeGeminiServer server;
    ScopedEnv base_url("GEMINI_API_BASE_URL", server.base_url());
    config::set_runtime_api_key("demo-key");
    MessageBoxRecorder boxes;
    load_stylesheet(*qApp);
    load_khmer_font(*qApp);
    // A failed ASSERT in here leaves the lambda and not the test, so the steps after the call
    // still run. The area is in global screen coordinates.
    const auto grab = [&folder](const QRect& area, const char* name) {
        // The condition is never true, so this is a plain pause of 800 ms that gives the windows
        // time to be painted.
        wait_until([] { return false; }, 800);
        QScreen* screen = QGuiApplication::primaryScreen();
        ASSERT_NE(screen, nullptr);
        // The picture is cut from the whole screen because the open popup is a window of its own,
        // which a grab of the main window would miss.
        EXPECT_TRUE(screen->grabWindow(0).copy(area).save(
            folder + QLatin1Char('/') + QString::fromLatin1(name), "PNG"));
    };
    const GeminiVoicesClient client("demo-key");
    // The tuple deduces const char* for each text whatever its length, so both entries have the
    // same type and can share one initializer list.
    for (const auto& [name, gender, description] :
         {std::tuple{"Sokha", "female", "A warm, calm Cambodian teacher in her forties"},
          std::tuple{"Old Monk", "male", "An old monk, slow and deep, with long pauses"}}) {
        const GeminiVoice made =
            client.design({.display_name = name, .description = description, .gender = gender});
        DesignedVoiceStore().save(
            {.id = made.id, .name = name, .description = description, .gender = gender});
    }
    {
        // The inner block destroys the window before the key is cleared and before the server and
        // the temporary home go away.
        Quillsong w;
        w.resize(1500, 980);
        w.show();
        ASSERT_TRUE(wait_until([&] { return !w.voices_pair && !w.designed_voices.empty(); }));
        w.voice_combo->showPopup();
        // The popup must be visible before its place is read, or the rectangle computed next could
        // be wrong.
        ASSERT_TRUE(wait_until([&] { return w.voice_combo->view()->isVisible(); }));
        const QRect popup(w.voice_combo->view()->mapToGlobal(QPoint(0, 0)),
                          w.voice_combo->view()->size());
        const QRect box(w.voice_combo->mapToGlobal(QPoint(0, 0)), w.voice_combo->size());
        // The area spans the box, its popup and the design button, with a margin of 12 pixels at
        // the sides and bottom and 30 at the top. A joined rectangle starting at (100, 200) is cut
        // from (88, 170).
        grab(box.united(popup)
                 .united(QRect(w.btn_design_voice->mapToGlobal(QPoint(0, 0)),
                               w.btn_design_voice->size()))
                 .adjusted(-12, -30, 12, 12),
             "voice_picker.png");
        // The popup is closed first so that it does not cover the dialog in the second picture.
        w.voice_combo->hidePopup();

        w.btn_design_voice->click();
        ASSERT_TRUE(w.voice_design_dialog);
        VoiceDesignDialog& dialog = *w.voice_design_dialog;
        dialog.name_edit->setText(QStringLiteral("Dara"));
        dialog.description_edit->setPlainText(QStringLiteral(
            "A bright young storyteller from Battambang, quick and playful, clear Khmer"));
        dialog.language_combo->setCurrentIndex(dialog.language_combo->findData("km-KH"));
        dialog.gender_combo->setCurrentIndex(dialog.gender_combo->findData("male"));
        dialog.btn_design->click();
        ASSERT_TRUE(wait_until([&] { return !dialog.design_pair; }, 30000));
        // frameGeometry() includes the title bar and border that a window manager adds, and it is
        // in screen coordinates, as grab expects.
        grab(dialog.frameGeometry(), "voice_design.png");
        // Closes the dialog without pressing Save, while the window that opened it still exists.
        dialog.reject();
    }
    config::set_runtime_api_key("");
}

}  // namespace
}  // namespace quillsong::desktop
