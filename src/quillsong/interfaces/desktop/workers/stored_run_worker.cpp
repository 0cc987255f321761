/*
 * Resumes a stored run or redoes one of its chunks, with the same probe, progress and cancellation
 * handling for both. run() builds the callbacks, then run_speech_work() is given the job that
 * picks the service call and delivers the result.
 */
#include "quillsong/interfaces/desktop/workers/stored_run_worker.h"

#include "quillsong/interfaces/desktop/workers/worker_support.h"

namespace quillsong::desktop {

using namespace worker_support;

StoredRunWorker::StoredRunWorker(StoredRunParams params, WorkerServices services)
    : params_(std::move(params)), services_(std::move(services)) {}

void StoredRunWorker::run() {
    // A cancel that came before the thread got here ends the run without calling a service.
    if (cancelled_) {
        emit cancelled();
        return;
    }
    const CancelProbe probe = [this] { return cancelled_.load(); };
    const ProgressCallback progress_callback = [this](int index, int total) {
        emit status(QStringLiteral("Synthesizing chunk %1/%2...").arg(index).arg(total));
        emit progress(index, total);
    };
    run_speech_work(*this, cancelled_, [&] {
        emit status(params_.redo ? QStringLiteral("Redoing chunk %1...").arg(params_.redo->chunk)
                                 : QStringLiteral("Resuming run %1...").arg(qtext(params_.run_id)));
        // The optional redo decides: when set, its chunk is made again; when empty, the whole run
        // is resumed.
        const TTSResult result =
            params_.redo
                ? services_.redo_chunk(params_.run_id, *params_.redo, probe, progress_callback)
                : services_.resume_run(params_.run_id, probe, progress_callback);
        // A cancel may arrive as the service call returns; the result is then dropped and only
        // cancelled is sent.
        if (cancelled_) {
            emit cancelled();
            return;
        }
        emit finished(result);
    });
}

}  // namespace quillsong::desktop
