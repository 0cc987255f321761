/*
 * Sends one heartbeat on a freshly built service and sorts the answer into ok, revoked,
 * update_required or error. Success is tested first, then the code decides, and exceptions end in
 * error too.
 */
#include "quillsong/interfaces/desktop/workers/heartbeat_worker.h"

#include <exception>
#include <string>

namespace quillsong::desktop {

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

void HeartbeatWorker::work() {
    try {
        // Built inside the try, so a factory that throws is reported as a failed heartbeat.
        const std::shared_ptr<AuthService> service = make_auth_service();
        const Json result = service->heartbeat();
        if (result.value("ok", false)) {
            emit ok(to_variant_map(result));
            return;
        }
        const std::string code = json_text_field(result, "code");
        const std::string detail = json_text_field(result, "detail");
        // Only these two codes report the session as ended; an unknown or absent code falls
        // through to error(), with a general text if there is no detail.
        if (code == "SESSION_REVOKED" || code == "SIGNED_OUT") {
            emit revoked(qtext(code), qtext(detail));
        } else if (code == "UPDATE_REQUIRED") {
            emit update_required(to_variant_map(result));
        } else {
            emit error(detail.empty() ? QStringLiteral("Heartbeat failed") : qtext(detail));
        }
    } catch (const std::exception& failure) {
        emit error(qtext(failure.what()));
    } catch (...) {
        emit error(QStringLiteral("Heartbeat failed"));
    }
}

}  // namespace quillsong::desktop
