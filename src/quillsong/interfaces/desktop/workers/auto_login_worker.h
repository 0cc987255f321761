/*
 * Declares the worker that restores a session at start-up of its thread and reports success,
 * signed out or error, one of them per run.
 */
#pragma once

#include "quillsong/interfaces/desktop/workers/account_worker.h"

#include <QString>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <utility>

namespace quillsong::desktop {

// Automatic sign-in (try_restore_session).
class AutoLoginWorker : public AccountWorker {
    Q_OBJECT

  public:
    explicit AutoLoginWorker(std::shared_ptr<AuthService> service) : service_(std::move(service)) {}

  signals:
    // The restore result without its token values.
    void success(const QVariantMap& result);
    // Sent for an unsuccessful result whose reason is absent or other than "error".
    void signed_out();
    // Carries the service's message or the text of an exception.
    void error(const QString& text);

  protected:
    void work() override;

  private:
    std::shared_ptr<AuthService> service_;
};

}  // namespace quillsong::desktop
