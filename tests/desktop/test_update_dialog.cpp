// The software update on the desktop: the update dialog's modes, texts and buttons, Escape on a
// forced dialog, and the main window's update flow against a loopback installer server (download
// with pause and resume, digest mismatch, installer start, lock of the window).
#include "quillsong/interfaces/desktop/dialogs/update_dialog.h"

#include "quillsong/application/services/update_service.h"
#include "quillsong/common/sha256.h"
#include "quillsong/config/settings.h"
#include "quillsong/interfaces/desktop/pages/setting_window.h"
#include "quillsong/interfaces/desktop/windows/main_window.h"
#include "quillsong/interfaces/desktop/workers/update_worker.h"
#include "quillsong/user_data/data_dirs.h"

#include "desktop_test_support.h"
#include "support/test_env.h"
#include "update/fake_download_server.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quillsong::desktop {
namespace {

using testing::FakeDownloadServer;
using testing::MessageBoxRecorder;
using testing::read_text;
using testing::ScopedHome;
using testing::TempFolder;
using testing::wait_until;
using testing::write_text;

// --- The dialog alone ------------------------------------------------------------------------

struct ModeCase {
    // Streamed into the failure messages, because all rows run through the same checks in one
    // loop.
    const char* name;
    // A pointer to a member function, so that a row can name the mode setter which the loop then
    // calls on the shared dialog.
    void (UpdateDialog::*apply)();
    const char* primary;
    bool primary_enabled;
    bool secondary_shown;
};

TEST(UpdateDialogTest, StartsInDownloadModeWithItsTexts) {
    // The second argument is the forced flag. With true the dialog has no "Later" button; the
    // second dialog in this test passes false and gets one.
    UpdateDialog dialog(nullptr, true);
    // The dialog has to be shown, because isVisible() is false for children of a hidden window and
    // the checks for hidden parts below would pass without proving anything.
    dialog.show();
    EXPECT_EQ(dialog.objectName(), QStringLiteral("UpdateWindow"));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Software Update"));
    EXPECT_EQ(dialog.size(), QSize(460, 620));
    EXPECT_EQ(dialog.windowModality(), Qt::ApplicationModal);
    EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(dialog.windowFlags() & Qt::WindowCloseButtonHint);

    EXPECT_EQ(dialog.status_label->text(), QStringLiteral("Update required"));
    EXPECT_EQ(dialog.progress_bar->value(), 0);
    EXPECT_FALSE(dialog.progress_bar->isTextVisible());
    EXPECT_EQ(dialog.time_label->text(), QStringLiteral("Time left: --:--:--"));
    EXPECT_EQ(dialog.card_title->text(), QStringLiteral("Software update information"));
    // Until set_info() is called, a dash stands in each place, the same mark set_info() uses for
    // an empty description.
    EXPECT_EQ(dialog.info_text->text(),
              QStringLiteral("• Version: -\n• Size: -\n• Security patch level: -"));
    EXPECT_EQ(dialog.whats_new_label->text(), QStringLiteral("What's new"));
    EXPECT_EQ(dialog.description_text->text(), QStringLiteral("-"));
    EXPECT_FALSE(dialog.error_label->isVisible());
    EXPECT_EQ(dialog.primary_button->text(), QStringLiteral("Download"));
    EXPECT_TRUE(dialog.primary_button->isEnabled());
    EXPECT_EQ(dialog.secondary_button->text(), QStringLiteral("Pause"));
    EXPECT_FALSE(dialog.secondary_button->isVisible());
    // In a forced dialog the button does not exist at all and is not merely hidden, so code that
    // uses later_button has to check for null first.
    EXPECT_EQ(dialog.later_button, nullptr);
    for (const char* name :
         {"StatusLabel", "UpdateProgressBar", "TimeLabel", "InfoCard", "CardTitle", "InfoText",
          "WhatsNewLabel", "DescriptionText", "ErrorLabel", "SecondaryButton", "PrimaryButton"}) {
        EXPECT_NE(dialog.findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
    }

    UpdateDialog optional(nullptr, false);
    ASSERT_NE(optional.later_button, nullptr);
    EXPECT_EQ(optional.later_button->text(), QStringLiteral("Later"));
    EXPECT_EQ(optional.later_button->objectName(), QStringLiteral("GhostButton"));
}

TEST(UpdateDialogTest, ModesSetButtonsAndTheDownloadedMark) {
    // The primary button is disabled in the two busy modes, downloading and verifying, and "Pause"
    // is offered during the download alone. Verifying has no button that can be used.
    const ModeCase cases[] = {
        {"download", &UpdateDialog::set_download_mode, "Download", true, false},
        {"downloading", &UpdateDialog::set_downloading_mode, "Downloading...", false, true},
        {"paused", &UpdateDialog::set_paused_mode, "Resume", true, false},
        {"verifying", &UpdateDialog::set_verifying_mode, "Verifying...", false, false},
        {"install", &UpdateDialog::set_install_mode, "Install Now", true, false},
    };
    UpdateDialog dialog(nullptr, true);
    dialog.show();
    // One dialog passes through the rows in this order, so every mode must set both buttons itself
    // and cannot lean on the starting state. For example, install follows verifying and has to
    // enable the primary button again.
    for (const ModeCase& c : cases) {
        (dialog.*c.apply)();
        EXPECT_EQ(dialog.primary_button->text(), QString::fromLatin1(c.primary)) << c.name;
        EXPECT_EQ(dialog.primary_button->isEnabled(), c.primary_enabled) << c.name;
        EXPECT_EQ(dialog.secondary_button->isVisible(), c.secondary_shown) << c.name;
    }
    // Only the download and install modes change the mark; the others keep it.
    dialog.set_install_mode();
    EXPECT_TRUE(dialog.is_marked_downloaded());
    dialog.set_downloading_mode();
    dialog.set_paused_mode();
    dialog.set_verifying_mode();
    EXPECT_TRUE(dialog.is_marked_downloaded());
    dialog.set_download_mode();
    EXPECT_FALSE(dialog.is_marked_downloaded());
}

TEST(UpdateDialogTest, SettersClampFormatAndHide) {
    UpdateDialog dialog(nullptr, true);
    dialog.show();
    // The setter does the clamping: -5 becomes 0 and 150 becomes 100. QProgressBar itself ignores
    // a value outside its range, so without the clamp 150 would leave the bar at 0 instead of
    // full.
    dialog.set_progress(-5);
    EXPECT_EQ(dialog.progress_bar->value(), 0);
    dialog.set_progress(150);
    EXPECT_EQ(dialog.progress_bar->value(), 100);
    dialog.set_progress(42);
    EXPECT_EQ(dialog.progress_bar->value(), 42);

    // 3725 seconds are 1 hour (3600), 2 minutes (120) and 5 seconds, hence 01:02:05. Zero and
    // negative values mean that no estimate is known and bring back the dashes, not 00:00:00.
    dialog.set_time_left_seconds(3725);
    EXPECT_EQ(dialog.time_label->text(), QStringLiteral("Time left: 01:02:05"));
    dialog.set_time_left_seconds(0);
    EXPECT_EQ(dialog.time_label->text(), QStringLiteral("Time left: --:--:--"));
    dialog.set_time_left_seconds(-3);
    EXPECT_EQ(dialog.time_label->text(), QStringLiteral("Time left: --:--:--"));

    dialog.set_info(QStringLiteral("1.3.0 (min: -)"), QStringLiteral("1.50 MB"),
                    QStringLiteral("2026-11-01"), QStringLiteral("Faster repairs."));
    EXPECT_EQ(
        dialog.info_text->text(),
        QStringLiteral(
            "• Version: 1.3.0 (min: -)\n• Size: 1.50 MB\n• Security patch level: 2026-11-01"));
    EXPECT_EQ(dialog.description_text->text(), QStringLiteral("Faster repairs."));
    // Empty release notes fall back to the dash, replacing the earlier text, so the description
    // never keeps the notes of a previous offer.
    dialog.set_info(QStringLiteral("1.3.0"), QStringLiteral("-"), QStringLiteral("-"), QString());
    EXPECT_EQ(dialog.description_text->text(), QStringLiteral("-"));

    dialog.set_error(QStringLiteral("Package verification failed"));
    EXPECT_TRUE(dialog.error_label->isVisible());
    EXPECT_EQ(dialog.error_label->text(), QStringLiteral("Package verification failed"));
    // Text made of white space alone counts as no error: the label is hidden and its old text
    // cleared.
    dialog.set_error(QStringLiteral("  \n"));
    EXPECT_FALSE(dialog.error_label->isVisible());
    EXPECT_TRUE(dialog.error_label->text().isEmpty());
}

TEST(UpdateDialogTest, ButtonsSendWhatTheirTextsSay) {
    UpdateDialog dialog(nullptr, false);
    dialog.show();
    QSignalSpy download(&dialog, &UpdateDialog::download_requested);
    QSignalSpy install(&dialog, &UpdateDialog::install_requested);
    QSignalSpy cancel(&dialog, &UpdateDialog::cancel_requested);

    QTest::mouseClick(dialog.primary_button, Qt::LeftButton);  // "Download"
    // There is no signal of its own for "Resume". It sends download_requested like "Download"
    // does, which is why two clicks give a count of 2; continuing from the partial file is up to
    // the receiver.
    dialog.set_paused_mode();
    QTest::mouseClick(dialog.primary_button, Qt::LeftButton);  // "Resume"
    EXPECT_EQ(download.count(), 2);
    dialog.set_downloading_mode();
    QTest::mouseClick(dialog.secondary_button, Qt::LeftButton);  // "Pause"
    EXPECT_EQ(cancel.count(), 1);
    dialog.set_install_mode();
    QTest::mouseClick(dialog.primary_button, Qt::LeftButton);  // "Install Now"
    EXPECT_EQ(install.count(), 1);
    // Another text does nothing.
    dialog.primary_button->setText(QStringLiteral("Something else"));
    // The handler picks its action by the button's current text, so anyone who changes a caption
    // in one of the modes must change the handler with it, or the click does nothing.
    QTest::mouseClick(dialog.primary_button, Qt::LeftButton);
    EXPECT_EQ(download.count(), 2);
    EXPECT_EQ(install.count(), 1);

    QSignalSpy finished(&dialog, &QDialog::finished);
    QTest::mouseClick(dialog.later_button, Qt::LeftButton);
    // "Later" also sends cancel_requested, so the count goes from 1 after "Pause" to 2, and then
    // the dialog finishes. A receiver that must tell the two apart cannot do it from this signal
    // alone.
    EXPECT_EQ(cancel.count(), 2);
    EXPECT_EQ(finished.count(), 1);
    EXPECT_FALSE(dialog.isVisible());
}

TEST(UpdateDialogTest, EscapeIsIgnoredOnAForcedDialogUntilDownloaded) {
    UpdateDialog forced(nullptr, true);
    forced.show();
    QSignalSpy finished(&forced, &QDialog::finished);
    // These are the modes before the download is complete. In each of them both ways out are
    // tried, Escape and close(), since they reach a dialog by different routes: a key press leads
    // to reject(), while close() sends a close event and returns false when it is refused.
    for (void (UpdateDialog::*mode)() :
         {&UpdateDialog::set_download_mode, &UpdateDialog::set_downloading_mode,
          &UpdateDialog::set_paused_mode, &UpdateDialog::set_verifying_mode}) {
        (forced.*mode)();
        QTest::keyClick(&forced, Qt::Key_Escape);
        EXPECT_TRUE(forced.isVisible());
        EXPECT_FALSE(forced.close());
        EXPECT_TRUE(forced.isVisible());
    }
    // Eight refused attempts, two in each of four modes, must not have sent finished even once, or
    // the owner would take the dialog for closed.
    EXPECT_EQ(finished.count(), 0);

    // Install mode sets the downloaded mark, and that mark lifts the block although the dialog is
    // still a forced one.
    forced.set_install_mode();
    QTest::keyClick(&forced, Qt::Key_Escape);
    EXPECT_FALSE(forced.isVisible());
    EXPECT_EQ(finished.count(), 1);

    UpdateDialog optional(nullptr, false);
    optional.show();
    QTest::keyClick(&optional, Qt::Key_Escape);
    EXPECT_FALSE(optional.isVisible());
}

TEST(UpdateDialogTest, AddsTheUpdateRulesToTheApplicationStyleSheetOnce) {
    // A style sheet is already in place, with blank lines and spaces at its end, to show that the
    // dialog adds to it instead of replacing it and leaves no loose white space behind.
    qApp->setStyleSheet(QStringLiteral("QLabel { color: red; }\n\n  "));
    {
        // Two dialogs live at the same time; the second must find the rules already there. Without
        // that check the application sheet would grow with every dialog opened.
        UpdateDialog first(nullptr, true);
        UpdateDialog second(nullptr, true);
    }
    // Read after both dialogs are gone: the rules belong to the application and stay.
    const QString sheet = qApp->styleSheet();
    EXPECT_TRUE(sheet.startsWith(QStringLiteral("QLabel { color: red; }\n\n")));
    EXPECT_EQ(sheet.count(QStringLiteral("#UpdateWindow {")), 1);
    EXPECT_EQ(sheet, sheet.trimmed());
    // The application object is shared by the tests of this process, so the sheet is emptied again
    // for those that follow.
    qApp->setStyleSheet(QString());
}

// --- The main window's update flow -----------------------------------------------------------

// An "installer" that only leaves a marker file behind when it runs; long enough for several
// pieces of 262144 bytes.
std::string marker_script(const std::filesystem::path& marker) {
    // The padding sits in a shell comment, so the script stays valid at any length. With 1500000
    // padding characters it comes to six pieces of 262144 bytes: five full ones make 1310720 and
    // the rest fills part of the sixth.
    return "#!/bin/sh\n# " + std::string(1500000, '#') + "\nprintf started > '" + marker.string() +
           "'\n";
}

// Runs the main window's update flow against a loopback server that serves a harmless script in
// place of an installer. Whether the "installer" ran can then be told from the marker file, and
// the recorder collects the message boxes the window asks for.
class UpdateFlowTest : public ::testing::Test {
  protected:
    void SetUp() override { config::set_runtime_api_key(""); }

    ScopedHome home;
    MessageBoxRecorder boxes;
    // The order of these members matters, as they are built from top to bottom: the marker path
    // needs the folder, the script needs the marker path and the server needs the script. They are
    // destroyed in reverse, so the server is gone before its folder.
    TempFolder folder;
    const std::filesystem::path marker = folder.path() / "installer_ran";
    const std::string installer = marker_script(marker);
    FakeDownloadServer server{installer};

    // An offer that justifies a forced dialog: the current 1.2.8 is below both the minimum 1.2.9
    // and the latest 1.3.0. The digest is left to the caller, because a right or a wrong one
    // decides how the download ends.
    UpdateMetadata metadata(std::string sha256) const {
        UpdateMetadata m;
        m.current_version = "1.2.8";
        m.latest_version = "1.3.0";
        m.min_version = "1.2.9";
        m.update_required = true;
        m.force_update = true;
        m.download_url = server.url();
        m.release_notes = "Faster chunk repair.";
        m.file_size_bytes = static_cast<std::int64_t>(installer.size());
        m.sha256 = std::move(sha256);
        m.security_patch_level = "2026-11-01";
        return m;
    }

    // The window downloads into the temporary folder and opens installers with /bin/sh.
    void use_test_service(Quillsong& w) const {
        // Passing /bin/sh as the command makes the downloaded file run as a shell script, whatever
        // its .exe name says. It must be set before the update dialog is used, since the window's
        // own service would work with other folders and commands.
        w.update_service = std::make_unique<UpdateService>(folder.path() / "updates",
                                                           std::vector<std::string>{"/bin/sh"});
    }

    std::filesystem::path installer_path() const {
        // The file name carries the latest version of the offer, so this path fits metadata() as
        // long as its latest_version stays 1.3.0.
        return folder.path() / "updates" / "quillsong-1.3.0.exe";
    }

    // The controls that a forced update must disable. A control missing from this list goes
    // unchecked, so a new one in the main window should be added here too. The pointers belong to
    // the window and are valid while it lives.
    static std::vector<QWidget*> lockable(const Quillsong& w) {
        return {w.btn_run,
                w.btn_stop,
                w.btn_add_source,
                w.btn_remove_source,
                w.btn_convert_url,
                w.btn_clear_url,
                w.btn_clear_imported_text,
                w.btn_play,
                w.btn_preview_voice,
                w.btn_open_trace,
                w.btn_open_folder,
                w.url_input,
                w.url_lang_combo,
                w.url_insert_mode_combo,
                w.text_area,
                w.chk_allow_fallback,
                w.btn_nav_editor,
                w.btn_nav_search,
                w.btn_nav_remote,
                w.btn_nav_user,
                w.btn_nav_settings};
    }

    // The installer runs as a process of its own, so its marker can appear some time after the
    // launch. This polls up to 100 times with 50 ms between, about 5 seconds, and returns as soon
    // as the file is there.
    static bool marker_appears(const std::filesystem::path& path) {
        for (int i = 0; i < 100 && !std::filesystem::exists(path); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::filesystem::exists(path);
    }
};

TEST_F(UpdateFlowTest, ForcedUpdateFillsTheDialogAndLocksTheWindow) {
    Quillsong w;
    use_test_service(w);
    w.show();
    // The settings window is opened first, so that the test can see it go away when the window is
    // locked; otherwise it would stay usable beside the forced dialog.
    w.display_settings();
    ASSERT_TRUE(w.setting_window->isVisible());

    w.open_force_update_dialog(metadata(sha256_hex(installer)));
    UpdateDialog* dialog = w.update_dialog;
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->force_update());
    EXPECT_TRUE(w.force_update_active);
    EXPECT_EQ(dialog->parentWidget(), &w);
    EXPECT_EQ(dialog->status_label->text(), QStringLiteral("Update required"));
    // The size line counts 1048576 bytes to the MB: about 1500080 bytes make 1.43, while a
    // division by 1000000 would give 1.50.
    EXPECT_EQ(dialog->info_text->text(),
              QStringLiteral("• Version: 1.3.0 (min: 1.2.9)\n• Size: 1.43 MB\n"
                             "• Security patch level: 2026-11-01"));
    EXPECT_EQ(dialog->description_text->text(), QStringLiteral("Faster chunk repair."));
    EXPECT_EQ(dialog->primary_button->text(), QStringLiteral("Download"));
    EXPECT_FALSE(w.setting_window->isVisible());
    for (QWidget* widget : lockable(w)) {
        EXPECT_FALSE(widget->isEnabled()) << widget->metaObject()->className();
    }
    // A second demand raises the open dialog instead of opening another.
    w.open_force_update_dialog(metadata(sha256_hex(installer)));
    EXPECT_EQ(w.update_dialog, dialog);
    // The pointer check alone would miss a second dialog that was created but not stored, so the
    // window's children are counted as well.
    EXPECT_EQ(w.findChildren<UpdateDialog*>().size(), 1);

    // Escape before the download has finished: nothing happens.
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(w.update_dialog, dialog);
    EXPECT_FALSE(w.btn_run->isEnabled());
}

TEST_F(UpdateFlowTest, VersionsOrAddressesThatDoNotJustifyADialog) {
    struct Case {
        const char* name;
        std::string current, latest, minimum, url;
        bool forced;
        bool opens;
    };
    const std::string good = server.url();
    // A forced dialog locks the whole window, so the offer is judged by its versions and address
    // even when it says it is forced. "below the minimum" opens although the latest version equals
    // the current one, because 1.2.8 is under 1.2.9. In the last row the parts are compared as
    // numbers, 10 above 9; compared as text, "1.10" would come before "1.9".
    const Case cases[] = {
        {"same version, lower minimum", "1.3.0", "1.3.0", "1.2.0", good, true, false},
        {"older offer", "1.3.0", "1.2.9", "", good, true, false},
        {"empty latest version", "1.2.8", "", "", good, true, false},
        {"unreadable versions", "dev", "next", "", good, true, false},
        {"forced without address", "1.2.8", "1.3.0", "", "", true, false},
        {"forced file address", "1.2.8", "1.3.0", "", "file:///etc/passwd", true, false},
        {"below the minimum", "1.2.8", "1.2.8", "1.2.9", good, true, true},
        {"1.10 above 1.9", "1.9", "1.10", "", good, true, true},
    };
    for (const Case& c : cases) {
        // A new window for each row, because a dialog left open by an earlier row would just be
        // raised again and spoil the result.
        Quillsong w;
        UpdateMetadata m = metadata(sha256_hex(installer));
        m.current_version = c.current;
        m.latest_version = c.latest;
        m.min_version = c.minimum;
        m.download_url = c.url;
        w.open_force_update_dialog(m);
        EXPECT_EQ(!w.update_dialog.isNull(), c.opens) << c.name;
        // The run button stands for the lock: it is disabled exactly when the dialog has opened.
        EXPECT_EQ(w.btn_run->isEnabled(), !c.opens) << c.name;
    }
}

TEST_F(UpdateFlowTest, DownloadWithOnePauseAndResumeReachesInstallMode) {
    // The delay per block leaves time to pause in the middle. At full loopback speed the download
    // could be over before the click.
    server.set_behaviour({.delay_per_block = std::chrono::milliseconds(25)});
    Quillsong w;
    use_test_service(w);
    w.show();
    w.open_force_update_dialog(metadata(sha256_hex(installer)));
    UpdateDialog* dialog = w.update_dialog;
    ASSERT_NE(dialog, nullptr);

    QTest::mouseClick(dialog->primary_button, Qt::LeftButton);
    // These checks follow the click with no wait, so the task and the downloading mode have to be
    // set up inside the click handler.
    EXPECT_TRUE(w.update_task);
    EXPECT_EQ(dialog->primary_button->text(), QStringLiteral("Downloading..."));
    EXPECT_FALSE(dialog->primary_button->isEnabled());
    EXPECT_TRUE(dialog->secondary_button->isVisible());
    // Some progress is needed before the pause, so that a partial file exists and the resume has
    // an offset above zero to start from.
    ASSERT_TRUE(wait_until([&] { return dialog->progress_bar->value() > 0; }));
    EXPECT_EQ(dialog->status_label->text(), QStringLiteral("Downloading update..."));

    // A second start while the task runs is refused.
    const UpdateWorkerSignals* running = w.update_task.signals_object();
    w.start_force_update_download(metadata(sha256_hex(installer)));
    // The address of the signals object identifies the running task; a second start would have put
    // another one in its place.
    EXPECT_EQ(w.update_task.signals_object(), running);

    QTest::mouseClick(dialog->secondary_button, Qt::LeftButton);  // "Pause"
    // Pausing is a request. The worker stops a little later, and an empty update_task is the sign
    // that it has ended.
    ASSERT_TRUE(wait_until([&] { return !w.update_task; }));
    EXPECT_EQ(dialog->status_label->text(), QStringLiteral("Download paused"));
    EXPECT_EQ(dialog->primary_button->text(), QStringLiteral("Resume"));
    EXPECT_TRUE(dialog->primary_button->isEnabled());
    EXPECT_FALSE(dialog->secondary_button->isVisible());
    // Unlike a cancel, a pause keeps the partial file. Its size is noted here because the resumed
    // request must start at just this offset.
    const auto partial = std::filesystem::file_size(installer_path());
    EXPECT_GT(partial, 0u);
    EXPECT_LT(partial, installer.size());
    // Still forced and not downloaded: Escape does nothing.
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog->isVisible());

    QTest::mouseClick(dialog->primary_button, Qt::LeftButton);  // "Resume"
    ASSERT_TRUE(wait_until(
        [&] { return dialog->primary_button->text() == QStringLiteral("Install Now"); }));
    EXPECT_FALSE(w.update_task);
    EXPECT_EQ(dialog->status_label->text(), QStringLiteral("Ready to install"));
    EXPECT_EQ(dialog->progress_bar->value(), 100);
    EXPECT_EQ(dialog->time_label->text(), QStringLiteral("Time left: --:--:--"));
    EXPECT_FALSE(dialog->error_label->isVisible());
    EXPECT_TRUE(dialog->is_marked_downloaded());
    // Comparing the whole content shows that the resumed bytes were joined at the right place,
    // with no gap and no overlap.
    EXPECT_EQ(read_text(installer_path()), installer);
    // The last request must ask for the rest alone: with 262144 bytes on disk, for example, the
    // header reads "bytes=262144-".
    EXPECT_EQ(server.range_headers().back(), "bytes=" + std::to_string(partial) + "-");
    ASSERT_TRUE(w.downloaded_installer_path);
    EXPECT_EQ(*w.downloaded_installer_path, installer_path());
    EXPECT_FALSE(std::filesystem::exists(marker));  // nothing runs before "Install Now"

    // Downloaded and verified: the forced dialog may close now, which unlocks the window.
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(w.update_dialog.isNull());
    EXPECT_FALSE(w.force_update_active);
    for (QWidget* widget : lockable(w)) {
        // Unlocking brings back the idle state and does not simply enable everything, so these
        // four are left out here. btn_stop even has to be disabled, as checked after the loop.
        if (widget != w.btn_stop && widget != w.btn_play && widget != w.btn_open_trace &&
            widget != w.btn_open_folder) {
            EXPECT_TRUE(widget->isEnabled()) << widget->metaObject()->className();
        }
    }
    EXPECT_FALSE(w.btn_stop->isEnabled());  // the idle state again
    EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(UpdateFlowTest, InstallNowStartsTheVerifiedInstallerAndClosesTheWindow) {
    Quillsong w;
    use_test_service(w);
    w.show();
    // White space around the digest must not matter: this padded value has to match the file just
    // as the bare one does.
    w.open_force_update_dialog(metadata("  " + sha256_hex(installer) + "\n"));
    UpdateDialog* dialog = w.update_dialog;
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->primary_button, Qt::LeftButton);
    ASSERT_TRUE(wait_until(
        [&] { return dialog->primary_button->text() == QStringLiteral("Install Now"); }));

    QTest::mouseClick(dialog->primary_button, Qt::LeftButton);
    // Waits by polling, since the script is started as a separate process and the click returns
    // without its result.
    EXPECT_TRUE(marker_appears(marker));
    // Starting the installer also sets the installed mark, which stays unset when there was no
    // download to install.
    EXPECT_TRUE(user_data::is_installed());
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(UpdateFlowTest, DigestMismatchNeverStartsTheInstaller) {
    Quillsong w;
    use_test_service(w);
    w.show();
    // The digest of some other text, so the transfer itself succeeds and the check at its end is
    // what fails.
    w.open_force_update_dialog(metadata(sha256_hex("another installer")));
    UpdateDialog* dialog = w.update_dialog;
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->primary_button, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !w.update_task; }));

    EXPECT_EQ(dialog->status_label->text(), QStringLiteral("Download failed"));
    EXPECT_TRUE(dialog->error_label->isVisible());
    EXPECT_EQ(dialog->error_label->text(), QStringLiteral("Package verification failed"));
    // After a mismatch the button says "Download" and not "Resume": the bad file is dropped, so
    // there is nothing to continue from.
    EXPECT_EQ(dialog->primary_button->text(), QStringLiteral("Download"));
    EXPECT_FALSE(dialog->is_marked_downloaded());
    QTest::keyClick(dialog, Qt::Key_Escape);  // still forced, not downloaded
    EXPECT_TRUE(dialog->isVisible());

    // Install asked for anyway (the path was remembered at the start): refused, first because
    // the bad file is gone, then because a file put in its place does not match the digest.
    w.install_downloaded_update();
    // These are the very bytes the server sent, but the offer still asks for the digest of
    // "another installer". The refusal shows that the file is checked again at install time, not
    // just at the end of the download.
    write_text(installer_path(), installer);
    w.install_downloaded_update();
    ASSERT_EQ(boxes.boxes().size(), 2u);
    for (const auto& box : boxes.boxes()) {
        EXPECT_EQ(box.kind, MessageKind::kCritical);
        EXPECT_EQ(box.title, QStringLiteral("Update"));
    }
    EXPECT_EQ(boxes.boxes()[0].text,
              QStringLiteral("Failed to launch installer:\nDownloaded installer not found."));
    EXPECT_EQ(boxes.boxes()[1].text,
              QStringLiteral("Failed to launch installer:\nPackage verification failed"));
    EXPECT_TRUE(w.isVisible());
    // A wrongly started script would write its marker from another process. Without this pause the
    // check could come before the marker and pass by mistake.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(UpdateFlowTest, InstallWithoutADownloadWarns) {
    Quillsong w;
    w.install_downloaded_update();
    ASSERT_EQ(boxes.boxes().size(), 1u);
    // No path was ever remembered here, which gives a plain warning. A remembered path whose file
    // is missing takes the other way, a critical box whose text begins with "Failed to launch
    // installer:".
    EXPECT_EQ(boxes.boxes()[0].kind, MessageKind::kWarning);
    EXPECT_EQ(boxes.boxes()[0].title, QStringLiteral("Update"));
    EXPECT_EQ(boxes.boxes()[0].text, QStringLiteral("Downloaded installer not found."));
    EXPECT_FALSE(user_data::is_installed());
}

