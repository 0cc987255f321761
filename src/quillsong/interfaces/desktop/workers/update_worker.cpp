#include "quillsong/interfaces/desktop/workers/update_worker.h"

#include <utility>

namespace quillsong::desktop {

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

void UpdateTaskHandle::request_pause() const {
    if (control_) {
        control_->request_pause();
    }
}

void UpdateTaskHandle::request_cancel() const {
    if (control_) {
        control_->request_cancel();
    }
}

UpdateDownloadTask::UpdateDownloadTask(UpdateMetadata metadata, std::filesystem::path target_path,
                                       DownloadManager manager)
    : job_(std::move(metadata), std::move(target_path), manager),
      signals_(new UpdateWorkerSignals()) {
    setAutoDelete(true);
}

UpdateDownloadTask::~UpdateDownloadTask() {
    // The pool destroys the task on its own thread; the signals object belongs to the
    // user-interface thread and ends there, after the signals already queued from run().
    signals_->deleteLater();
}

void UpdateDownloadTask::run() {
    UpdateWorkerSignals* const out = signals_;
    UpdateDownloadCallbacks callbacks;
    callbacks.progress = [out](const UpdateProgress& p) {
        emit out->progress(p.downloaded, p.total, p.speed, p.eta, p.percent);
    };
    callbacks.state_changed = [out](UpdateState state, const std::string& message) {
        emit out->state_changed(QString::fromLatin1(to_text(state)), qtext(message));
    };

    // The job catches every error of the download and the check; the result says how it ended.
    const UpdateDownloadResult result = job_.run(callbacks);
    switch (result.outcome) {
        case UpdateDownloadOutcome::kFinished:
            emit out->finished(QString::fromStdString(result.path.string()));
            return;
        case UpdateDownloadOutcome::kPaused:
        case UpdateDownloadOutcome::kCancelled:
            emit out->paused();
            return;
        case UpdateDownloadOutcome::kFailed:
            emit out->failed(qtext(result.message));
            return;
    }
}

}  // namespace quillsong::desktop
