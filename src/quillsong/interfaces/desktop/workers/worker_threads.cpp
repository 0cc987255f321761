/*
 * Builds a thread and a worker for each kind of background operation and wires them so that a
 * terminal signal ends the thread and the thread's end deletes both objects. One template does the
 * wiring; the start functions only choose the worker type and the signals that count as terminal.
 * Each new thread also enters a process-wide list, which the counting and waiting functions read,
 * so they still see threads whose pair the caller has dropped. The list has no lock, so all of
 * this must stay on one thread.
 */
#include "quillsong/interfaces/desktop/workers/worker_threads.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace quillsong::desktop {

namespace {

// Entries are guarded pointers: one turns null when its QThread is deleted, so nothing has to
// unregister.
std::vector<QPointer<QThread>>& tracked_threads() {
    static std::vector<QPointer<QThread>> threads;
    return threads;
}

void track(QThread* thread) {
    auto& threads = tracked_threads();
    threads.erase(std::remove_if(threads.begin(), threads.end(),
                                 [](const QPointer<QThread>& t) { return t.isNull(); }),
                  threads.end());
    threads.emplace_back(thread);
}

// `terminal` must name each signal that can end the worker's run. The event loop stops only
// through quit(), so after a signal left out here the thread would idle on, and neither object
// would be deleted.
template <typename W, typename P, typename... Terminal>
WorkerPair<W> make_pair(const P& params, Terminal... terminal) {
    auto* thread = new QThread;
    auto* worker = new W(params);
    // `started` is emitted from the new thread, and the automatic connection runs the slot where
    // the worker lives. Without this move run() would be queued to the creating thread and block
    // it.
    worker->moveToThread(thread);
    QObject::connect(thread, &QThread::started, worker, &W::run);
    (QObject::connect(worker, terminal, thread, &QThread::quit, Qt::DirectConnection), ...);
    // Deleted on the user-interface thread (the thread object's own), only after the thread has
    // finished; the guarded pointers of a pair that still holds them then read as empty.
    QPointer<W> guarded_worker(worker);
    QObject::connect(thread, &QThread::finished, thread, [thread, guarded_worker] {
        delete guarded_worker.data();
        thread->deleteLater();
    });
    track(thread);
    return WorkerPair<W>{thread, worker};
}

}  // namespace

WorkerPair<TTSWorker> start_worker(const RunParams& params) {
    return make_pair<TTSWorker>(params, &TTSWorker::finished, &TTSWorker::failed,
                                &TTSWorker::cancelled);
}

WorkerPair<StoredRunWorker> start_stored_run_worker(const StoredRunParams& params) {
    return make_pair<StoredRunWorker>(params, &StoredRunWorker::finished, &StoredRunWorker::failed,
                                      &StoredRunWorker::cancelled);
}

WorkerPair<ImportWorker> start_import_worker(const ImportParams& params) {
    return make_pair<ImportWorker>(params, &ImportWorker::finished, &ImportWorker::failed);
}

WorkerPair<UrlWorker> start_url_worker(const UrlParams& params) {
    return make_pair<UrlWorker>(params, &UrlWorker::finished, &UrlWorker::failed,
                                &UrlWorker::no_transcript);
}

WorkerPair<PreviewWorker> start_preview_worker(const PreviewParams& params) {
    return make_pair<PreviewWorker>(params, &PreviewWorker::finished, &PreviewWorker::failed);
}

// `finished` is the only signal wired to quit here, so a failed listing has to end with it too.
WorkerPair<VoicesWorker> start_voices_worker(const VoiceListParams& params) {
    return make_pair<VoicesWorker>(params, &VoicesWorker::finished);
}

WorkerPair<VoiceDesignWorker> start_voice_design_worker(const VoiceDesignParams& params) {
    return make_pair<VoiceDesignWorker>(params, &VoiceDesignWorker::finished,
                                        &VoiceDesignWorker::failed);
}

WorkerPair<CastProposeWorker> start_cast_propose_worker(const CastProposeParams& params) {
    return make_pair<CastProposeWorker>(params, &CastProposeWorker::finished,
                                        &CastProposeWorker::failed);
}

WorkerPair<CastDesignWorker> start_cast_design_worker(const CastDesignParams& params) {
    return make_pair<CastDesignWorker>(params, &CastDesignWorker::finished,
                                       &CastDesignWorker::failed);
}

WorkerPair<CastSampleWorker> start_cast_sample_worker(const CastSampleParams& params) {
    return make_pair<CastSampleWorker>(params, &CastSampleWorker::finished,
                                       &CastSampleWorker::failed);
}

// quit() only ends the event loop; a run() in progress is not interrupted, so the wait can expire
// with the thread still working.
void release_thread(QThread* thread, int wait_ms) {
    if (thread != nullptr && thread->isRunning()) {
        thread->quit();
        thread->wait(wait_ms);
    }
}

int running_worker_threads() {
    int count = 0;
    for (const auto& thread : tracked_threads()) {
        if (!thread.isNull() && thread->isRunning()) {
            ++count;
        }
    }
    return count;
}

// The threads share one deadline, so the total wait does not grow with their number: with 3000 ms,
// a first thread that takes 2000 leaves 1000 for the next.
bool wait_for_worker_threads(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (const auto& thread : tracked_threads()) {
        if (thread.isNull()) {
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Past the deadline `left` is negative and would become a huge unsigned wait; clamped to 0
        // it is a mere check.
        thread->wait(static_cast<unsigned long>(std::max<long long>(0, left.count())));
    }
    // Counted afresh, so a thread that outlasted its own wait but ended during a later one is not
    // held against the result.
    return running_worker_threads() == 0;
}

}  // namespace quillsong::desktop
