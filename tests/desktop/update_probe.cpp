// A walk through a forced software update, for a person to watch: the fake account server demands
// the update in its heartbeat reply, the main window opens the update dialog from that reply,
// downloads the installer from a loopback server with one pause and resume, verifies it and
// starts it (a shell script that leaves a marker file). Prints each step; with --shots <folder>
// it saves PNG pictures of the dialog while downloading, paused and ready to install.
//
//   QT_QPA_PLATFORM=offscreen build/bin/quillsong_update_probe --shots /tmp/update_shots
#include "quillsong/application/dto/update_metadata.h"
#include "quillsong/application/services/update_service.h"
#include "quillsong/common/sha256.h"
#include "quillsong/common/utf8.h"
#include "quillsong/config/settings.h"
#include "quillsong/interfaces/desktop/app.h"
#include "quillsong/interfaces/desktop/dialogs/update_dialog.h"
#include "quillsong/interfaces/desktop/windows/main_window.h"
#include "quillsong/interfaces/desktop/workers/worker_threads.h"

#include "account/account_test_env.h"
#include "desktop_test_support.h"
#include "update/fake_download_server.h"

#include <QApplication>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

namespace {

using namespace quillsong;

// An empty path means that no pictures are wanted. main sets it before walk starts, and shot reads
// it on each call.
std::filesystem::path g_shots;

void shot(QWidget* widget, const char* name) {
    if (g_shots.empty()) {
        return;
    }
    std::filesystem::create_directories(g_shots);
    const auto file = g_shots / (std::string(name) + ".png");
    // grab() renders the widget itself into a pixmap, so it works on the offscreen platform, where
    // there is no real screen to copy from. A picture that cannot be saved is reported in the
    // output but does not change the exit code.
    const bool saved = widget->grab().save(QString::fromStdString(file.string()));
    std::cout << "  picture " << file.string() << (saved ? "" : " (not saved)") << "\n";
}

// The secondary button and the error text are printed when isVisible() holds, which in Qt also
// requires the parent window to be shown. The line therefore tells what a person would see at that
// moment.
void show_dialog(const desktop::UpdateDialog& d) {
    std::cout << "  dialog: status \"" << d.status_label->text().toStdString() << "\", "
              << d.progress_bar->value() << "%, \"" << d.time_label->text().toStdString()
              << "\", primary \"" << d.primary_button->text().toStdString() << "\""
              << (d.secondary_button->isVisible()
                      ? ", secondary \"" + d.secondary_button->text().toStdString() + "\""
                      : std::string())
              << (d.error_label->isVisible()
                      ? ", error \"" + d.error_label->text().toStdString() + "\""
                      : std::string())
              << "\n";
}

int fail(const char* what) {
    std::cout << "FAILED: " << what << "\n";
    return 1;
}

int walk(QApplication& app) {
    // The data folder, session store and install flag land in a temporary home.
    testing::AccountTestEnv env;
    desktop::load_khmer_font(app);
    desktop::load_stylesheet(app);

    const std::filesystem::path marker = env.folder.path() / "installer_ran";
    // Shell comment padding makes the script about 3 MB, enough to catch the download halfway. The
    // marker path stands in single quotes, so it may hold spaces but no single quote.
    const std::string installer = "#!/bin/sh\n# " + std::string(3000000, '#') +
                                  "\nprintf started > '" + marker.string() + "'\n";
    testing::FakeDownloadServer downloads(installer);
    // A loopback download would otherwise finish too fast for the pause in step 4 to find anything
    // running.
    downloads.set_behaviour({.delay_per_block = std::chrono::milliseconds(40)});

    std::cout << "1. The account server demands an update in its heartbeat reply.\n";
    // Size and digest are computed from the same string that the download server hands out, so
    // they must change together with it. The demand has to be in place before the heartbeat below,
    // whose reply carries it.
    env.server.require_update(Json{{"download_url", downloads.url()},
                                   {"latest_version", "1.3.0"},
                                   {"min_version", "1.2.9"},
                                   {"release_notes",
                                    "Faster chunk repair.\nSharper Khmer "
                                    "pronunciation of English terms."},
                                   {"file_size_bytes", installer.size()},
                                   {"sha256", utf8::to_upper(sha256_hex(installer))},
                                   {"security_patch_level", "2026-12-01"}});
    env.seed_session();
    const Json reply = env.service()->heartbeat();
    std::cout << "  heartbeat reply: code " << reply.value("code", std::string()) << ", version "
              << reply.value("latest_version", std::string()) << "\n";
    if (reply.value("code", std::string()) != "UPDATE_REQUIRED") {
        return fail("no update demand");
    }
    // main puts APP_VERSION 1.2.8 in the environment. That is below the demanded minimum of 1.2.9
    // and the latest 1.3.0, which is the case for a forced update.
    const UpdateMetadata metadata =
        UpdateMetadata::from_heartbeat(reply, config::constants().APP_VERSION);
    std::cout << "  running version " << metadata.current_version << ", forced "
              << (metadata.force_update ? "yes" : "no") << "\n";

    desktop::Quillsong window;
    // The service is replaced before the dialog opens, so the download goes to the temporary home
    // and the script can be run through /bin/sh.
    window.update_service = std::make_unique<UpdateService>(env.folder.path() / "updates",
                                                            std::vector<std::string>{"/bin/sh"});
    window.show();
    // The call has to return while the dialog is still open, because the clicks below come from
    // this same thread.
    window.open_force_update_dialog(metadata);
    desktop::UpdateDialog* dialog = window.update_dialog;
    if (dialog == nullptr) {
        return fail("no dialog");
    }
    std::cout << "2. The dialog opens; the main window is locked (Run enabled: "
              << (window.btn_run->isEnabled() ? "yes" : "no") << ").\n";
    show_dialog(*dialog);
    shot(dialog, "update_download_mode");

    std::cout << "3. Download.\n";
    dialog->primary_button->click();
    // The wait ends at 35 percent, roughly 1,050,000 of the 3,000,000 bytes, which leaves a good
    // part to fetch after the pause.
    if (!testing::wait_until([&] { return dialog->progress_bar->value() >= 35; }, 30000)) {
        return fail("no progress");
    }
    show_dialog(*dialog);
    shot(dialog, "update_downloading");

    std::cout << "4. Pause.\n";
    dialog->secondary_button->click();
    // update_task becomes empty once the download has stopped. The file size is read after that,
    // when nothing is writing to the partial file any more.
    if (!testing::wait_until([&] { return !window.update_task; }, 30000)) {
        return fail("no pause");
    }
    show_dialog(*dialog);
    std::cout << "  partial file: " << std::filesystem::file_size(*window.downloaded_installer_path)
              << " of " << installer.size() << " bytes\n";
    shot(dialog, "update_paused");

    std::cout << "5. Resume.\n";
    dialog->primary_button->click();
    // The primary button both resumes and installs, so its text tells the two states apart. The
    // comparison is exact: a changed label makes this wait run out after 60 seconds.
    if (!testing::wait_until(
            [&] { return dialog->primary_button->text() == QStringLiteral("Install Now"); },
            60000)) {
        show_dialog(*dialog);
        return fail("not ready to install");
    }
    // Printed for the watcher to compare with the partial size of step 4; the exit code does not
    // depend on it. back() needs at least one recorded header.
    std::cout << "  range asked on resume: " << downloads.range_headers().back() << "\n";
    show_dialog(*dialog);
    shot(dialog, "update_install_mode");

    std::cout << "6. Install Now.\n";
    // This is the last use of dialog. The steps after it look at the marker and the main window,
    // so the dialog may go away with the click.
    dialog->primary_button->click();
    // The installer is a process of its own, so polling the disk is enough: 100 rounds of 50 ms
    // give it 5 seconds. No Qt events run during these sleeps, so the window must already be
    // hidden when click() returns.
    for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::cout << "  installer ran: " << (std::filesystem::exists(marker) ? "yes" : "no")
              << "; main window open: " << (window.isVisible() ? "yes" : "no") << "\n";
    // The condition groups as (marker exists and window hidden) ? 0 : 1, so both are needed for
    // success.
    return std::filesystem::exists(marker) && !window.isVisible() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The bound i + 1 < argc keeps argv[i + 1] in range, so a trailing --shots without a folder is
    // ignored. If the option is repeated, the last folder wins.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--shots") {
            g_shots = argv[i + 1];
        }
    }
    // The last argument 0 keeps a platform chosen by the caller, while the 1 on the next two lines
    // overrides the environment. The platform must be set before QApplication is constructed,
    // because Qt picks its plugin there.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("AUTH_AUTO_LOGIN_ENABLED", "0", 1);
    setenv("APP_VERSION", "1.2.8", 1);
    QApplication app(argc, argv);
    // Done before any window starts a worker, since Qt needs to know a custom type before it can
    // carry it in a queued signal between threads.
    quillsong::desktop::register_worker_types();
    return walk(app);
}
