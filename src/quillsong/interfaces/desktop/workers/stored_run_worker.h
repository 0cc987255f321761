#pragma once

#include "quillsong/interfaces/desktop/workers/worker_params.h"

#include <QObject>
#include <QString>

#include <atomic>

namespace quillsong::desktop {

// A resume or a redo. Signals and error policy as TTSWorker's; `finished` carries the result.
class StoredRunWorker : public QObject {
    Q_OBJECT

  public:
    explicit StoredRunWorker(StoredRunParams params, WorkerServices services = worker_services());

    // Sets the cancellation flag and returns at once. Safe from any thread; never cleared.
    void cancel() { cancelled_.store(true); }
    const StoredRunParams& params() const { return params_; }

  public slots:
    void run();

  signals:
    void status(const QString& message);
    void progress(int chunk, int total);
    void finished(const quillsong::TTSResult& result);
    void failed(const QString& error_msg);
    void cancelled();

  private:
    const StoredRunParams params_;
    const WorkerServices services_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace quillsong::desktop
