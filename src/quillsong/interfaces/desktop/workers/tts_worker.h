#pragma once

#include "quillsong/common/cancel.h"
#include "quillsong/interfaces/desktop/workers/worker_params.h"

#include <QObject>
#include <QString>

#include <atomic>

namespace quillsong::desktop {

// A synthesis run: speech for the text (after a rewrite into narration Khmer unless the workflow
// is "direct_tts") and the requested video prompts, side by side.
class TTSWorker : public QObject {
    Q_OBJECT

  public:
    explicit TTSWorker(RunParams params, WorkerServices services = worker_services());

    // Sets the cancellation flag and returns at once. Safe from any thread; never cleared.
    void cancel() { cancelled_.store(true); }
    bool is_cancelled() const { return cancelled_.load(); }
    const RunParams& params() const { return params_; }

  public slots:
    void run();

  signals:
    void status(const QString& message);
    // Chunk `chunk` (1-based) of `total` is about to start; sent with each chunk's status.
    void progress(int chunk, int total);
    void finished(const quillsong::desktop::RunOutcome& outcome);
    void failed(const QString& error_msg);
    void cancelled();

  private:
    // The run workflow's steps, taken from the worker's service table with its run's settings.
    WorkflowSteps workflow_steps() const;
    CancelProbe probe() const;

    const RunParams params_;
    const WorkerServices services_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace quillsong::desktop