TEST_F(UpdateFlowTest, OptionalUpdateLeavesTheWindowUsableAndLaterCancelsTheDownload) {
    // A slow server keeps the download in flight until "Later" is clicked.
    server.set_behaviour({.delay_per_block = std::chrono::milliseconds(40)});
    Quillsong w;
    use_test_service(w);
    w.show();
    UpdateMetadata m = metadata(sha256_hex(installer));
    // With both flags off the dialog is optional: it has the "Later" button, says "Update
    // available" and leaves the main window unlocked.
    m.update_required = false;
    m.force_update = false;
    w.open_force_update_dialog(m);
    UpdateDialog* dialog = w.update_dialog;
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->force_update());
    EXPECT_EQ(dialog->status_label->text(), QStringLiteral("Update available"));
    EXPECT_TRUE(w.btn_run->isEnabled());

    QTest::mouseClick(dialog->primary_button, Qt::LeftButton);
    // Waits for the file itself, so that there is something on disk for the cancelled download to
    // remove.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(installer_path()); }));
    QTest::mouseClick(dialog->later_button, Qt::LeftButton);
    // Dialog and task are gone as soon as the click returns, although the download may still be
    // winding down. The window keeps that one in cancelled_update_task until it ends, so nothing
    // has to wait for the network.
    EXPECT_TRUE(w.update_dialog.isNull());
    EXPECT_FALSE(w.update_task);
    // The abandoned download ends on the pool and deletes its partial file.
    ASSERT_TRUE(wait_until([&] { return !w.cancelled_update_task; }));
    EXPECT_FALSE(std::filesystem::exists(installer_path()));
    EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(UpdateFlowTest, UnusableAddressOfAnOptionalUpdateFailsAtDownload) {
    Quillsong w;
    UpdateMetadata m = metadata(sha256_hex(installer));
    m.force_update = false;
    m.update_required = false;
    // An optional offer with an unusable address still opens its dialog, while a forced one does
    // not, as the table of cases above shows. Here the address is judged when the download is
    // asked for.
    m.download_url = "ftp://example.com/installer.exe";
    w.open_force_update_dialog(m);
    UpdateDialog* dialog = w.update_dialog;
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->primary_button, Qt::LeftButton);
    // The address is refused before a task exists, so the result can be checked without waiting.
    EXPECT_FALSE(w.update_task);
    EXPECT_EQ(dialog->status_label->text(), QStringLiteral("Download failed"));
    EXPECT_EQ(dialog->error_label->text(),
              QStringLiteral("Download URL is not available. Please contact support."));
}

