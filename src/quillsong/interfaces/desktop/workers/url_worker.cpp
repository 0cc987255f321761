/*
 * Fetches the text behind a URL and reports how that went through a single closing signal. The
 * blocking call goes through the service table, and an exception from it is sorted by type first
 * and then by params_.allow_fallback, which decides between failed() and no_transcript().
 */
#include "quillsong/interfaces/desktop/workers/url_worker.h"

#include <QStringList>
#include "quillsong/interfaces/desktop/workers/worker_support.h"

namespace quillsong::desktop {

using namespace worker_support;

UrlWorker::UrlWorker(UrlParams params, WorkerServices services)
    : params_(std::move(params)), services_(std::move(services)) {}

void UrlWorker::run() {
    try {
        const UrlText result =
            services_.url_to_text(params_.url, params_.languages, params_.allow_fallback);
        // A method other than "transcript" is labelled as the audio fallback.
        emit finished(qtext(result.text), result.method == "transcript"
                                              ? QStringLiteral("transcript")
                                              : QStringLiteral("audio fallback"));
    } catch (const UrlBothFailedError& error) {
        // Handled ahead of the general case so that both reasons reach the user; the empty entries
        // become blank lines once joined.
        const QStringList lines = {QStringLiteral("Both transcript and audio fallback failed."),
                                   QString(),
                                   QStringLiteral("\u2691 Transcript:"),
                                   qtext(error.transcript_error()),
                                   QString(),
                                   QStringLiteral("\u2691 Audio fallback:"),
                                   qtext(error.fallback_error())};
        emit failed(lines.join(QLatin1Char('\n')));
    } catch (const std::exception& error) {
        if (params_.allow_fallback) {
            emit failed(qtext(error_text(error)));
        } else {
            // With the fallback off, the receiver gets a signal of its own and the bare message.
            emit no_transcript(qtext(error.what()));
        }
    } catch (...) {
        if (params_.allow_fallback) {
            emit failed(QStringLiteral("Exception: unknown error"));
        } else {
            emit no_transcript(QStringLiteral("unknown error"));
        }
    }
}

}  // namespace quillsong::desktop
