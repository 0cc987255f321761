#pragma once

#include "quillsong/domain/value_objects/auth_result.h"
#include "quillsong/interfaces/desktop/workers/account_worker.h"

#include <QMetaType>

#include <QString>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <utility>

namespace quillsong::desktop {

// Interactive sign-in (start_sign_in). cancel() may be called from any thread: the browser flow
// then stops waiting and the worker reports a cancelled result.
class AuthWorker : public AccountWorker {
    Q_OBJECT

  public:
    explicit AuthWorker(std::shared_ptr<AuthService> service) : service_(std::move(service)) {}
    void cancel() { cancelled_.store(true); }

  signals:
    void finished(const quillsong::AuthResult& result);
    void failed(const QString& text);

  protected:
    void work() override;

  private:
    std::shared_ptr<AuthService> service_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace quillsong::desktop

Q_DECLARE_METATYPE(quillsong::AuthResult)
