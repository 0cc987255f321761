// Software update in the main window: the update dialog, the installer download on Qt's global
// pool, the lock of the window during a forced update, and the start of the verified installer.
#include "quillsong/interfaces/desktop/windows/main_window.h"

#include "quillsong/common/logging.h"
#include "quillsong/interfaces/desktop/dialogs/update_dialog.h"
#include "quillsong/interfaces/desktop/pages/setting_window.h"
#include "quillsong/interfaces/desktop/support/ui_hooks.h"
#include "quillsong/user_data/data_dirs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QThreadPool>
#include <QToolButton>
#include <QWidget>

#include <exception>
#include <initializer_list>

namespace quillsong::desktop {

namespace {

const Logger kLog("quillsong.desktop.update");

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// An empty field becomes "-", so a release without a minimum version reads "2.4.0 (min: -)" in the
// dialog instead of ending in a bare colon.
QString or_dash(const std::string& text) {
    return text.empty() ? QStringLiteral("-") : qtext(text);
}

}  // namespace

// Serves optional and forced updates alike, despite the name; only a forced one locks the window.
// Each early return comes before any member is changed, so a refused update leaves no lock and no
// stored metadata behind.
void Quillsong::open_force_update_dialog(const UpdateMetadata& metadata) {
    // The new metadata is dropped while a dialog is open. The stored digest, the running download
    // and the text on screen therefore keep describing the same release.
    if (update_dialog) {
        update_dialog->raise();
        update_dialog->activateWindow();
        return;
    }
    // Only https addresses, or plain http to this machine, are downloaded (the HTTP layer's rule).
    const bool usable_url = UpdateService::is_usable_download_url(metadata.download_url);
    // Checked before the lock further down: a forced update that cannot be downloaded would leave
    // the user with disabled controls and nothing to install. An optional update with a bad
    // address still gets its dialog, and the download button then reports the problem.
    if (!usable_url && metadata.force_update) {
        kLog.error("Forced update without a usable download address; no update dialog");
        return;
    }
    if (!UpdateService::justifies_update(metadata)) {
        kLog.warning("Update to %s requested but version %s does not need it; no update dialog",
                     metadata.latest_version.c_str(), metadata.current_version.c_str());
        return;
    }

    // The return above looks at the metadata's own flag, while this line asks the service. Testing
    // the address again means the window is not locked for a release that cannot be fetched,
    // whatever the service answers.
    const bool forced = UpdateService::is_force_update(metadata) && usable_url;
    force_update_active = forced;
    // Kept for install_downloaded_update, which takes the expected SHA-256 from it. It is reset
    // when the dialog closes.
    update_metadata = metadata;

    auto* dialog = new UpdateDialog(this, forced);
    update_dialog = dialog;
    const QString version_text = qtext(metadata.latest_version) + QStringLiteral(" (min: ") +
                                 or_dash(metadata.min_version) + QStringLiteral(")");
    dialog->set_info(version_text, qtext(UpdateService::format_bytes(metadata.file_size_bytes)),
                     or_dash(metadata.security_patch_level), or_dash(metadata.release_notes));
    dialog->set_status(forced ? QStringLiteral("Update required")
                              : QStringLiteral("Update available"));
    dialog->set_progress(0);
    dialog->set_time_left_seconds(0);
    dialog->set_error(QString());
    dialog->set_download_mode();

    // The lambda holds its own copy, since the parameter is a reference that may be gone by the
    // time the button is pressed. Each later press, such as one after a pause or a failure, uses
    // the same copy.
    connect(dialog, &UpdateDialog::download_requested, this,
            [this, metadata] { start_force_update_download(metadata); });
    connect(dialog, &UpdateDialog::install_requested, this, &Quillsong::install_downloaded_update);
    // Cancel inside the dialog only pauses the transfer. Abandoning it happens in
    // _on_update_dialog_closed, when the dialog itself goes away.
    connect(dialog, &UpdateDialog::cancel_requested, this, &Quillsong::pause_force_update_download);
    connect(dialog, &UpdateDialog::finished, this, &Quillsong::_on_update_dialog_closed);

    if (setting_window && setting_window->isVisible()) {
        setting_window->hide();
    }
    // show() returns at once, so the lock cannot be undone here. It lasts until
    // _on_update_dialog_closed sees force_update_active.
    if (forced) {
        _set_app_locked_for_update(true);
    }
    dialog->show();
    kLog.info("Update dialog opened for version %s (forced: %s)", metadata.latest_version.c_str(),
              forced ? "yes" : "no");
}

void Quillsong::start_force_update_download(const UpdateMetadata& metadata) {
    // Right after a dialog was closed during a download, the cancelled task may still be working
    // on its file. Until its last signal clears cancelled_update_task, a press of the download
    // button returns here without effect.
    if (update_task || cancelled_update_task) {
        return;  // one download at a time, and never two on the same file
    }
    if (!UpdateService::is_usable_download_url(metadata.download_url)) {
        if (update_dialog) {
            update_dialog->set_status(QStringLiteral("Download failed"));
            update_dialog->set_error(
                QStringLiteral("Download URL is not available. Please contact support."));
        }
        return;
    }
    const std::filesystem::path target = update_service->build_download_path(metadata);
    // The path is set before the file is complete, so its presence proves only that a download was
    // begun. on_update_finished replaces it with the path the task reports.
    downloaded_installer_path = target;

    auto* task = new UpdateDownloadTask(metadata, target);
    UpdateWorkerSignals* signals_object = task->signals_object();
    // All connections are made before the task is handed to the pool, so an early signal cannot be
    // missed. Signals emitted on the pool's thread are queued to the window's thread, which is why
    // the slots may touch widgets.
    connect(signals_object, &UpdateWorkerSignals::progress, this, &Quillsong::on_update_progress);
    connect(signals_object, &UpdateWorkerSignals::state_changed, this,
            &Quillsong::on_update_state_changed);
    connect(signals_object, &UpdateWorkerSignals::finished, this, &Quillsong::on_update_finished);
    connect(signals_object, &UpdateWorkerSignals::failed, this, &Quillsong::on_update_failed);
    connect(signals_object, &UpdateWorkerSignals::paused, this, &Quillsong::on_update_paused);
    // The handle is taken before start(), because a pool by default deletes a runnable once it has
    // run. After that call the raw task pointer must not be used.
    update_task = task->handle();
    if (update_dialog) {
        update_dialog->set_error(QString());
        update_dialog->set_downloading_mode();
    }
    QThreadPool* pool = thread_pool != nullptr ? thread_pool : QThreadPool::globalInstance();
    pool->start(task);
}

// Only a request: the task stops in its own time and reports through its paused signal.
// on_update_paused then frees update_task, and continuing means starting a new task.
void Quillsong::pause_force_update_download() {
    update_task.request_pause();
}

// The gate every download slot passes first; false means the slot must do nothing. Say the dialog
// is closed at 40%: a late progress signal matches the cancelled handle and is dropped, and the
// terminal signal after it clears that handle, so a new download may start. It must be called from
// within a slot, because it relies on sender().
bool Quillsong::_accept_update_signal(bool terminal, const char* what) {
    const QObject* from = sender();
    if (from != nullptr && cancelled_update_task.sent(from)) {
        // The download of a closed dialog ending after its cancel.
        if (terminal) {
            cancelled_update_task.reset();
        }
        return false;
    }
    // sender() is null when a slot is called directly instead of through a signal. Such a call
    // skips both identity checks and depends only on the dialog being there.
    if (from != nullptr && !update_task.sent(from)) {
        kLog.warning("Update signal %s from a download that is no longer followed", what);
        return false;
    }
    // Done before the dialog is tested, so that an ended download frees update_task even when
    // there is nobody to show the result to. Otherwise the next start would be refused.
    if (terminal) {
        update_task.reset();
    }
    if (!update_dialog) {
        kLog.warning("Update signal %s arrived without an update dialog", what);
        return false;
    }
    return true;
}

// Of the five values only the remaining seconds and the percentage are shown; the unnamed ones are
// ignored.
void Quillsong::on_update_progress(qint64, qint64, double, qint64 eta, int percent) {
    if (!_accept_update_signal(false, "progress")) {
        return;
    }
    update_dialog->set_progress(percent);
    update_dialog->set_time_left_seconds(eta);
}

// No state counts as terminal here, not even "paused" or "ready_to_install". update_task is
// released only by the separate paused, failed and finished signals. A state outside the four
// below changes the status text and leaves the buttons as they are.
void Quillsong::on_update_state_changed(const QString& state, const QString& message) {
    if (!_accept_update_signal(false, "state_changed")) {
        return;
    }
    update_dialog->set_status(message);
    if (state == QLatin1String("downloading")) {
        update_dialog->set_downloading_mode();
    } else if (state == QLatin1String("paused")) {
        update_dialog->set_paused_mode();
    } else if (state == QLatin1String("verifying")) {
        update_dialog->set_verifying_mode();
    } else if (state == QLatin1String("ready_to_install")) {
        update_dialog->set_install_mode();
    }
}

void Quillsong::on_update_paused() {
    if (!_accept_update_signal(true, "paused")) {
        return;
    }
    update_dialog->set_status(QStringLiteral("Download paused"));
    update_dialog->set_paused_mode();
}

void Quillsong::on_update_failed(const QString& message) {
    if (!_accept_update_signal(true, "failed")) {
        return;
    }
    update_dialog->set_status(QStringLiteral("Download failed"));
    update_dialog->set_error(message);
    // Offers the download again. The gate has already released update_task, so the next press can
    // start a fresh task.
    update_dialog->set_download_mode();
}

void Quillsong::on_update_finished(const QString& path) {
    if (!_accept_update_signal(true, "finished")) {
        return;
    }
    downloaded_installer_path = std::filesystem::path(path.toStdString());
    update_dialog->set_status(QStringLiteral("Ready to install"));
    update_dialog->set_progress(100);
    update_dialog->set_time_left_seconds(0);
    update_dialog->set_error(QString());
    update_dialog->set_install_mode();
}

void Quillsong::install_downloaded_update() {
    if (!downloaded_installer_path) {
        show_warning(this, QStringLiteral("Update"),
                     QStringLiteral("Downloaded installer not found."));
        return;
    }
    // The order matters: the window closes only after start_installer has returned. If marking or
    // starting throws, the window and the dialog both stay open and the user can try again.
    try {
        user_data::mark_installed();
        // The service checks the file against the server's digest once more and never starts a
        // file that does not match: what runs is what is on disk now.
        const std::string expected = update_metadata ? update_metadata->sha256 : std::string();
        update_service->start_installer(*downloaded_installer_path, expected);
        close();
        // accept() makes the dialog emit finished, so the usual cleanup in
        // _on_update_dialog_closed runs on this path too.
        if (update_dialog) {
            update_dialog->accept();
        }
    } catch (const std::exception& error) {
        kLog.error("Installer not started: %s", error.what());
        show_critical(
            this, QStringLiteral("Update"),
            QStringLiteral("Failed to launch installer:\n") + QString::fromUtf8(error.what()));
    }
}

// Unlocking enables the whole list without regard to what is running, so Run and Stop would both
// be active. enable_main_features_after_update corrects that; calling this with false on its own
// does not.
void Quillsong::_set_app_locked_for_update(bool locked) {
    const bool enabled = !locked;
    for (QWidget* widget : std::initializer_list<QWidget*>{btn_run,
                                                           btn_stop,
                                                           btn_add_source,
                                                           btn_remove_source,
                                                           btn_convert_url,
                                                           btn_clear_url,
                                                           btn_clear_imported_text,
                                                           btn_play,
                                                           btn_preview_voice,
                                                           btn_open_trace,
                                                           btn_open_folder,
                                                           url_input,
                                                           url_lang_combo,
                                                           url_insert_mode_combo,
                                                           text_area,
                                                           chk_allow_fallback,
                                                           btn_nav_editor,
                                                           btn_nav_search,
                                                           btn_nav_remote,
                                                           btn_nav_user,
                                                           btn_nav_settings}) {
        if (widget != nullptr) {
            widget->setEnabled(enabled);
        }
    }
    if (locked && setting_window && setting_window->isVisible()) {
        setting_window->hide();
    }
}

void Quillsong::enable_main_features_after_update() {
    _set_app_locked_for_update(false);
    // The controls follow what is still running: a run that went on during the update keeps its
    // Stop button.
    if (tts_pair) {
        _set_running_state();
    } else {
        _set_idle_state();
    }
    // Applied last, on top of the idle or running state, so an import that continued during the
    // update gets its controls back in the right state.
    if (import_pair || url_pair) {
        _set_import_running_state();
    }
}

void Quillsong::_on_update_dialog_closed() {
    if (update_task) {
        // Closing the dialog abandons the download: the task deletes its partial file.
        update_task.request_cancel();
        // The handle is moved rather than dropped, so late signals of the abandoned task are
        // recognised and ignored. One slot is enough, because no new download starts while it is
        // occupied.
        cancelled_update_task = update_task;
        update_task.reset();
    }
    if (update_dialog) {
        // This slot runs inside the dialog's own finished signal, so deleting it directly would
        // destroy an object still in use. The pointer is cleared at once, and later signals or
        // requests see no dialog.
        update_dialog->deleteLater();
    }
    update_dialog = nullptr;
    update_metadata.reset();
    if (force_update_active) {
        enable_main_features_after_update();
        force_update_active = false;
    }
}

// Both calls only ask; nothing here waits for the tasks to end. The followed download is paused,
// while one already abandoned is told again to cancel.
void Quillsong::_stop_update_download() {
    // A download must not keep the process alive after the window is gone; the partial file
    // stays for the next attempt.
    update_task.request_pause();
    cancelled_update_task.request_cancel();
}

}  // namespace quillsong::desktop
