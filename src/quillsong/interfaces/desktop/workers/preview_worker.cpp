#include "quillsong/interfaces/desktop/workers/preview_worker.h"

#include "quillsong/interfaces/desktop/workers/worker_support.h"

namespace quillsong::desktop {

using namespace worker_support;

PreviewWorker::PreviewWorker(PreviewParams params, WorkerServices services)
    : params_(std::move(params)), services_(std::move(services)) {}

void PreviewWorker::run() {
    try {
        emit status(qtext("Generating preview for " + params_.voice + "..."));
        // A full run with the fixed education settings; only the voice and the speech model come
        // from the panel, so the sample sounds as the next run will.
        SpeechRequest request{
            params_.text,     params_.voice.empty() ? std::string("charon") : params_.voice,
            "teacher_medium", "teacher_strict",
            "km_teaching",    std::string("km_translit"),
            std::nullopt,     params_.model};
        request.preview = true;
        const TTSResult result = services_.synthesize(request, CancelProbe{}, ProgressCallback{});
        emit finished(qtext(result.final_path.string()));
    } catch (const std::exception& error) {
        emit failed(qtext(error_text(error)));
    } catch (...) {
        emit failed(QStringLiteral("Exception: unknown error"));
    }
}

}  // namespace quillsong::desktop
