/*
 * Proposes who speaks each line, designs voices for a cast and speaks a sample, each in the run()
 * of its own worker. Casts enter and leave as JSON text, converted at the edges of run().
 * Exceptions are caught inside run() and become the failed signal, so none escapes into the
 * thread's event loop. The design worker also keeps its progress, so that a failure still hands
 * back the voices made before it.
 */
#include "quillsong/interfaces/desktop/workers/cast_worker.h"

#include "quillsong/application/services/cast_service.h"
#include "quillsong/application/services/cast_voice_designer.h"
#include "quillsong/common/errors.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/providers/gemini_rest_client.h"
#include "quillsong/infrastructure/providers/gemini_text_client.h"
#include "quillsong/infrastructure/providers/gemini_voices_client.h"
#include "quillsong/infrastructure/storage/designed_voices.h"
#include "quillsong/interfaces/desktop/workers/worker_support.h"

#include <exception>

namespace quillsong::desktop {

using namespace worker_support;

namespace {

QString cast_text(const application::Cast& cast) {
    return qtext(application::cast_to_json(cast).dump());
}

}  // namespace

CastProposeWorker::CastProposeWorker(CastProposeParams params) : params_(std::move(params)) {}

void CastProposeWorker::run() {
    try {
        const config::Settings& settings = config::settings();
        std::string key;
        QString note;
        // A missing key is no failure here: the inner catch leaves the key empty and sets the
        // note, and the proposal goes on without a model.
        try {
            key = settings.require_api_key();
        } catch (const RuntimeError&) {
            note = QStringLiteral("No Gemini API key: every line is the narrator's.");
        }
        // Left empty when there is no key; propose_cast() then gets no model to ask.
        std::function<std::string(const std::string&)> ask;
        if (!key.empty()) {
            // The key and model name are copied in, so the function does not depend on the locals
            // around it.
            ask = [key, model = settings.text_model](const std::string& prompt) {
                return ask_gemini_text_model(key, model, prompt, "The text model returned no cast");
            };
        }
        const application::Cast cast =
            application::propose_cast(params_.text, params_.narrator_voice, ask);
        emit finished(cast_text(cast), note);
    } catch (const std::exception& error) {
        emit failed(qtext(error_text(error)));
    } catch (...) {
        emit failed(QStringLiteral("Exception: unknown error"));
    }
}

CastDesignWorker::CastDesignWorker(CastDesignParams params) : params_(std::move(params)) {}

void CastDesignWorker::run() {
    application::Cast cast;
    // Starts as the input, so a failure before the first voice, such as bad JSON or a missing key,
    // returns the cast as it was given.
    QString so_far = qtext(params_.cast_json);
    try {
        cast = application::cast_from_json(Json::parse(params_.cast_json));
        // Unlike in the proposal, a missing key is not caught locally: it ends the run in failed.
        const GeminiVoicesClient voices(config::settings().require_api_key());
        const DesignedVoiceStore store;
        int made = 0;
        application::CastVoiceDesigner(voices, store)
            .design(
                cast, params_.language_code, params_.model, [this] { return stopped_.load(); },
                [&](const application::CastVoiceDesign& done, const application::Cast& now) {
                    // Updated before the signal, so if a later character throws, failed still
                    // carries this one's voice.
                    so_far = cast_text(now);
                    // Only voices made now are counted: three reports of which one has designed
                    // false give 2.
                    made += done.designed ? 1 : 0;
                    emit voice_ready(qtext(done.character), qtext(done.voice), done.designed,
                                     so_far);
                });
        emit finished(so_far, made);
    } catch (const std::exception& error) {
        emit failed(qtext(error_text(error)), so_far);
    } catch (...) {
        emit failed(QStringLiteral("Exception: unknown error"), so_far);
    }
}

CastSampleWorker::CastSampleWorker(CastSampleParams params, WorkerServices services)
    : params_(std::move(params)), services_(std::move(services)) {}

void CastSampleWorker::run() {
    try {
        // A preview of the voice with a storyteller's settings; the language follows the text.
        SpeechRequest request{params_.text, params_.voice, "storytelling_medium", "storytelling",
                              "auto",       std::nullopt,  std::nullopt,          params_.model};
        request.preview = true;
        // The probe and the progress callback are empty: this worker has no cancel() and no
        // progress signal.
        const TTSResult result = services_.synthesize(request, CancelProbe{}, ProgressCallback{});
        emit finished(qtext(result.final_path.string()));
    } catch (const std::exception& error) {
        emit failed(qtext(error_text(error)));
    } catch (...) {
        emit failed(QStringLiteral("Exception: unknown error"));
    }
}

}  // namespace quillsong::desktop
