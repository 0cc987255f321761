// The voice panel's speech model picker: its items from the model catalogue, the model selected at
// start (kept choice, else DEFAULT_MODEL), the choice kept in settings.json across windows and
// data folders, the model reaching runs and previews, and the run summary's model line and
// warning for chunks that were rejected.
#include "quillsong/infrastructure/providers/gemini_models_client.h"
#include "quillsong/interfaces/desktop/windows/main_window.h"

#include "quillsong/config/settings.h"
#include "quillsong/interfaces/desktop/app.h"
#include "quillsong/interfaces/desktop/pages/setting_window.h"
#include "quillsong/interfaces/desktop/support/studio_settings.h"
#include "quillsong/interfaces/desktop/workers/worker_threads.h"
#include "quillsong/presets/models.h"
#include "quillsong/user_data/data_dirs.h"

#include "desktop_test_support.h"
#include "support/test_env.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTextEdit>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quillsong::desktop {
namespace {

namespace fs = std::filesystem;

using testing::MessageBoxRecorder;
using testing::ScopedHome;
using testing::TempFolder;
using testing::wait_until;
using testing::write_text;

// A catalogue entry that is not the default, so a test that finds it selected or sent knows that a
// pick took effect and not the start value.
constexpr const char* kLegacyModel = "gemini-2.5-flash-preview-tts";

// (item text, model id) of every item of the picker.
std::vector<std::pair<QString, QString>> picker_items(const QComboBox* box) {
    std::vector<std::pair<QString, QString>> out;
    for (int i = 0; i < box->count(); ++i) {
        out.emplace_back(box->itemText(i), box->itemData(i).toString());
    }
    return out;
}

// Looks the model up by the id kept as item data, so changes to the item wording do not disturb
// the tests. findData gives -1 for an unknown id; ASSERT_GE then leaves only this helper, and the
// calling test goes on with the old selection. The tests count on setCurrentIndex setting off the
// same storing as a user's pick.
void pick(QComboBox* box, const char* model_id) {
    const int index = box->findData(QString::fromUtf8(model_id));
    ASSERT_GE(index, 0) << model_id;
    box->setCurrentIndex(index);
}

// Sets the settings' DEFAULT_MODEL for the life of the object.
class ScopedDefaultModel {
  public:
    // std::exchange stores the new name and hands back the old one in a single step, so previous_
    // holds what has to be restored.
    explicit ScopedDefaultModel(std::string model)
        : previous_(std::exchange(config::settings().default_model, std::move(model))) {}
    // Objects of this class may nest as long as they end in reverse order: an inner one gives back
    // the value of the outer one.
    ~ScopedDefaultModel() { config::settings().default_model = previous_; }

  private:
    std::string previous_;
};

// Gives each test a window-ready state: the members are built before SetUp and destroyed after
// TearDown, so the home folder, the message box recorder and the fixed default model are in place
// for both. Tests build their own Quillsong, because what they prepare must be there before its
// constructor runs.
class ModelPickerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        user_data::reset_data_root();
        config::set_runtime_api_key("");
    }
    void TearDown() override {
        // A test may install a lambda that captures its local variables by reference. Those are
        // gone once the test body has ended, so the services are cleared before another test can
        // start a worker.
        set_worker_services({});
        // Some tests move the data root into a TempFolder that no longer exists by now; the next
        // test must not inherit that path.
        user_data::reset_data_root();
    }

    ScopedHome home;
    MessageBoxRecorder boxes;
    // Fixes the start model whatever the settings held before, since the tests expect
    // gemini-3.8-flash-tts by name.
    ScopedDefaultModel default_model{std::string(presets::models::kDefaultSpeechModel)};
};

