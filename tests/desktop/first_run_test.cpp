// A new user's first start: the hint that walks through choosing a data folder and entering the
// key, the settings window's explanations (why the key section waits for a folder, whether a key
// from the environment is in use), the missing-key box, and the system opener's failures in the
// status line.
#include "quillsong/interfaces/desktop/windows/main_window.h"
#include "quillsong/tools/fake_gemini_server.h"

#include "quillsong/config/settings.h"
#include "quillsong/interfaces/desktop/pages/setting_window.h"
#include "quillsong/interfaces/desktop/panels/first_run_hint.h"
#include "quillsong/interfaces/desktop/workers/worker_threads.h"
#include "quillsong/user_data/data_dirs.h"

#include "desktop_test_support.h"
#include "support/test_env.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>

#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace quillsong::desktop {
namespace {

namespace fs = std::filesystem;

using testing::MessageBoxRecorder;
using testing::ScopedHome;
using testing::wait_until;

// Both the note in settings and the second paragraph of the missing-key box are compared with this
// one text, so a new wording has to be the same in both places.
constexpr const char* kFolderFirst = "Choose a data folder first: the key is stored there.";

// Sets the environment's key as the settings read it, for the life of the object.
class ScopedEnvKey {
  public:
    // The exchange stores the new key in the shared settings and hands back the old one in a
    // single step, so previous_ holds what was there before.
    explicit ScopedEnvKey(std::string key)
        : previous_(std::exchange(config::settings().gemini_api_key, std::move(key))) {}
    // Instances nest: an inner one puts back the value set by the outer, which then puts back the
    // value from before the test.
    ~ScopedEnvKey() { config::settings().gemini_api_key = previous_; }

  private:
    std::string previous_;
};

class FirstRunTest : public ::testing::Test {
  protected:
    // Runs once the members exist, so the resets already happen inside the temporary home. With no
    // data root chosen and no runtime key, each window starts as it would for a new user.
    void SetUp() override {
        user_data::reset_data_root();
        config::set_runtime_api_key("");
    }
    // The services, the opener program and the runtime key belong to the process, not to a window;
    // left set, they would reach the next test.
    void TearDown() override {
        set_worker_services({});
        set_system_opener_program({});
        user_data::reset_data_root();
        config::set_runtime_api_key("");
    }
    // Must be called before the click that asks for a folder. The handler keeps its own copy of
    // the path because it runs later, when this function's argument may be gone.
    void answer_folder_dialog(SettingWindow& window, const fs::path& folder) {
        fs::create_directories(folder);
        window.set_folder_dialog_handler(
            [folder](QWidget*, const QString&) { return QString::fromStdString(folder.string()); });
    }

