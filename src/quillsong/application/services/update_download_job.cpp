/*
 * Takes one installer from download to a verified file, with three stages inside a single try
 * block: fetch, look at the stop flags, check the digest. The stages share one result object, and
 * the first stage that ends the job fills in the outcome and returns. An exception from a stage,
 * or from a callback called in it, lands in the handlers at the end, which turn it into a failed
 * result. The order matters, because a partial file must never reach the digest check.
 */
#include "quillsong/application/services/update_download_job.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/logging.h"

#include <exception>
#include <system_error>
#include <utility>

namespace quillsong {

namespace {

const Logger kLog("quillsong.update");

constexpr const char* kVerificationFailed = "Package verification failed";

}  // namespace

UpdateDownloadJob::UpdateDownloadJob(UpdateMetadata metadata, std::filesystem::path target_path,
                                     DownloadManager manager)
    : metadata_(std::move(metadata)), target_path_(std::move(target_path)), manager_(manager) {}

UpdateDownloadResult UpdateDownloadJob::run(const UpdateDownloadCallbacks& callbacks) {
    // Both callbacks are optional: calling an empty std::function throws, which would end the job
    // as a failure, so each is tested first.
    auto report_state = [&](UpdateState state, const std::string& message) {
        if (callbacks.state_changed) {
            callbacks.state_changed(state, message);
        }
    };
    UpdateDownloadResult result;
    result.path = target_path_;
    // The flags are held by value here, so the probe stays valid for the whole run.
    const std::shared_ptr<DownloadControl> control = control_;

    try {
        report_state(UpdateState::kDownloading, "Downloading update...");
        eta_.reset();
        manager_.download(
            metadata_.download_url, target_path_,
            [&](std::int64_t downloaded, std::int64_t total) {
                const EtaReading reading = eta_.update(downloaded, total);
                if (callbacks.progress) {
                    callbacks.progress(
                        {downloaded, total, reading.speed, reading.eta, reading.percent});
                }
            },
            [control] { return control->stop_requested(); }, true);

        // The flags, not a return value, tell a stopped download from a complete one. Cancel is
        // tested before pause, so when both were requested the partial file is deleted rather than
        // kept.
        if (control->cancel_requested()) {
            std::error_code ignored;
            std::filesystem::remove(target_path_, ignored);
            report_state(UpdateState::kIdle, "Download cancelled");
            result.outcome = UpdateDownloadOutcome::kCancelled;
            return result;
        }
        if (control->pause_requested()) {
            report_state(UpdateState::kPaused, "Download paused");
            result.outcome = UpdateDownloadOutcome::kPaused;
            return result;
        }

        report_state(UpdateState::kVerifying, "Verifying package...");
        if (!DownloadManager::verify_sha256(target_path_, metadata_.sha256)) {
            kLog.error("The downloaded installer does not match the expected digest");
            std::error_code ignored;
            // The error code overload keeps a failed removal from throwing, which would replace
            // the verification message with a file system one.
            std::filesystem::remove(target_path_, ignored);
            throw RuntimeError(kVerificationFailed);
        }
        report_state(UpdateState::kReadyToInstall, "Ready to install");
        result.outcome = UpdateDownloadOutcome::kFinished;
        return result;
    } catch (const std::exception& error) {
        // The worker's boundary: every error ends the job as a failure with its message.
        kLog.warning("Update download failed: %s", error.what());
        result.outcome = UpdateDownloadOutcome::kFailed;
        result.message = error.what();
    } catch (...) {
        result.outcome = UpdateDownloadOutcome::kFailed;
        result.message = "Unknown error";
    }
    // This report runs outside the first try block, so it needs its own guard. The result is
    // already filled in and is returned even if the callback throws.
    try {
        report_state(UpdateState::kFailed, "Download failed");
    } catch (...) {
        // A failing callback must not turn a reported failure into a crash of the pool thread.
    }
    return result;
}

}  // namespace quillsong
