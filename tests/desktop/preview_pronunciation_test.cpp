// "Preview Text" shows the same dry run as the command line's prepare, with the panel's choices
// and the pronunciation list; the "Pronunciation" list is edited in its table, kept in the data
// folder, and changes what a real run (against the fake Gemini server) sends to the speech model.
#include "quillsong/interfaces/desktop/windows/main_window.h"

#include "quillsong/application/services/run_choices.h"
#include "quillsong/application/usecases/run_preparation.h"
#include "quillsong/config/settings.h"
#include "quillsong/interfaces/desktop/dialogs/preview_text_dialog.h"
#include "quillsong/interfaces/desktop/dialogs/pronunciation_dialog.h"
#include "quillsong/interfaces/desktop/pages/setting_window.h"
#include "quillsong/interfaces/desktop/support/preset_choices.h"
#include "quillsong/interfaces/desktop/support/studio_settings.h"
#include "quillsong/interfaces/desktop/widgets/language_hint.h"
#include "quillsong/tools/fake_gemini_server.h"
#include "quillsong/user_data/data_dirs.h"

#include "desktop_test_support.h"
#include "support/test_env.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTextEdit>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillsong::desktop {
namespace {

namespace fs = std::filesystem;

using fakes::FakeGeminiServer;
using testing::MessageBoxRecorder;
using testing::ScopedEnv;
using testing::ScopedHome;
using testing::wait_until;

// GPU appears twice, in two sentences, and Qt once at the start of a third, so the tests can tell
// a replacement of every occurrence from one of the first only, and a listed term from an unlisted
// one.
const QString kText = QStringLiteral(
    "The GPU draws every frame. A fast GPU keeps the picture smooth. Qt builds the window.");

// The order of the members matters: `base_url` reads the address of `server`, so the server must
// be built first. In reverse order, the environment variable is restored before the server goes
// away.
class PreviewPronunciationTest : public ::testing::Test {
  protected:
    // Runs after the members are built, so the settings take their paths while the temporary home
    // is in place. The key only has to be present, as requests go to the fake server.
    void SetUp() override {
        config::settings().sync_data_paths();
        config::set_runtime_api_key("test-key");
    }
    // The key and the data root belong to the process and not to the fixture. Without the reset, a
    // later test could start on a temporary folder that is already gone.
    void TearDown() override {
        config::set_runtime_api_key("");
        user_data::reset_data_root();
    }
    // English choices, so the term stays English in the text and can be looked for.
    static void english(Quillsong& w) {
        // The voice, pacing and profile are left at the window's defaults, which the expected
        // document below spells out.
        w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
        select_choice(w.lang_combo, "en_neutral");
        select_choice(w.pron_combo, "(default)");
        w.text_area->setPlainText(kText);
    }
    // Opens the list's editor, replaces its rows and saves.
    static void edit_list(Quillsong& w, const std::vector<std::pair<QString, QString>>& rows) {
        // The click returns with the editor still open, so its table can be filled from here. A
        // failed ASSERT leaves only this helper, and the calling test goes on.
        w.btn_pronunciation->click();
        ASSERT_TRUE(w.pronunciation_dialog);
        PronunciationDialog& dialog = *w.pronunciation_dialog;
        // Removes the rows the editor loaded, so `rows` becomes the whole list instead of being
        // added to it.
        dialog.table->setRowCount(0);
        for (const auto& [term, spoken] : rows) {
            dialog.btn_add->click();
            // The new row is looked up as the last one, and Add must already have given both of
            // its cells an item, since they are used without a check.
            const int row = dialog.table->rowCount() - 1;
            dialog.table->item(row, 0)->setText(term);
            dialog.table->item(row, 1)->setText(spoken);
        }
        dialog.btn_save->click();
    }

