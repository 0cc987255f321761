#pragma once

// The work of one installer download, as the update worker runs it: download (resuming from a
// partial file), verify the SHA-256 digest, and report progress, state changes and one terminal
// result.
//
// The desktop wraps a job in a QRunnable on Qt's global pool: its run() calls UpdateDownloadJob::
// run() and turns the callbacks and the returned result into queued signals. The UI thread keeps
// the job's DownloadControl (a shared pointer) to pause or cancel; the control stays valid after
// the job object is gone, so a late request is harmless.
//
// Threads: run() is called once, on the worker thread, and calls the callbacks on that thread
// (never on the UI thread; the callbacks must not touch widgets). DownloadControl may be used from
// any thread.

#include "quillsong/application/dto/update_metadata.h"
#include "quillsong/application/services/eta_engine.h"
#include "quillsong/infrastructure/http/download_manager.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace quillsong {

// The pause and cancel requests of one download: atomic flags, false at start. A request is read
// between pieces and about once a second while the connection waits for data.
class DownloadControl {
  public:
    void request_pause() { pause_.store(true); }
    void request_cancel() { cancel_.store(true); }
    bool pause_requested() const { return pause_.load(); }
    bool cancel_requested() const { return cancel_.load(); }
    bool stop_requested() const { return pause_requested() || cancel_requested(); }

  private:
    std::atomic<bool> pause_{false};
    std::atomic<bool> cancel_{false};
};

// One progress report: what the dialog shows.
struct UpdateProgress {
    std::int64_t downloaded = 0;
    std::int64_t total = 0;  // 0 when unknown
    double speed = 0.0;      // bytes per second
    std::int64_t eta = 0;    // whole seconds left; 0 when unknown
    int percent = 0;
};

struct UpdateDownloadCallbacks {
    std::function<void(const UpdateProgress&)> progress;
    // An UpdateState and its status text ("Downloading update...", "Download paused", ...).
    std::function<void(UpdateState state, const std::string& message)> state_changed;
};

// How a job ended; exactly one per run.
enum class UpdateDownloadOutcome {
    kFinished,   // verified; `path` is the installer (signal finished(path))
    kPaused,     // partial file kept for a later resume (signal paused())
    kCancelled,  // partial file deleted (signal paused(), as a pause)
    kFailed,     // `message` says why; the file stays for a resume unless it failed the digest
};

struct UpdateDownloadResult {
    UpdateDownloadOutcome outcome = UpdateDownloadOutcome::kFailed;
    std::filesystem::path path;  // the target path, whatever the outcome
    std::string message;         // the error's message for kFailed, else empty
};

class UpdateDownloadJob {
  public:
    UpdateDownloadJob(UpdateMetadata metadata, std::filesystem::path target_path,
                      DownloadManager manager = DownloadManager());

    const std::shared_ptr<DownloadControl>& control() const { return control_; }
    void request_pause() { control_->request_pause(); }
    void request_cancel() { control_->request_cancel(); }

    // Runs the download to its end. State changes reported: kDownloading "Downloading
    // update...", then one of kIdle "Download cancelled", kPaused "Download paused", kFailed
    // "Download failed", or kVerifying "Verifying package..." followed by kReadyToInstall "Ready
    // to install" or kFailed "Download failed". A digest mismatch (or no digest from the server)
    // fails with "Package verification failed" and deletes the file, so the next attempt starts
    // afresh instead of resuming from bytes that can never verify. Never throws: every error
    // becomes a kFailed result carrying the error's message.
    UpdateDownloadResult run(const UpdateDownloadCallbacks& callbacks);

  private:
    UpdateMetadata metadata_;
    std::filesystem::path target_path_;
    DownloadManager manager_;
    EtaEngine eta_;
    std::shared_ptr<DownloadControl> control_ = std::make_shared<DownloadControl>();
};

}  // namespace quillsong