TEST_F(ModelPickerTest, OffersTheCatalogueAndStartsAtDefaultModel) {
    Quillsong w;
    EXPECT_TRUE(w.tts_model_combo->isEnabled());
    // The comparison covers order as well as text and id. Other tests address items by position,
    // such as 3 for gemini-2.5-flash-preview-tts and 4 for gemini-2.5-pro-preview-tts.
    EXPECT_EQ(
        picker_items(w.tts_model_combo),
        (std::vector<std::pair<QString, QString>>{
            {"gemini-3.8-flash-tts (GA, reads text verbatim)", "gemini-3.8-flash-tts"},
            {"gemini-3.8-flash-lite-tts (GA, reads text verbatim)", "gemini-3.8-flash-lite-tts"},
            {"gemini-3.1-flash-tts-preview (preview, follows instructions)",
             "gemini-3.1-flash-tts-preview"},
            {"gemini-2.5-flash-preview-tts (older projects only, follows instructions)",
             "gemini-2.5-flash-preview-tts"},
            {"gemini-2.5-pro-preview-tts (older projects only, follows instructions)",
             "gemini-2.5-pro-preview-tts"},
        }));
    EXPECT_EQ(w.tts_model_combo->currentData().toString(), QStringLiteral("gemini-3.8-flash-tts"));
    EXPECT_EQ(w._selected_speech_model(), "gemini-3.8-flash-tts");
    // The flag tells a model picked or kept by the user from one that DEFAULT_MODEL supplied,
    // although both show as the current item. The tests on data folders below depend on this
    // difference.
    EXPECT_FALSE(w.speech_model_chosen);
    // The closed box shows the item's text, a line break and then its description, while an entry
    // in the list carries the description alone, as the check on item 3 shows.
    EXPECT_EQ(w.tts_model_combo->toolTip(),
              QStringLiteral("gemini-3.8-flash-tts (GA, reads text verbatim)\nSpeaks the text "
                             "exactly as written; the delivery direction goes along as style."));
    EXPECT_EQ(w.tts_model_combo->itemData(3, Qt::ToolTipRole).toString(),
              QStringLiteral("Reads the delivery direction in the prompt, then speaks the "
                             "transcript. Being replaced by gemini-3.8-flash-tts."));
    // Nothing is written until the user picks.
    EXPECT_FALSE(fs::exists(studio_settings_path()));
    // The label above it no longer says the box is unused.
    bool labelled = false;
    for (const QLabel* label : w.findChildren<QLabel*>()) {
        EXPECT_NE(label->text(), QStringLiteral("Model (not used yet)"));
        labelled = labelled || label->text() == QStringLiteral("Model");
    }
    EXPECT_TRUE(labelled);
}

TEST_F(ModelPickerTest, ModelsTheLastRefreshDidNotListAreMarked) {
    // The list has to be on disk before the window is built, as the item texts are checked right
    // after construction. It names two of the five models: item 0 keeps its plain text, and item 4
    // gets the extra note inside its brackets and in its tooltip.
    write_available_models(available_models_path(),
                           {.refreshed_at = "2027-01-04T08:00:00Z",
                            .ids = {"gemini-3.8-flash-tts", "gemini-3.8-flash-lite-tts"}});
    Quillsong w;
    EXPECT_EQ(w.tts_model_combo->itemText(0),
              QStringLiteral("gemini-3.8-flash-tts (GA, reads text verbatim)"));
    EXPECT_EQ(w.tts_model_combo->itemText(4),
              QStringLiteral("gemini-2.5-pro-preview-tts (older projects only, follows "
                             "instructions, not available to this key)"));
    EXPECT_TRUE(w.tts_model_combo->itemData(4, Qt::ToolTipRole)
                    .toString()
                    .endsWith(QStringLiteral("The model list of 2027-01-04T08:00:00Z did not name "
                                             "it for this API key: a run with it stops before "
                                             "any text is sent.")));
    // Leaves no model list behind, because other tests expect items without the availability note.
    fs::remove(available_models_path());
}

TEST_F(ModelPickerTest, DefaultModelOutsideTheCatalogueIsAddedAndSelected) {
    // The count shows whether an item was added: the catalogue has 5, so an unknown id gives 6.
    // The padded id is trimmed first and then matches an existing item, so it stays at 5 and not
    // 6.
    struct Case {
        std::string default_model;
        QString selected;
        int count;
    };
    for (const Case& c : {Case{"gemini-9-tts-experimental", "gemini-9-tts-experimental", 6},
                          Case{"  gemini-3.8-flash-lite-tts  ", "gemini-3.8-flash-lite-tts", 5},
                          // Blank DEFAULT_MODEL names no model: the catalogue's default stands in.
                          Case{"", "gemini-3.8-flash-tts", 5}}) {
        // Overrides the fixture's default for one round and must precede the window, which takes
        // its start model while being built. At the end of the round the window goes first, then
        // the earlier default returns.
        ScopedDefaultModel scoped(c.default_model);
        Quillsong w;
        EXPECT_EQ(w.tts_model_combo->count(), c.count) << c.default_model;
        EXPECT_EQ(w.tts_model_combo->currentData().toString(), c.selected);
        // Only the unknown id reaches 6 items, so the wording for a model outside the catalogue is
        // checked for that case alone.
        if (c.count == 6) {
            EXPECT_EQ(w.tts_model_combo->currentText(),
                      QStringLiteral("gemini-9-tts-experimental (not in catalogue)"));
            EXPECT_TRUE(w.tts_model_combo->toolTip().startsWith(
                QStringLiteral("gemini-9-tts-experimental (not in catalogue)\nNot in the "
                               "studio's model catalogue")));
        }
    }
}

