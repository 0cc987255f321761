// Start-up: logging rules, Khmer font, style sheet and icon loading, and the window's own sheet.
#include "quillsong/interfaces/desktop/app.h"
#include "quillsong/interfaces/desktop/pages/setting_window.h"
#include "quillsong/interfaces/desktop/windows/main_window.h"
#include "quillsong/interfaces/desktop/windows/sign_in_window.h"

#include "desktop_test_support.h"
#include "quillsong/common/process.h"
#include "support/test_env.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QTextEdit>
#include <QTimer>
#include <QSignalSpy>
#include <QGuiApplication>
#include <QScreen>
#include <QToolButton>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace quillsong::desktop {
namespace {

using testing::ScopedEnv;
using testing::ScopedHome;
using testing::TempFolder;
using testing::write_text;

// Runs the start-up helpers against good, missing and broken files, then builds the main window to
// check its sheet, size, navigation and companion windows. The helpers report to standard output,
// so most tests run them under capture and compare the text. The tests share one QApplication, so
// a test that gives it a font or a sheet puts the old state back. In the window tests the
// ScopedHome is declared before the window and is therefore destroyed after it.
QApplication& app() {
    // Needs a QApplication to exist already: with no instance, or with a plain QCoreApplication,
    // the cast gives null and there is nothing to dereference.
    return *qobject_cast<QApplication*>(QCoreApplication::instance());
}

// Uses GoogleTest's own capture, which allows one capture at a time, so calls must not be nested.
// Text printed by the action lands in the result, not on the console.
std::string capture_stdout(const std::function<void()>& action) {
    ::testing::internal::CaptureStdout();
    action();
    return ::testing::internal::GetCapturedStdout();
}

// Puts a resource override in place for one test.
class ScopedResource {
  public:
    // Keeps the pointer, not a copy of the text, so the name must outlive this object; a constant
    // such as kStyleSheetResource does.
    ScopedResource(const char* relative, const std::filesystem::path& path) : relative_(relative) {
        set_resource_override(relative_, path);
    }
    // Hands over an empty path under the same name, not the path that stood before, so two scopes
    // for one resource should not be nested.
    ~ScopedResource() { set_resource_override(relative_, {}); }

