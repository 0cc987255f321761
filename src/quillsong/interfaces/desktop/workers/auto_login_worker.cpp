/*
 * Tries to restore the stored session and sends one of three signals: success with the result as a
 * Qt map, signed_out, or error with a text.
 */
#include "quillsong/interfaces/desktop/workers/auto_login_worker.h"

#include <exception>
#include <string>

namespace quillsong::desktop {

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

void AutoLoginWorker::work() {
    try {
        Json result = service_->try_restore_session();
        // A missing "ok" counts as false; a result that is not an object throws here and ends in
        // error().
        if (result.value("ok", false)) {
            // The desktop needs the profile only; token values stay inside the service.
            result.erase("access_token");
            emit success(to_variant_map(result));
            return;
        }
        // Without a reason the result counts as signed out, so only the exact reason "error" is
        // shown as a failure.
        const std::string reason = json_text_field(result, "reason", "signed_out");
        if (reason == "error") {
            emit error(qtext(json_text_field(result, "message", "Unknown error")));
        } else {
            emit signed_out();
        }
    } catch (const std::exception& failure) {
        emit error(qtext(failure.what()));
    } catch (...) {
        emit error(QStringLiteral("Unknown error"));
    }
}

}  // namespace quillsong::desktop
