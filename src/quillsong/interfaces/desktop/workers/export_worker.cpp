#include "quillsong/interfaces/desktop/workers/export_worker.h"

#include "quillsong/application/services/loudness_delivery.h"
#include "quillsong/common/errors.h"
#include "quillsong/config/settings.h"

#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <cctype>
#include <exception>
#include <string>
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
            // What was written: the format, the chapters and the loudness against the target.
            std::string format = to_text(request.format);
            for (char& c : format) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            const std::size_t chapters = result.chapters.size();
            const std::string loudness = loudness_in_words(delivery_report_json(result.encoded));
            const QString words = QString::fromStdString(
                format + ", " + std::to_string(chapters) +
                (chapters == 1 ? " chapter" : " chapters") +
                (loudness.empty() ? std::string() : ", loudness " + loudness));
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