    ScopedHome home;
    FakeGeminiServer server;
    ScopedEnv base_url{"GEMINI_API_BASE_URL", server.base_url()};
    MessageBoxRecorder boxes;
};

TEST_F(PreviewPronunciationTest, PreviewTextIsThePrepareDocumentOfThePanelsChoices) {
    Quillsong w;
    english(w);
    edit_list(w, {{"GPU", "G-P-U"}});
    w.btn_preview_text->click();
    ASSERT_TRUE(w.preview_text_dialog);
    PreviewTextDialog& dialog = *w.preview_text_dialog;
    // The document stays null until the preparation is done, so nothing in the dialog is read
    // before this wait succeeds.
    ASSERT_TRUE(wait_until([&] { return !dialog.document().is_null(); }));

    // The same document as prepare gives for these choices.
    RunPreparationRequest request{.text = kText.toStdString(),
                                  .voice = "charon",
                                  .pacing = "teacher_medium",
                                  .profile = "teacher_strict",
                                  .language = "en_neutral",
                                  .pronunciation = std::nullopt,
                                  .model = *w._selected_speech_model(),
                                  .say = {{"GPU", "G-P-U"}}};
    // The request is written out by hand instead of being read from the panel, except for the
    // model. A change to the window's default voice, pacing or profile therefore has to be made
    // here too. "(default)" in the pronunciation box corresponds to no policy at all.
    const Json expected = prepare_run(request, config::settings());
    EXPECT_EQ(dialog.document(), expected);
    // The comparison above would also hold if both sides missed the replacement, so the text is
    // pinned literally. Qt stays as it is, because this list holds only GPU.
    EXPECT_EQ(dialog.document()["tts_ready_text"],
              "The G-P-U draws every frame. A fast G-P-U keeps the picture smooth. Qt builds the "
              "window.");

    const QString shown = dialog.view->toPlainText();
    EXPECT_TRUE(shown.contains(QStringLiteral("[1] The G-P-U draws every frame.")))
        << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("Chunk 1 of "))) << shown.toStdString();
    // The request uses the key "charon", while the document carries the voice's proper name.
    EXPECT_TRUE(shown.contains(QStringLiteral("\"voice\": \"Charon\""))) << shown.toStdString();
    EXPECT_TRUE(dialog.summary->text().contains(QStringLiteral(" chunk(s) for ")));
    EXPECT_TRUE(server.generate_requests().empty());  // nothing was sent
    dialog.close();
}

TEST_F(PreviewPronunciationTest, TheListsEntryWinsOverTheBuiltInRules) {
    Quillsong w;
    select_choice(w.lang_combo, "km_teaching");
    select_choice(w.pron_combo, "km_translit");
    w.text_area->setPlainText(QStringLiteral("ប្រព័ន្ធ AI ថ្មី។"));
    // The hyphenated form differs from what the other rules would give, so the result shows which
    // of them was applied.
    edit_list(w, {{"AI", "A-I"}});
    w.btn_preview_text->click();
    ASSERT_TRUE(w.preview_text_dialog);
    PreviewTextDialog& dialog = *w.preview_text_dialog;
    ASSERT_TRUE(wait_until([&] { return !dialog.document().is_null(); }));
    // Not "A I" (the normaliser's abbreviation) nor the policy's Khmer spelling.
    EXPECT_EQ(dialog.document()["tts_ready_text"], "ប្រព័ន្ធ A-I ថ្មី។");
    dialog.close();
}

TEST_F(PreviewPronunciationTest, AScriptThatDisagreesWithTheLanguageOffersTheSwitch) {
    Quillsong w;
    select_choice(w.lang_combo, "km_teaching");
    w.text_area->setPlainText(QStringLiteral("This is an English lesson about the weather."));
    // The hint appears some time after the text changes, hence the wait. `isVisibleTo` asks
    // whether it would show if the window did, which works although the test never shows the
    // window.
    ASSERT_TRUE(wait_until([&] { return w.language_hint->isVisibleTo(&w); }));
    EXPECT_TRUE(w.language_hint->message->text().contains(QStringLiteral("km_teaching")));
    EXPECT_EQ(w.language_hint->btn_switch->text(), QStringLiteral("Use English, neutral"));
    // Taking the offer changes the language box itself and hides the hint without any further
    // wait.
    w.language_hint->btn_switch->click();
    EXPECT_EQ(choice_key(w.lang_combo), "en_neutral");
    EXPECT_FALSE(w.language_hint->isVisibleTo(&w));
    // Khmer text under the English preset is offered Khmer teaching.
    w.text_area->setPlainText(QStringLiteral("ខ្ញុំរៀនភាសាខ្មែរ។"));
    // The hint was just seen hidden, so this wait cannot be satisfied by the earlier offer.
    ASSERT_TRUE(wait_until([&] { return w.language_hint->isVisibleTo(&w); }));
    EXPECT_EQ(w.language_hint->btn_switch->text(), QStringLiteral("Use Khmer teaching"));
    // Choosing a language that suits hides it at once.
    select_choice(w.lang_combo, "auto");
    EXPECT_FALSE(w.language_hint->isVisibleTo(&w));
}