TEST_F(ModelPickerTest, PickedModelIsKeptForTheNextWindowAndFollowsTheDataFolder) {
    {
        // This window is gone at the end of the block, so the next one can learn of the pick only
        // from settings.json.
        Quillsong w;
        pick(w.tts_model_combo, kLegacyModel);
        EXPECT_TRUE(w.speech_model_chosen);
        EXPECT_TRUE(w.tts_model_combo->toolTip().startsWith(QStringLiteral(
            "gemini-2.5-flash-preview-tts (older projects only, follows instructions)\n")));
        // A choice that was stored leaves the status line alone; only a failure is reported there.
        EXPECT_EQ(w.status_label->text(), QStringLiteral("Ready."));
    }
    const fs::path file = user_data::data_root() / "settings.json";
    ASSERT_TRUE(fs::is_regular_file(file));
    // Compares the whole document, so a pick must write this one key and nothing else.
    EXPECT_EQ(Json::parse(testing::read_text(file)), (Json{{"speech_model", kLegacyModel}}));

    Quillsong again;  // as after a restart
    EXPECT_EQ(again.tts_model_combo->currentData().toString(), QString::fromUtf8(kLegacyModel));
    // A choice read back from the file counts as chosen, just like a fresh pick. That is why this
    // window, in which nobody picked anything, still carries it to a new folder.
    EXPECT_TRUE(again.speech_model_chosen);

    // A new data folder gets the choice, as it gets the stored key.
    TempFolder other;
    // The signal carries no path, so the root has to be moved before it is emitted; otherwise the
    // window would still see the old folder.
    user_data::set_data_root(other.path());
    emit again.setting_window->data_path_changed();
    EXPECT_EQ(load_speech_model(other.path() / "settings.json"), kLegacyModel);
}

// Counterpart of the test above: with speech_model_chosen false, the folder change writes nothing.
// A stored default would otherwise look like a user's choice at the next start and hide later
// changes of DEFAULT_MODEL.
TEST_F(ModelPickerTest, ModelFromDefaultModelIsNotWrittenToANewDataFolder) {
    Quillsong w;
    TempFolder other;
    user_data::set_data_root(other.path());
    emit w.setting_window->data_path_changed();
    EXPECT_FALSE(fs::exists(other.path() / "settings.json"));
}

TEST_F(ModelPickerTest, ChoiceThatCannotBeKeptIsReportedAndStillUsed) {
    Quillsong w;
    // settings.json cannot be written where a folder of that name stands.
    fs::create_directories(studio_settings_path() / "blocked");
    pick(w.tts_model_combo, kLegacyModel);
    // Only the start of the message is compared, since the rest depends on the path of the test's
    // folder.
    EXPECT_TRUE(w.status_label->text().startsWith(
        QStringLiteral("Could not keep the model choice: RuntimeError: Cannot write file: ")))
        << w.status_label->text().toStdString();
    // The selection is not rolled back: runs from this window use the picked model even though the
    // next start will not know it.
    EXPECT_EQ(w._selected_speech_model(), kLegacyModel);
}

