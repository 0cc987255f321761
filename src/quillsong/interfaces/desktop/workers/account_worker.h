#pragma once

// The base of the account workers (sign-in, automatic sign-in, sign-out, session heartbeat) and
// how their threads are made and stopped. Threads: see the sign-in window.

#include "quillsong/application/services/auth_service.h"
#include "quillsong/common/json.h"

#include <QObject>
#include <QString>
#include <QThread>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <string>

namespace quillsong::desktop {

// How the desktop builds a sign-in service: the window once at construction, the heartbeat once
// per beat. The default builds AuthService() from the program's settings; tests point it at
// fakes. An empty function restores the default. User-interface thread only (the heartbeat calls
// the factory on its worker thread, so replace it only while no heartbeat runs).
using AuthServiceFactory = std::function<std::shared_ptr<AuthService>()>;
void set_auth_service_factory(AuthServiceFactory factory);
std::shared_ptr<AuthService> make_auth_service();

// JSON objects as Qt mappings and back (numbers become doubles, as in QJsonValue).
QVariantMap to_variant_map(const Json& object);
Json to_json(const QVariantMap& map);

// Base of the account workers: run() does the one job, sends one terminal signal, and then ends
// the thread's event loop (as a terminal signal connected to quit would).
class AccountWorker : public QObject {
    Q_OBJECT

  public slots:
    void run();

  protected:
    virtual void work() = 0;
};

// A text field of a JSON object; `fallback` when absent, null or not text.
std::string json_text_field(const Json& object, const char* key, const std::string& fallback = {});

// A new parentless thread with `worker` moved into it: started → run; when the thread has
// finished, the worker is deleted and the thread deletes itself later (both on the thread
// object's own thread). Connect the worker's signals, then start the thread.
QThread* prepare_account_thread(AccountWorker* worker);

// If `thread` still runs, asks it to quit and waits at most `wait_ms`.
void stop_account_thread(QThread* thread, int wait_ms = 3000);

}  // namespace quillsong::desktop
