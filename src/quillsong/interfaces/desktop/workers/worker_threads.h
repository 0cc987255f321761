#pragma once

// The desktop's background workers. Every long operation of the window (a synthesis run, a file
// import, a URL conversion, a voice preview) runs in a QObject worker moved into a QThread of its
// own, created per operation by one of the start functions below.
//
// Contract with the caller (the main window):
//   auto [thread, worker] = start_worker(params);   // neither is started yet
//   connect(worker, &TTSWorker::finished, window, ...);  // the caller's handlers
//   thread->start();
// Every run() sends exactly one terminal signal (finished, failed, cancelled, no_transcript) and
// nothing after it; the terminal signal also ends the thread's event loop. The caller keeps the
// pair until its handler for the terminal signal runs and then releases it (release_pair). Thread
// and worker delete themselves once the thread has finished, never while it runs.
//
// Error policy: run() catches everything; a failure becomes the text "<kind name>: <message>".
// Threads: start functions, release_pair and the registry run on the user-interface thread;
// run() runs on the worker's thread; TTSWorker::cancel may be called from any thread.

#include "quillsong/interfaces/desktop/workers/cast_worker.h"
#include "quillsong/interfaces/desktop/workers/import_worker.h"
#include "quillsong/interfaces/desktop/workers/preview_worker.h"
#include "quillsong/interfaces/desktop/workers/stored_run_worker.h"
#include "quillsong/interfaces/desktop/workers/tts_worker.h"
#include "quillsong/interfaces/desktop/workers/url_worker.h"
#include "quillsong/interfaces/desktop/workers/voices_worker.h"

#include <QPointer>
#include <QThread>

namespace quillsong::desktop {

// A thread and its worker; both empty when no operation of that kind runs.
// Guarded pointers: both objects are deleted on the user-interface thread once the thread has
// finished, so a pair that outlives them reads as empty instead of dangling.
template <typename W>
struct WorkerPair {
    QPointer<QThread> thread;
    QPointer<W> worker;
    explicit operator bool() const { return !thread.isNull(); }
};

// Start functions: a new parentless thread and a new worker, the worker moved into the thread,
// started → run, terminal signals → quit (called directly on the worker's thread, so the thread
// also ends while the user-interface thread is blocked waiting for it). The thread is not
// started. Thread and worker are deleted on the user-interface thread after the thread has
// finished.
WorkerPair<TTSWorker> start_worker(const RunParams& params);
WorkerPair<StoredRunWorker> start_stored_run_worker(const StoredRunParams& params);
WorkerPair<ImportWorker> start_import_worker(const ImportParams& params);
WorkerPair<UrlWorker> start_url_worker(const UrlParams& params);
WorkerPair<PreviewWorker> start_preview_worker(const PreviewParams& params);
WorkerPair<VoicesWorker> start_voices_worker(const VoiceListParams& params);
WorkerPair<VoiceDesignWorker> start_voice_design_worker(const VoiceDesignParams& params);
WorkerPair<CastProposeWorker> start_cast_propose_worker(const CastProposeParams& params);
WorkerPair<CastDesignWorker> start_cast_design_worker(const CastDesignParams& params);
WorkerPair<CastSampleWorker> start_cast_sample_worker(const CastSampleParams& params);

// Drops the caller's references; if the thread still runs, asks it to quit and waits at most
// `wait_ms`. The objects are deleted later, when the thread has finished.
void release_thread(QThread* thread, int wait_ms);
template <typename W>
void release_pair(WorkerPair<W>& pair, int wait_ms = 3000) {
    QThread* thread = pair.thread;
    pair = {};
    release_thread(thread, wait_ms);
}

// Worker threads that have not finished yet (all kinds, released or not).
int running_worker_threads();
// Waits until every worker thread has finished or `timeout_ms` has passed; true when all ended.
bool wait_for_worker_threads(int timeout_ms);

}  // namespace quillsong::desktop
