/*
 * Runs the interactive sign-in and turns its outcome into one signal: a returned result goes to
 * finished, an exception to failed.
 */
#include "quillsong/interfaces/desktop/workers/auth_worker.h"

#include <exception>
#include <string>

namespace quillsong::desktop {

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

void AuthWorker::work() {
    try {
        // The service polls this probe on the worker's thread while cancel() sets the atomic flag
        // from another.
        const AuthResult result = service_->start_sign_in([this] { return cancelled_.load(); });
        emit finished(result);
    } catch (const std::exception& error) {
        emit failed(qtext(error.what()));
    } catch (...) {
        emit failed(QStringLiteral("Unknown error"));
    }
}

}  // namespace quillsong::desktop