TEST_F(PreviewPronunciationTest, EveryChoiceOfTheBoxesIsAKeyARunAccepts) {
    Quillsong w;
    // Reads the data stored with each entry, which is the key a run receives, and not the label
    // the user sees.
    const auto each_key = [](QComboBox* box, const auto& check) {
        for (int i = 0; i < box->count(); ++i) {
            check(box->itemData(i).toString().toStdString());
        }
    };
    // Only one field is set in each request and the others keep their defaults, so a reported
    // problem points to the key under test. The result tests false when there is no problem.
    each_key(w.pacing_combo, [](const std::string& key) {
        EXPECT_FALSE(run_choice_problem({.pacing = key})) << key;
    });
    each_key(w.profile_combo, [](const std::string& key) {
        EXPECT_FALSE(run_choice_problem({.profile = key})) << key;
    });
    each_key(w.lang_combo, [](const std::string& key) {
        EXPECT_FALSE(run_choice_problem({.language = key})) << key;
    });
    each_key(w.pron_combo, [](const std::string& key) {
        // "(default)" passes no policy.
        const std::optional<std::string> policy =
            key == "(default)" ? std::nullopt : std::optional<std::string>(key);
        EXPECT_FALSE(run_choice_problem({.pronunciation = policy})) << key;
    });
    for (const QString& category :
         {QStringLiteral("Education"), QStringLiteral("Narration"), QStringLiteral("Documentary"),
          QStringLiteral("News"), QStringLiteral("Storytelling"), QStringLiteral("Social")}) {
        // The voices are read again under each category, so an entry offered in only one of them
        // is checked as well.
        w.category_combo->setCurrentText(category);
        each_key(w.voice_combo, [](const std::string& key) {
            EXPECT_FALSE(run_choice_problem({.voice = key})) << key;
        });
    }
}

TEST_F(PreviewPronunciationTest, ListIsKeptInTheDataFolderAndChangesWhatARunSends) {
    {
        // The inner scope destroys this window before the file is read and a second window is
        // built, so the list can only come back from disk.
        Quillsong w;
        // Blank terms are dropped; a term given twice keeps its later spoken form.
        edit_list(w, {{" GPU ", "G-P-U"}, {"", "nothing"}, {"Qt", "cute"}, {"GPU", "gee pee you"}});
        // The count is taken after the clean-up. Of the four rows, the blank one goes and " GPU "
        // is trimmed to the same term as the last one, which leaves two.
        EXPECT_EQ(w.status_label->text(), QStringLiteral("Pronunciation list saved (2 term(s))."));
    }
    const PronunciationList kept = {{"GPU", "gee pee you"}, {"Qt", "cute"}};
    // Reads the file directly, so saving is proved apart from what a window loads at startup.
    EXPECT_EQ(load_pronunciation_list(user_data::data_root() / "settings.json"), kept);

    Quillsong w;  // as after a restart
    EXPECT_EQ(w.pronunciation_list, kept);
    english(w);
    w.btn_run->click();
    // `tts_pair` is set while a run is going on and empty again once it has ended, whether or not
    // it succeeded. The status is therefore checked next, with the first message box as the
    // explanation.
    ASSERT_TRUE(wait_until([&] { return !w.tts_pair; }, 60000));
    ASSERT_EQ(w.status_label->text(), QStringLiteral("Done."))
        << (boxes.boxes().empty() ? std::string() : boxes.boxes()[0].text.toStdString());
    std::string sent;
    // The bodies are joined, so the checks do not depend on which request carries which sentence.
    for (const auto& request : server.generate_requests()) {
        sent += request.body;
    }
    EXPECT_NE(sent.find("A fast gee pee you keeps the picture smooth."), std::string::npos);
    EXPECT_NE(sent.find("cute builds the window."), std::string::npos);
    // The search covers the whole of every body, so the original term may not remain in any other
    // part of a request either.
    EXPECT_EQ(sent.find("GPU"), std::string::npos);

    // The editor opens on the kept list.
    w.btn_pronunciation->click();
    ASSERT_TRUE(w.pronunciation_dialog);
    EXPECT_EQ(w.pronunciation_dialog->table->rowCount(), 2);
    EXPECT_EQ(w.pronunciation_dialog->list(), kept);
    // Cancel closes the editor without saving.
    w.pronunciation_dialog->btn_cancel->click();
}

TEST_F(PreviewPronunciationTest, ANewDataFolderGetsTheListUnlessItHasOne) {
    Quillsong w;
    edit_list(w, {{"GPU", "G-P-U"}});
    testing::TempFolder empty_folder;
    // The root has to change before the signal is sent, because the window's response works on the
    // current data folder. The signal is emitted by hand in place of a change made in the settings
    // window.
    user_data::set_data_root(empty_folder.path());
    emit w.setting_window->data_path_changed();
    // This folder had no list, so the one in use was written into it.
    EXPECT_EQ(load_pronunciation_list(empty_folder.path() / "settings.json"),
              (PronunciationList{{"GPU", "G-P-U"}}));

    testing::TempFolder own_folder;
    // Here the folder has a list before the switch. That list replaces the one in the window, and
    // GPU is not merged into it.
    save_pronunciation_list({{"API", "A P I"}}, own_folder.path() / "settings.json");
    user_data::set_data_root(own_folder.path());
    emit w.setting_window->data_path_changed();
    EXPECT_EQ(w.pronunciation_list, (PronunciationList{{"API", "A P I"}}));
}

}  // namespace
}  // namespace quillsong::desktop
