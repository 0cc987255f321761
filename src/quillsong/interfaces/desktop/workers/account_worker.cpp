/*
 * Builds sign-in services through a replaceable factory, converts between Json and Qt maps, and
 * runs account jobs on threads of their own. A thread from prepare_account_thread() calls run() on
 * its worker once started; run() ends the event loop after work() returns, and the thread's
 * finished signal then frees both objects. The factory is shared between threads, so both its
 * setter and its reader take the same mutex.
 */
#include "quillsong/interfaces/desktop/workers/account_worker.h"

#include "quillsong/common/logging.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include <mutex>
#include <utility>

namespace quillsong::desktop {

namespace {

const Logger kLog("quillsong.desktop.sign_in");

std::mutex& factory_mutex() {
    static std::mutex mutex;
    return mutex;
}

AuthServiceFactory& factory_slot() {
    static AuthServiceFactory factory;
    return factory;
}

}  // namespace

std::string json_text_field(const Json& object, const char* key, const std::string& fallback) {
    if (object.is_object()) {
        const auto found = object.find(key);
        if (found != object.end() && found->is_string()) {
            return found->get<std::string>();
        }
    }
    return fallback;
}

void set_auth_service_factory(AuthServiceFactory factory) {
    std::lock_guard lock(factory_mutex());
    factory_slot() = std::move(factory);
}

std::shared_ptr<AuthService> make_auth_service() {
    AuthServiceFactory factory;
    {
        // The factory is copied under the lock and called after it is released, so a slow factory
        // blocks nobody and one that sets a new factory does not deadlock.
        std::lock_guard lock(factory_mutex());
        factory = factory_slot();
    }
    if (factory) {
        return factory();
    }
    return std::make_shared<AuthService>();
}

QVariantMap to_variant_map(const Json& object) {
    if (!object.is_object()) {
        return {};
    }
    const QByteArray text = QByteArray::fromStdString(dump_json(object));
    return QJsonDocument::fromJson(text).object().toVariantMap();
}

Json to_json(const QVariantMap& map) {
    const QByteArray text = QJsonDocument(QJsonObject::fromVariantMap(map)).toJson();
    // With exceptions off, text that does not parse gives a discarded value instead of a throw.
    return Json::parse(text.toStdString(), nullptr, false);
}

void AccountWorker::run() {
    work();
    // Every work() sends exactly one terminal signal; the thread has nothing more to do.
    QThread::currentThread()->quit();
}

QThread* prepare_account_thread(AccountWorker* worker) {
    auto* thread = new QThread;
    worker->moveToThread(thread);
    QObject::connect(thread, &QThread::started, worker, &AccountWorker::run);
    // The guard turns null if the worker is deleted earlier elsewhere; the delete below then does
    // nothing.
    QPointer<AccountWorker> guarded(worker);
    QObject::connect(thread, &QThread::finished, thread, [thread, guarded] {
        delete guarded.data();
        thread->deleteLater();
    });
    return thread;
}

void stop_account_thread(QThread* thread, int wait_ms) {
    if (thread != nullptr && thread->isRunning()) {
        // quit() only ends the event loop: a work() in progress runs to its end, and the caller
        // blocks here for up to wait_ms.
        thread->quit();
        if (!thread->wait(static_cast<unsigned long>(wait_ms))) {
            kLog.warning("A sign-in thread did not end within %d ms; it ends on its own", wait_ms);
        }
    }
}

}  // namespace quillsong::desktop
