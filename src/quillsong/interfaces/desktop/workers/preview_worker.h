/*
 * Declares the worker that speaks a preview text in the chosen voice and reports the path of the
 * audio or an error text.
 */
#pragma once

#include "quillsong/interfaces/desktop/workers/worker_params.h"

#include <QObject>
#include <QString>

#include <atomic>

namespace quillsong::desktop {

class PreviewWorker : public QObject {
    Q_OBJECT

  public:
    explicit PreviewWorker(PreviewParams params, WorkerServices services = worker_services());

  public slots:
    void run();

  signals:
    // Sent once, before the synthesis begins.
    void status(const QString& message);
    void finished(const QString& wav_path);
    void failed(const QString& error_msg);

  private:
    // Fixed at construction, so run() reads them without a lock.
    const PreviewParams params_;
    const WorkerServices services_;
};

}  // namespace quillsong::desktop
