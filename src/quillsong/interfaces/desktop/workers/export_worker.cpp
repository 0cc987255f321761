#include "quillsong/interfaces/desktop/workers/export_worker.h"

#include "quillsong/application/services/loudness_delivery.h"
#include "quillsong/common/errors.h"
#include "quillsong/config/settings.h"

#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <exception>
#include <utility>

namespace quillsong::desktop {

void start_export(QObject* context, ExportRequest request,
                  std::function<void(const QString&, const QString&)> done,
                  std::function<void(const QString&)> failed) {
    QPointer<QObject> receiver(context);
    QThread* thread = QThread::create([receiver, request = std::move(request), done, failed] {
        // The boundary of the export: every error becomes a failure text.
        try {
            const ExportResult result = ExportRun(config::settings()).run(request);
            const QString output = QString::fromStdString(result.output.string());
            const QString words =
                QString::fromStdString(loudness_in_words(delivery_report_json(result.encoded)));
            if (receiver) {
                QMetaObject::invokeMethod(
                    receiver, [done, output, words] { done(output, words); }, Qt::QueuedConnection);
            }
        } catch (const std::exception& error) {
            const QString text = QString::fromStdString(error_text(error));
            if (receiver) {
                QMetaObject::invokeMethod(
                    receiver, [failed, text] { failed(text); }, Qt::QueuedConnection);
            }
        }
    });
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

}  // namespace quillsong::desktop