TEST_F(UpdateFlowTest, ServerErrorReturnsToDownloadModeWithTheMessage) {
    // The server answers 404. The error text must begin with that status, and the dialog goes back
    // to "Download" so that the user can try again.
    server.set_behaviour({.status = 404});
    Quillsong w;
    use_test_service(w);
    w.open_force_update_dialog(metadata(sha256_hex(installer)));
    UpdateDialog* dialog = w.update_dialog;
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->primary_button, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !w.update_task; }));
    EXPECT_EQ(dialog->status_label->text(), QStringLiteral("Download failed"));
    EXPECT_TRUE(dialog->error_label->text().startsWith(QStringLiteral("404")));
    EXPECT_EQ(dialog->primary_button->text(), QStringLiteral("Download"));
}

TEST_F(UpdateFlowTest, LateTaskSignalsWithoutADialogAreHarmless) {
    Quillsong w;
    // The slots are called directly, as a task's queued signals might arrive after the dialog has
    // closed. Each of them has to cope with a null update_dialog.
    w.on_update_progress(10, 100, 1.0, 5, 10);
    w.on_update_state_changed(QStringLiteral("downloading"), QStringLiteral("Downloading..."));
    w.on_update_paused();
    w.on_update_failed(QStringLiteral("x"));
    w.on_update_finished(QStringLiteral("/tmp/x.exe"));
    w.pause_force_update_download();
    EXPECT_TRUE(w.update_dialog.isNull());
    // A finished signal without a dialog must not record its path either, or a later install
    // request would take that file for a completed download.
    EXPECT_FALSE(w.downloaded_installer_path);
}

}  // namespace
}  // namespace quillsong::desktop
