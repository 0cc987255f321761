/*
 * Imports a file through the injected services and reports it as text: status messages on the way,
 * then the imported text with its method label, chapter marks and report. An exception at any step
 * sends failed instead of finished.
 */
#include "quillsong/interfaces/desktop/workers/import_worker.h"

#include "quillsong/common/json.h"
#include "quillsong/domain/value_objects/chapter_list.h"
#include "quillsong/interfaces/desktop/workers/worker_support.h"

namespace quillsong::desktop {

using namespace worker_support;

ImportWorker::ImportWorker(ImportParams params, WorkerServices services)
    : params_(std::move(params)), services_(std::move(services)) {}

void ImportWorker::run() {
    try {
        // Messages are passed on as status while the import is still running.
        const FileImportResult result = services_.import_file(
            params_.path, params_.languages,
            [this](const std::string& message) { emit status(qtext(message)); });
        // Warnings are known only once the import has returned; they go out before finished, so
        // the terminal signal stays last.
        for (const std::string& warning : result.warnings) {
            emit status(qtext(warning));
        }
        const std::string label =
            import_method_label(params_.path, services_.target_language(params_.languages));
        // Chapter marks and report travel as JSON text, so the signal carries nothing but strings.
        emit finished(qtext(result.text), qtext(label),
                      qtext(dump_json(chapter_marks_to_json(result.chapters))),
                      qtext(result.report.to_json().dump()));
    } catch (const std::exception& error) {
        emit failed(qtext(error_text(error)));
    } catch (...) {
        emit failed(QStringLiteral("Exception: unknown error"));
    }
}

}  // namespace quillsong::desktop
