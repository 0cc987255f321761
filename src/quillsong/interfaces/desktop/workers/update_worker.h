#pragma once

// The installer download of a software update, run on Qt's global thread pool.
//
// UpdateDownloadTask is a QRunnable around the core UpdateDownloadJob: its run() downloads
// (resuming from a partial file), verifies the SHA-256 digest and turns the job's callbacks and
// result into the signals of an UpdateWorkerSignals object. The pool deletes the task when run()
// returns.
//
// Ownership and threads:
//   - The task and its signals object are created on the user-interface thread, so the signals
//     object lives there and its signals reach the window's slots queued on that thread. The task
//     hands the signals object to deleteLater when it is destroyed (on the pool thread), so the
//     object ends on its own thread after the queued signals were sent.
//   - The window keeps an UpdateTaskHandle, never the task itself: the handle holds the pause and
//     cancel flags (atomic booleans, shared with the running job) and a guarded pointer to the
//     signals object, so a pause or cancel asked after run() returned, or after the pool deleted
//     the task, is harmless.
//   - Every run() sends exactly one terminal signal: finished(path), failed(message) or paused()
//     (after a pause, and after a cancel).

#include "quillsong/application/dto/update_metadata.h"
#include "quillsong/application/services/update_download_job.h"
#include "quillsong/infrastructure/http/download_manager.h"

#include <QObject>
#include <QPointer>
#include <QRunnable>
#include <QString>

#include <filesystem>
#include <memory>

namespace quillsong::desktop {

// Carries the download task's signals (lives on the user-interface thread).
class UpdateWorkerSignals : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;

  signals:
    // Bytes so far (a resumed part included), total expected (0 when unknown), bytes per second,
    // whole seconds left (0 when unknown) and the percent rounded down.
    void progress(qint64 downloaded, qint64 total, double speed, qint64 eta, int percent);
    // An UpdateState tag ("downloading", "paused", "idle", "verifying", "ready_to_install",
    // "failed") and its status text.
    void state_changed(const QString& state, const QString& message);
    // The verified installer's path.
    void finished(const QString& path);
    void failed(const QString& message);
    // After a pause (the partial file is kept) and after a cancel (it is deleted).
    void paused();
};

// What the window keeps of a running task: its request flags and its signals object.
class UpdateTaskHandle {
  public:
    UpdateTaskHandle() = default;
    UpdateTaskHandle(std::shared_ptr<DownloadControl> control, UpdateWorkerSignals* signals_object)
        : control_(std::move(control)), signals_(signals_object) {}

    explicit operator bool() const { return control_ != nullptr; }
    // Stops the download at the next piece, keeping the partial file.
    void request_pause() const;
    // Stops the download at the next piece and deletes the partial file.
    void request_cancel() const;
    // Null once the task has ended and its signals object is gone.
    UpdateWorkerSignals* signals_object() const { return signals_.data(); }
    // True when `sender` is this task's signals object.
    bool sent(const QObject* sender) const {
        return sender != nullptr && sender == signals_.data();
    }
    void reset() { *this = UpdateTaskHandle(); }

  private:
    std::shared_ptr<DownloadControl> control_;
    QPointer<UpdateWorkerSignals> signals_;
};

class UpdateDownloadTask : public QRunnable {
  public:
    // Create on the user-interface thread. `target_path` is where the installer is written (the
    // update service's download path).
    UpdateDownloadTask(UpdateMetadata metadata, std::filesystem::path target_path,
                       DownloadManager manager = DownloadManager());
    ~UpdateDownloadTask() override;
    UpdateDownloadTask(const UpdateDownloadTask&) = delete;
    UpdateDownloadTask& operator=(const UpdateDownloadTask&) = delete;

    // On a pool thread: state "downloading", the download with progress reports, then either a
    // pause ("paused" + paused()), a cancel (partial file deleted, "idle" + paused()), a failed
    // check or error ("failed" + failed(message)), or "verifying", "ready_to_install" and
    // finished(path). Never throws.
    void run() override;

    void request_pause() { job_.request_pause(); }
    void request_cancel() { job_.request_cancel(); }

    // The signals object; connect to it before the task is handed to the pool.
    UpdateWorkerSignals* signals_object() const { return signals_; }
    // What the window keeps after handing the task to the pool.
    UpdateTaskHandle handle() const { return UpdateTaskHandle(job_.control(), signals_); }

  private:
    UpdateDownloadJob job_;
    UpdateWorkerSignals* signals_;
};

}  // namespace quillsong::desktop
