// Sign-in reactions of the main window and the session heartbeat it sends while signed in.
#include "quillsong/interfaces/desktop/windows/main_window.h"

#include "quillsong/application/dto/update_metadata.h"
#include "quillsong/common/logging.h"
#include "quillsong/config/settings.h"
#include "quillsong/interfaces/desktop/support/ui_hooks.h"
#include "quillsong/interfaces/desktop/windows/sign_in_window.h"
#include "quillsong/interfaces/desktop/workers/heartbeat_worker.h"

#include <QThread>
#include <QTimer>

#include <string>

namespace quillsong::desktop {

namespace {

const Logger kLog("quillsong.desktop.account");

}  // namespace

void Quillsong::_try_auto_login() {
    sign_in_window->try_auto_login();
}

void Quillsong::_on_sign_in_success(const QVariantMap& profile) {
    kLog.info("Signed in as %s <%s>",
              profile.value(QStringLiteral("name")).toString().toStdString().c_str(),
              profile.value(QStringLiteral("email")).toString().toStdString().c_str());
    _start_auth_heartbeat();
}

void Quillsong::_on_signed_out() {
    _stop_auth_heartbeat();
}

void Quillsong::_start_auth_heartbeat() {
    // QTimer::start() on a running timer begins its interval again, so without this check a
    // repeated sign-in would push the next heartbeat back.
    if (!heartbeat_timer->isActive()) {
        heartbeat_timer->start();
    }
}

void Quillsong::_stop_auth_heartbeat() {
    if (heartbeat_timer->isActive()) {
        heartbeat_timer->stop();
    }
}

// Makes a new worker and thread for each heartbeat. The answer comes back through the signals
// connected here, and no connected signal means there is nothing for the window to do.
void Quillsong::_send_auth_heartbeat() {
    // A slow heartbeat is not queued behind: this tick is dropped and the next one tries again.
    if (heartbeat_pair.thread && heartbeat_pair.thread->isRunning()) {
        kLog.debug("Previous heartbeat still running; tick skipped");
        return;
    }
    auto* worker = new HeartbeatWorker;
    QThread* thread = prepare_account_thread(worker);
    // Connected before the thread starts, so a worker that answers at once already has its
    // receivers.
    connect(worker, &HeartbeatWorker::revoked, this, &Quillsong::_on_heartbeat_revoked);
    connect(worker, &HeartbeatWorker::update_required, this, &Quillsong::_on_auth_heartbeat_update);
    connect(worker, &HeartbeatWorker::error, this, &Quillsong::_on_heartbeat_error);
    // Kept so that the next tick can tell whether this thread still runs and
    // _release_heartbeat_pair can reach both.
    heartbeat_pair = {thread, worker};
    thread->start();
}

void Quillsong::_on_heartbeat_revoked(const QString& code, const QString& detail) {
    kLog.warning("Session ended by the account server (%s)", code.toStdString().c_str());
    // Stopped before anything is shown, so no further tick asks about the ended session while the
    // warning is up. Should signed_out lead to _on_signed_out, its second stop finds the timer
    // inactive and does nothing.
    _stop_auth_heartbeat();
    sign_in_window->show_signed_out_state();
    emit sign_in_window->signed_out();
    QString text;
    // SESSION_REVOKED has a fixed text and ignores detail; other codes show detail, or "Session
    // ended." when it is empty.
    if (code == QStringLiteral("SESSION_REVOKED")) {
        text = QStringLiteral("Your session has been revoked by an administrator.");
    } else {
        text = detail.isEmpty() ? QStringLiteral("Session ended.") : detail;
    }
    show_warning(this, QStringLiteral("Session Ended"), text);
}

void Quillsong::_on_auth_heartbeat_update(const QVariantMap& result) {
    kLog.warning("The account server requires a software update");
    // Comes before the metadata is read, so heartbeats end even when no dialog can be opened.
    _stop_auth_heartbeat();
    const Json reply = to_json(result);
    const UpdateMetadata metadata =
        UpdateMetadata::from_heartbeat(reply, config::constants().APP_VERSION);
    if (metadata.download_url.empty()) {
        kLog.warning("Update required without a download address; no update dialog");
        return;
    }
    open_force_update_dialog(metadata);
}

// Leaves the timer running and shows nothing: a failed heartbeat does not sign the user out.
void Quillsong::_on_heartbeat_error(const QString& message) {
    kLog.debug("Heartbeat failed, trying again at the next tick: %s",
               message.toStdString().c_str());
}

void Quillsong::_release_heartbeat_pair() {
    // Copied out first, because the pair is cleared before the thread is stopped.
    QThread* thread = heartbeat_pair.thread;
    if (heartbeat_pair.worker) {
        disconnect(heartbeat_pair.worker, nullptr, this, nullptr);
    }
    heartbeat_pair = {};
    stop_account_thread(thread, kReleaseWaitMs);
}

}  // namespace quillsong::desktop