    ScopedHome home;
    MessageBoxRecorder boxes;
    // Empties the key held in the settings, so a key configured on the machine running the tests
    // cannot hide the hint.
    ScopedEnvKey no_env_key{""};
    // Connect checks the key with the fake's model list.
    fakes::FakeGeminiServer gemini;
    // Declared after the server because members are built in this order and the initialiser asks
    // the server for its address. At the end the variable is put back before the server goes.
    testing::ScopedEnv gemini_url{"GEMINI_API_BASE_URL", gemini.base_url()};
};

// Each stage builds on the one before: nothing chosen, folder only, folder and key, key released.
// The hint must stay until both are present and return when one is lost.
TEST_F(FirstRunTest, HintWalksThroughFolderThenKeyAndOpensSettings) {
    Quillsong w;
    SettingWindow& settings = *w.setting_window;
    // Nothing chosen yet: both steps open, the key section disabled with its reason in sight.
    EXPECT_FALSE(w.first_run_hint->isHidden());
    EXPECT_TRUE(w.first_run_hint->step_folder->text().startsWith(QStringLiteral("1. Choose")));
    EXPECT_TRUE(w.first_run_hint->step_key->text().startsWith(QStringLiteral("2. Paste")));
    EXPECT_FALSE(settings.api_key_input->isEnabled());
    EXPECT_FALSE(settings.folder_first_note->isHidden());
    EXPECT_EQ(settings.folder_first_note->text(), QString::fromLatin1(kFolderFirst));

    w.first_run_hint->btn_open_settings->click();
    EXPECT_TRUE(settings.isVisible());

    answer_folder_dialog(settings, home.path() / "data");
    settings.btn_add_db_path->click();
    EXPECT_TRUE(settings.api_key_input->isEnabled());
    EXPECT_TRUE(settings.folder_first_note->isHidden());
    // A finished step trades its number for a check mark, so "1. Choose" becomes "✓ Choose" and
    // the rest of the line stays.
    EXPECT_TRUE(w.first_run_hint->step_folder->text().startsWith(QStringLiteral("\u2713 Choose")));
    EXPECT_FALSE(w.first_run_hint->isHidden());  // the key is still missing

    settings.api_key_input->setText(QStringLiteral("AIaqRxJrzfcVuv4373"));
    settings.btn_add_api_key->click();
    // The click only starts the check against the server; the hint is settled once it has ended. A
    // timeout here is not asserted and shows up in the next expectation.
    testing::wait_until([&] { return !settings.checking_key(); });
    EXPECT_TRUE(w.first_run_hint->isHidden());

    // Releasing the key brings the hint back.
    settings.btn_add_api_key->click();
    testing::wait_until([&] { return !settings.checking_key(); });
    EXPECT_FALSE(w.first_run_hint->isHidden());
    settings.hide();
}

TEST_F(FirstRunTest, KeyFromTheEnvironmentNeedsNoHintAndIsNamedInSettings) {
    // Set before the window is built, because the hint's state is read straight after
    // construction. It overrides the fixture's empty key until the test ends.
    ScopedEnvKey env_key("AIzaSyFromTheEnvironment");
    Quillsong w;
    EXPECT_TRUE(w.first_run_hint->isHidden());
    SettingWindow& settings = *w.setting_window;
    EXPECT_FALSE(settings.env_key_note->isHidden());
    EXPECT_EQ(settings.env_key_note->text(),
              QStringLiteral("A key from the environment (GEMINI_API_KEY) is in use. A key "
                             "entered here replaces it."));

    answer_folder_dialog(settings, home.path() / "data");
    settings.btn_add_db_path->click();
    settings.api_key_input->setText(QStringLiteral("AIzaSyTypedHere0002"));
    settings.btn_add_api_key->click();
    testing::wait_until([&] { return !settings.checking_key(); });
    // The same note has two wordings: before a key is typed it says the environment's key is in
    // use, afterwards that the typed one wins.
    EXPECT_EQ(settings.env_key_note->text(),
              QStringLiteral("The key entered here is in use; GEMINI_API_KEY from the "
                             "environment is set too and stays unused."));
    // The note names the variable, never its value.
    EXPECT_FALSE(settings.env_key_note->text().contains(QStringLiteral("FromTheEnvironment")));
}

TEST_F(FirstRunTest, WithoutEnvironmentKeyTheNoteIsHidden) {
    Quillsong w;
    EXPECT_TRUE(w.setting_window->env_key_note->isHidden());
}

TEST_F(FirstRunTest, MissingKeyBoxAddsTheFolderLineOnlyWhileNoFolderIsChosen) {
    WorkerServices services;
    services.synthesize = [](const SpeechRequest&, const CancelProbe&,
                             const ProgressCallback&) -> TTSResult {
        // With no key held this call throws, which produces the real message for the box. The
        // return below only satisfies the signature.
        config::settings().require_api_key();
        return {};
    };
    set_worker_services(services);
    const QString missing =
        QStringLiteral("RuntimeError: ") + QString::fromUtf8(config::kMissingApiKeyMessage);

    Quillsong w;
    w.workflow_combo->setCurrentText(QStringLiteral("direct_tts"));
    w.text_area->setPlainText(QStringLiteral("text"));
    w.btn_run->click();
    ASSERT_TRUE(wait_until([&] { return boxes.boxes().size() == 1; }));
    EXPECT_EQ(boxes.boxes()[0].text, missing + QStringLiteral("\n\n") + kFolderFirst);

    // Only the folder changes between the two runs. The second fails for the same reason, and its
    // box, kept at index 1, must lack the folder line.
    answer_folder_dialog(*w.setting_window, home.path() / "data");
    w.setting_window->btn_add_db_path->click();
    w.btn_run->click();
    ASSERT_TRUE(wait_until([&] { return boxes.boxes().size() == 2; }));
    EXPECT_EQ(boxes.boxes()[1].text, missing);
}

TEST_F(FirstRunTest, OpenerThatFailsIsReportedInTheStatusLine) {
    struct Case {
        QString program;
        QString status_start;
    };
    // The first program starts and ends with code 1, the second cannot be started at all; the two
    // failures have different messages.
    const Case cases[] = {
        {QStringLiteral("/bin/false"),
         QStringLiteral("The system could not open trace.json (/bin/false ended with code 1).")},
        {QStringLiteral("/nonexistent/xdg-open"),
         QStringLiteral("Could not open it: /nonexistent/xdg-open is not installed")},
    };
    const fs::path trace = home.path() / "trace.json";
    // The file has to exist, since the idle state enables the trace button only for a trace that
    // is on disk.
    testing::write_text(trace, "{}");
    for (const Case& c : cases) {
        set_system_opener_program(c.program);
        Quillsong w;
        w.last_trace_path = trace;
        // The path was set by hand without a run, so the button states must be worked out again;
        // Qt ignores click() on a disabled button.
        w._set_idle_state();
        w.btn_open_trace->click();
        EXPECT_TRUE(
            wait_until([&] { return w.status_label->text().startsWith(c.status_start); }, 5000))
            << w.status_label->text().toStdString();
    }
}

}  // namespace
}  // namespace quillsong::desktop
