#pragma once

#include "quillsong/interfaces/desktop/workers/worker_params.h"

#include <QObject>
#include <QString>

#include <atomic>

namespace quillsong::desktop {

class ImportWorker : public QObject {
    Q_OBJECT

  public:
    explicit ImportWorker(ImportParams params, WorkerServices services = worker_services());

  public slots:
    void run();

  signals:
    void status(const QString& message);
    // `chapters_json`: the text's chapter marks, [{"title", "offset"}] (offsets into `text`);
    // `report_json`: what the import left out or changed ({"running_headers": 261, ...}).
    void finished(const QString& text, const QString& method_label, const QString& chapters_json,
                  const QString& report_json);
    void failed(const QString& error_msg);

  private:
    const ImportParams params_;
    const WorkerServices services_;
};

}  // namespace quillsong::desktop
