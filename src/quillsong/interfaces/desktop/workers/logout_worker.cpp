/*
 * Signs out through the service and reports success, or error when the service returns a warning
 * or throws.
 */
#include "quillsong/interfaces/desktop/workers/logout_worker.h"

#include <exception>
#include <string>

namespace quillsong::desktop {

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

void LogoutWorker::work() {
    try {
        const Json result = service_->sign_out();
        // The presence of the key decides, not its type: a null warning still goes to error(),
        // with the fallback text.
        if (result.is_object() && result.contains("warning")) {
            emit error(qtext(json_text_field(result, "warning", "Sign out failed")));
        } else {
            emit success();
        }
    } catch (const std::exception& failure) {
        emit error(qtext(failure.what()));
    } catch (...) {
        emit error(QStringLiteral("Unknown error"));
    }
}

}  // namespace quillsong::desktop
