#pragma once

#include "quillsong/interfaces/desktop/workers/account_worker.h"

#include <QString>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <utility>

namespace quillsong::desktop {

// One session heartbeat, on a service of its own built by make_auth_service() on the worker's
// thread (so it opens the session store of the data folder current at that beat).
class HeartbeatWorker : public AccountWorker {
    Q_OBJECT

  signals:
    void ok(const QVariantMap& result);
    void revoked(const QString& code, const QString& detail);
    void update_required(const QVariantMap& result);
    void error(const QString& text);

  protected:
    void work() override;
};

}  // namespace quillsong::desktop