TEST_F(ModelPickerTest, RunsAndPreviewsUseThePickedModel) {
    std::vector<std::optional<std::string>> seen;
    WorkerServices services;
    // Stands in for the real synthesis in runs and previews alike and records the model of each
    // request. It holds seen by reference, so each worker must have finished before the test reads
    // the list or ends.
    services.synthesize = [&](const SpeechRequest& request, const CancelProbe&,
                              const ProgressCallback&) {
        seen.push_back(request.model);
        return TTSResult{1, "/tmp/run/final.wav", "/tmp/run/trace.json", Json::object()};
    };
    set_worker_services(services);
    Quillsong w;
    w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
    w.text_area->setPlainText(QStringLiteral("text"));
    w.btn_run->click();  // the model DEFAULT_MODEL names
    // tts_pair is empty again once the run is over. Waiting for that keeps the requests in order
    // and lets the next click start a new run.
    ASSERT_TRUE(wait_until([&] { return !w.tts_pair; }));
    pick(w.tts_model_combo, kLegacyModel);
    w.btn_run->click();
    ASSERT_TRUE(wait_until([&] { return !w.tts_pair; }));
    w.btn_preview_voice->click();
    ASSERT_TRUE(wait_until([&] { return !w.preview_pair; }));
    // The first entry is the default's name and not an empty optional: a request names its model
    // even when the user has picked nothing. The other two come from the run and the preview after
    // the pick.
    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{std::string("gemini-3.8-flash-tts"),
                                                             kLegacyModel, kLegacyModel}));
}

// Works on the load and save functions with an explicit path, so neither a window nor the data
// root is involved.
TEST(StudioSettingsFile, ReadsOnlyAUsableChoiceAndKeepsOtherKeys) {
    TempFolder folder;
    const fs::path file = folder.path() / "settings.json";
    struct Case {
        const char* content;  // nullptr: no file
        std::optional<std::string> model;
    };
    // Whatever cannot be used gives nullopt instead of an error: no file, empty or broken JSON, an
    // array, a missing key, a number, or blanks only. A usable name comes back trimmed, so "
    // gemini-x " becomes "gemini-x".
    for (const Case& c : {Case{nullptr, std::nullopt}, Case{"", std::nullopt},
                          Case{"{not json", std::nullopt}, Case{"[1, 2]", std::nullopt},
                          Case{"{}", std::nullopt}, Case{R"({"speech_model": 3})", std::nullopt},
                          Case{R"({"speech_model": "  "})", std::nullopt},
                          Case{R"({"speech_model": " gemini-x "})", "gemini-x"}}) {
        // Starts each case without a file, so the nullptr case does not depend on its place in the
        // list. Removing a file that is not there is no error.
        fs::remove(file);
        if (c.content != nullptr) {
            write_text(file, c.content);
        }
        EXPECT_EQ(load_speech_model(file), c.model) << (c.content ? c.content : "(no file)");
    }

    write_text(file, R"({"later_choice": true, "speech_model": "old"})");
    // Saving trims the name, replaces the old value and carries over keys it does not know, here
    // later_choice.
    save_speech_model(" gemini-3.8-flash-lite-tts ", file);
    EXPECT_EQ(Json::parse(testing::read_text(file)),
              (Json{{"later_choice", true}, {"speech_model", "gemini-3.8-flash-lite-tts"}}));
    write_text(file, "{damaged");
    // A file that cannot be parsed does not block saving: it is replaced, and the new choice can
    // be read back.
    save_speech_model("gemini-3.8-flash-tts", file);
    EXPECT_EQ(load_speech_model(file), "gemini-3.8-flash-tts");
    // Written atomically: no temporary file stays beside it.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST(RunSummaryAttention, ModelLineWarningAndStatusLine) {
    // One result is altered step by step through this test, so the model and paths set here hold
    // for the later texts too. The status is left at its initial value, which counts as a plain
    // success.
    TTSResult result{3, "/data/audio/run/final.wav", "/data/traces/run.json", Json::object()};
    result.model = kLegacyModel;
    EXPECT_EQ(Quillsong::_run_done_status(result), QStringLiteral("Done."));
    EXPECT_EQ(Quillsong::_build_run_output_text("direct_tts", "text", result, {}),
              QStringLiteral("Workflow: direct_tts\nFinal:  /data/audio/run/final.wav\n"
                             "Trace:  /data/traces/run.json\nChunks: 3\n"
                             "Model:  gemini-2.5-flash-preview-tts\n\n"
                             "Khmer TTS-ready text:\ntext"));

    result.status = kRunCompletedWithRejectedChunks;
    // Covers both forms of a chunk line: several reasons are joined with "; ", and an empty list
    // becomes "no reason recorded". The numbers appear as stored, so the entries 1 and 3 read
    // "chunks 1, 3".
    result.rejected_chunks =
        Json::array({Json{{"chunk", 1}, {"reasons", {"silence_ratio_high", "speech_presence_low"}}},
                     Json{{"chunk", 3}, {"reasons", Json::array()}}});
    EXPECT_EQ(Quillsong::_run_done_status(result),
              QStringLiteral("Done, but the final audio needs attention: chunks 1, 3 were "
                             "rejected."));
    EXPECT_EQ(Quillsong::_build_run_output_text("direct_tts", "text", result, {}),
              QStringLiteral("Workflow: direct_tts\nFinal:  /data/audio/run/final.wav\n"
                             "Trace:  /data/traces/run.json\nChunks: 3\n"
                             "Model:  gemini-2.5-flash-preview-tts\n\n"
                             "Warning: chunks 1, 3 had no take that passed their checks; the "
                             "final audio needs attention.\n"
                             "- chunk 1: silence_ratio_high; speech_presence_low\n"
                             "- chunk 3: no reason recorded\n\n"
                             "Khmer TTS-ready text:\ntext"));

    // A single entry switches the wording to the singular: "chunk 2 was rejected" and "its checks"
    // instead of "chunks" and "their checks".
    result.rejected_chunks = Json::array({Json{{"chunk", 2}, {"reasons", {"too_short"}}}});
    EXPECT_EQ(Quillsong::_run_done_status(result),
              QStringLiteral("Done, but the final audio needs attention: chunk 2 was rejected."));
    EXPECT_TRUE(Quillsong::_build_run_output_text("direct_tts", "text", result, {})
                    .contains(QStringLiteral(
                        "\n\nWarning: chunk 2 had no take that passed its checks; the final "
                        "audio needs attention.\n- chunk 2: too_short\n\n")));

    // A status that needs attention without rejected chunks still says so.
    result.status = "completed_with_warnings";
    // With no chunk to name, the status line points to Run Output, and the warning there quotes
    // the status text itself.
    result.rejected_chunks = Json::array();
    EXPECT_EQ(Quillsong::_run_done_status(result),
              QStringLiteral("Done, but the final audio needs attention (see Run Output)."));
    EXPECT_TRUE(Quillsong::_build_run_output_text("direct_tts", "text", result, {})
                    .contains(QStringLiteral("\nWarning: the run ended as "
                                             "completed_with_warnings; the final audio needs "
                                             "attention.\n")));
}