  private:
    const char* relative_;
};

// Starts the built studio as a child process with two bad settings. Both refusals are looked for
// in the same output, so checking must go on after the first bad value.
TEST(Startup, ASettingOutsideItsRangeStopsTheStudioBeforeAnyWindow) {
    const std::filesystem::path studio = std::filesystem::path(QUILLSONG_BIN_DIR) / "quillsong";
    // The studio is a separate program, so its absence skips the test and does not fail it.
    if (!std::filesystem::exists(studio)) {
        GTEST_SKIP() << "the studio is not built";
    }
    TempFolder home;
    ProcessOptions options;
    // The temporary HOME keeps the child off the user's own files, and the offscreen platform lets
    // it start without a display. CHUNK_MAX=1 lies below the lower bound of 20.
    options.extra_env = {"HOME=" + home.path().string(), "QT_QPA_PLATFORM=offscreen", "CHUNK_MAX=1",
                         "ON_REJECTED_CHUNK=bogus"};
    options.timeout = std::chrono::seconds(60);
    // The self-check shows no message box; the texts are those the box shows.
    const ProcessResult run = run_process({studio.string(), "--self-check"}, options);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.out.find("setting refused: CHUNK_MAX=1 is out of range (20 to 20000)"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("setting refused: ON_REJECTED_CHUNK=bogus is not one of its values"),
              std::string::npos)
        << run.out;
}

TEST(Startup, LoggingRulesAreSetOnlyWhenAbsent) {
    {
        // The inner block ends this guard before the next one for the same variable begins, so the
        // two cases do not overlap.
        ScopedEnv rules("QT_LOGGING_RULES", std::string("qt.custom=true"));
        set_default_logging_rules();
        EXPECT_STREQ(std::getenv("QT_LOGGING_RULES"), "qt.custom=true");
    }
    ScopedEnv rules("QT_LOGGING_RULES", std::nullopt);
    set_default_logging_rules();
    // EXPECT_STREQ accepts a null pointer and counts it as different from text, so a variable that
    // is still absent gives a failure, not a crash.
    EXPECT_STREQ(std::getenv("QT_LOGGING_RULES"), kDefaultLoggingRules);
}

TEST(Startup, MissingFontPrintsItsPathAndKeepsTheDefaultFont) {
    TempFolder folder;
    const auto missing = folder.path() / "NotoSansKhmer-VariableFont_wdth,wght.ttf";
    const QFont before = app().font();
    std::optional<QString> family;
    // The result is carried out of the lambda and checked once the capture has ended.
    const std::string out = capture_stdout([&] { family = load_khmer_font(app(), missing); });
    // Compares the whole output with its line break, so one extra line from the loader would fail
    // here.
    EXPECT_EQ(out, "Khmer font not found: " + missing.string() + "\n");
    EXPECT_FALSE(family);
    EXPECT_EQ(app().font(), before);
}

TEST(Startup, UnreadableFontIsReported) {
    TempFolder folder;
    const auto broken = folder.path() / "broken.ttf";
    // The file exists, so the loader gets past its missing-file case and Qt itself refuses the
    // content with -1.
    write_text(broken, "not a font");
    const QFont before = app().font();
    const std::string out = capture_stdout([&] { EXPECT_FALSE(load_khmer_font(app(), broken)); });
    EXPECT_EQ(out, "Failed to load Khmer font (addApplicationFont returned -1)\n");
    EXPECT_EQ(app().font(), before);
}

TEST(Startup, ShippedKhmerFontBecomesTheApplicationFont) {
    const QFont before = app().font();
    std::optional<QString> family;
    const std::string out = capture_stdout([&] { family = load_khmer_font(app()); });
    // Stops here when there is no family, because the lines below dereference it; the captured
    // text then tells why.
    ASSERT_TRUE(family) << out;
    EXPECT_TRUE(family->contains(QStringLiteral("Khmer"))) << family->toStdString();
    EXPECT_EQ(app().font().family(), *family);
    EXPECT_EQ(app().font().pointSize(), 12);
    // The font belongs to the shared application, so it is put back for the tests that follow.
    app().setFont(before);
}

TEST(Startup, MissingStyleSheetIsReportedAndNothingIsSet) {
    TempFolder folder;
    const auto missing = folder.path() / "styles.qss";
    // Clears what an earlier test may have left; otherwise the emptiness check below could fail on
    // an old sheet.
    app().setStyleSheet(QString());
    const std::string out = capture_stdout([&] { load_stylesheet(app(), missing); });
    EXPECT_EQ(out, "styles.qss not found: " + missing.string() + "\n");
    EXPECT_TRUE(app().styleSheet().isEmpty());
}

TEST(Startup, StyleSheetThatIsNotUtf8IsReportedWithItsErrorKind) {
    TempFolder folder;
    const auto bad = folder.path() / "styles.qss";
    // The bytes ff and fe never occur in UTF-8. The rule before them is valid, so a loader that
    // kept the readable part would leave a sheet that is not empty.
    write_text(bad, std::string("QWidget { color: red; } \xff\xfe"));
    app().setStyleSheet(QString());
    const std::string out = capture_stdout([&] { load_stylesheet(app(), bad); });
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the message free.
    EXPECT_EQ(out.rfind("Failed to load stylesheet: RuntimeError: ", 0), 0u) << out;
    EXPECT_TRUE(app().styleSheet().isEmpty());
}

TEST(Startup, BlankStyleSheetGoesToTheApplicationButNotToTheWindow) {
    ScopedHome home;
    TempFolder folder;
    const auto blank = folder.path() / "styles.qss";
    // Holds only white space but is not empty: the application must take it unchanged, while the
    // window must treat it as no sheet.
    write_text(blank, "\n\n   \n");
    // Must stand before the load below, which names no path, and stay until the window has been
    // built.
    ScopedResource resource(kStyleSheetResource, blank);
    load_stylesheet(app());
    EXPECT_EQ(app().styleSheet(), QStringLiteral("\n\n   \n"));
    {
        // Built in its own block so that it is gone before the application's sheet is cleared.
        Quillsong window;
        EXPECT_TRUE(window.styleSheet().isEmpty());
    }
    app().setStyleSheet(QString());
}

TEST(Startup, ShippedStyleSheetStylesTheWindowAndHoldsTheUpdateRules) {
    ScopedHome home;
    Quillsong window;
    const QString sheet = window.styleSheet();
    ASSERT_FALSE(sheet.isEmpty());
    // Each entry is looked up as plain text, so the quotes in the role selector must stand in the
    // sheet exactly as here.
    for (const char* name : {"#Sidebar",
                             "#TextInput",
                             "#RunOutput",
                             "#Primary",
                             "#Danger",
                             "#AuthCard",
                             "#BackButton",
                             "#Title",
                             "#Subtitle",
                             "#ProfileLabel",
                             "#GoogleButton",
                             "#InfoIcon",
                             "#Disclaimer",
                             "#Link",
                             "#UpdateWindow",
                             "#StatusLabel",
                             "#UpdateProgressBar",
                             "#TimeLabel",
                             "#InfoCard",
                             "#CardTitle",
                             "#InfoText",
                             "#WhatsNewLabel",
                             "#DescriptionText",
                             "#ErrorLabel",
                             "#SecondaryButton",
                             "#PrimaryButton",
                             "#GhostButton",
                             "[role=\"title\"]"}) {
        EXPECT_TRUE(sheet.contains(QString::fromUtf8(name))) << name;
    }
}

TEST(Startup, AppIconLoadsAndMissingOrBrokenIconsAreReported) {
    EXPECT_TRUE(load_app_icon(app()));

    TempFolder folder;
    const auto missing = folder.path() / "App.ico";
    std::string out = capture_stdout([&] { EXPECT_FALSE(load_app_icon(app(), missing)); });
    EXPECT_EQ(out, "App icon not found: " + missing.string() + "\n");

    const auto broken = folder.path() / "Broken.ico";
    // As with the font, an existing file with wrong content must give a different message from a
    // missing one.
    write_text(broken, "not an icon");
    out = capture_stdout([&] { EXPECT_FALSE(load_app_icon(app(), broken)); });
    EXPECT_EQ(out, "Failed to load app icon: " + broken.string() + "\n");
}

TEST(Startup, WindowFrameAndSidebar) {
    ScopedHome home;
    Quillsong window;
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Studio Tool"));
    // 1300 x 800, or less on a smaller screen (the test platform's is 800 x 600), but never less
    // than the window's minimum.
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    // The order matters, as the minimum wins over the screen. With 800 x 600 available, the
    // margins leave 784 x 560, 1300 x 800 is cut to that, and a larger minimum then raises it
    // again.
    const QSize expected = QSize(1300, 800)
                               .boundedTo(room.adjusted(0, 0, -16, -40).size())
                               .expandedTo(window.minimumSize());
    EXPECT_EQ(window.size(), expected);
    // 1316 is 1300 + 16 and 840 is 800 + 40: from this size on the screen no longer cuts the
    // wanted size.
    if (room.width() >= 1316 && room.height() >= 840) {
        EXPECT_EQ(window.size(), QSize(1300, 800));
    }
    EXPECT_EQ(window.sidebar->objectName(), QStringLiteral("Sidebar"));
    EXPECT_EQ(window.sidebar->width(), 60);
    EXPECT_EQ(window.text_area->objectName(), QStringLiteral("TextInput"));
    EXPECT_EQ(window.output_info->objectName(), QStringLiteral("RunOutput"));
    EXPECT_EQ(window.status_label->text(), QStringLiteral("Ready."));

    const std::vector<std::pair<QToolButton*, const char*>> buttons = {
        {window.btn_nav_editor, "Editor"},
        {window.btn_nav_search, "Search"},
        {window.btn_nav_remote, "Runs"},
        {window.btn_nav_user, "User"},
        {window.btn_nav_settings, "Settings"}};
    for (const auto& [button, tooltip] : buttons) {
        EXPECT_EQ(button->toolTip(), QString::fromUtf8(tooltip));
        EXPECT_EQ(button->size(), QSize(48, 48));
        EXPECT_TRUE(button->isCheckable());
        EXPECT_TRUE(button->autoExclusive());
        EXPECT_FALSE(button->icon().isNull()) << tooltip;
    }
    // Two clicks in a row show the exclusion at work: checking the second button must release the
    // first.
    window.btn_nav_search->click();
    window.btn_nav_remote->click();
    EXPECT_FALSE(window.btn_nav_search->isChecked());
    EXPECT_TRUE(window.btn_nav_remote->isChecked());
}

TEST(Startup, UserAndSettingsWindowsTakeTurns) {
    ScopedHome home;
    Quillsong window;
    window.display_settings();
    EXPECT_TRUE(window.setting_window->isVisible());
    window.btn_nav_user->click();
    EXPECT_FALSE(window.setting_window->isVisible());
    EXPECT_TRUE(window.sign_in_window->isVisible());
    // Without a parent it is a window of its own, and Qt's object tree does not delete it along
    // with the main window.
    EXPECT_EQ(window.sign_in_window->parent(), nullptr);
    window.display_settings();
    EXPECT_FALSE(window.sign_in_window->isVisible());
    EXPECT_TRUE(window.setting_window->isVisible());
    window.setting_window->hide();
}

TEST(Startup, SignInSignalsStartAndStopTheHeartbeat) {
    ScopedHome home;
    Quillsong window;
    EXPECT_FALSE(window.heartbeat_timer->isActive());
    // The signal is emitted by hand, so no real sign-in is needed. The timer is checked at once,
    // with no event loop in between, so the slot must run directly.
    emit window.sign_in_window->sign_in_success(
        QVariantMap{{"name", "A"}, {"email", "a@example.com"}});
    EXPECT_TRUE(window.heartbeat_timer->isActive());
    emit window.sign_in_window->signed_out();
    EXPECT_FALSE(window.heartbeat_timer->isActive());
}

}  // namespace
}  // namespace quillsong::desktop
