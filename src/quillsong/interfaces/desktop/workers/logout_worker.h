#pragma once

#include "quillsong/interfaces/desktop/workers/account_worker.h"

#include <QString>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <utility>

namespace quillsong::desktop {

// Sign-out (sign_out); the local session is gone in both outcomes.
class LogoutWorker : public AccountWorker {
    Q_OBJECT

  public:
    explicit LogoutWorker(std::shared_ptr<AuthService> service) : service_(std::move(service)) {}

  signals:
    void success();
    void error(const QString& text);

  protected:
    void work() override;

  private:
    std::shared_ptr<AuthService> service_;
};

}  // namespace quillsong::desktop