// --- Picture for the record
// -------------------------------------------------------------------------

// Saves a picture of the main window with the model picker's list open when
// QUILLSONG_MODEL_PICKER_SCREENSHOT names a PNG file (run it on a real display server, e.g. under
// xvfb-run); skipped otherwise. The open list is a window of its own, so the screen is grabbed.
TEST_F(ModelPickerTest, ScreenshotOfThePickerOpen) {
    const char* target = std::getenv("QUILLSONG_MODEL_PICKER_SCREENSHOT");
    // A variable that is set but empty counts as not set, since it names no file to save to.
    if (target == nullptr || *target == '\0') {
        GTEST_SKIP() << "QUILLSONG_MODEL_PICKER_SCREENSHOT not set";
    }
    load_stylesheet(*qApp);
    load_khmer_font(*qApp);
    Quillsong w;
    w.show();
    ASSERT_TRUE(wait_until([&] { return w.isVisible(); }));
    w.tts_model_combo->showPopup();
    ASSERT_TRUE(wait_until([&] { return w.tts_model_combo->view()->isVisible(); }));
    // The condition is never true, so this waits out its full limit while events are handled; the
    // result is of no interest.
    wait_until([] { return false; }, 700);  // let both windows paint
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    // The window and the list, which may reach past the window's edge.
    const QRect area = w.frameGeometry().united(w.tts_model_combo->view()->window()->geometry());
    // Window id 0 stands for the whole screen. The cut uses screen coordinates as picture
    // coordinates, which fits a screen that starts at 0,0 and is not scaled.
    const QPixmap picture = screen->grabWindow(0).copy(area);
    EXPECT_TRUE(picture.save(QString::fromLocal8Bit(target), "PNG"));
    w.tts_model_combo->hidePopup();
    w.close();
    // The stylesheet belongs to the application, not to this window, so it is taken off again for
    // the tests that follow.
    qApp->setStyleSheet(QString());
}

}  // namespace
}  // namespace quillsong::desktop
