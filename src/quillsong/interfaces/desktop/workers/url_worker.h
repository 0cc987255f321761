/*
 * A QObject whose run() slot turns one URL into text and ends with finished(), failed() or
 * no_transcript(), using parameters and services fixed at construction.
 */
#pragma once

#include "quillsong/interfaces/desktop/workers/worker_params.h"

#include <QObject>
#include <QString>

#include <atomic>

namespace quillsong::desktop {

class UrlWorker : public QObject {
    Q_OBJECT

  public:
    explicit UrlWorker(UrlParams params, WorkerServices services = worker_services());

  public slots:
    void run();

  signals:
    void finished(const QString& text, const QString& method_label);
    void failed(const QString& error_msg);
    // Replaces failed() when params_.allow_fallback is off.
    void no_transcript(const QString& error_msg);

  private:
    const UrlParams params_;
    const WorkerServices services_;
};

}  // namespace quillsong::desktop
