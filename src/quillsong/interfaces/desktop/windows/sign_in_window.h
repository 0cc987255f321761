#pragma once

// The sign-in window: a separate top-level window (no Qt parent) that the main window creates
// once and shows from its sidebar. It has two looks (signed out: "Continue with Google"; signed
// in: the account's name and e-mail with "Sign Out") and runs every call of the sign-in service
// on a background thread of its own: interactive sign-in, the automatic restore at start, and
// sign-out. The main window's session heartbeat uses HeartbeatWorker from here.
//
// Threads: the window and every handler run on the user-interface thread; each worker's run()
// runs on its own QThread and reports through exactly one queued signal. At most one thread of
// each kind runs at a time. Threads are parentless and delete themselves (and their worker) once
// finished, so closing or destroying the window never destroys a running thread.

#include "quillsong/application/services/auth_service.h"
#include "quillsong/common/json.h"
#include "quillsong/domain/value_objects/auth_result.h"

#include <QFrame>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>

class QCloseEvent;
class QLabel;
class QPushButton;
class QShowEvent;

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

// Automatic sign-in (try_restore_session).
class AutoLoginWorker : public AccountWorker {
    Q_OBJECT

  public:
    explicit AutoLoginWorker(std::shared_ptr<AuthService> service) : service_(std::move(service)) {}

  signals:
    // The restore result without its token values.
    void success(const QVariantMap& result);
    void signed_out();
    void error(const QString& text);

  protected:
    void work() override;

  private:
    std::shared_ptr<AuthService> service_;
};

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

// A new parentless thread with `worker` moved into it: started → run; when the thread has
// finished, the worker is deleted and the thread deletes itself later (both on the thread
// object's own thread). Connect the worker's signals, then start the thread.
QThread* prepare_account_thread(AccountWorker* worker);

// If `thread` still runs, asks it to quit and waits at most `wait_ms`.
void stop_account_thread(QThread* thread, int wait_ms = 3000);

class SignInWindow : public QFrame {
    Q_OBJECT

  public:
    // `main_window` is kept as a reference, not as the Qt parent.
    explicit SignInWindow(QWidget* main_window);
    ~SignInWindow() override;

    // Restores a saved session in the background.
    void try_auto_login();
    // Stops the window's background threads (quit, wait at most 3000 ms each). A sign-in that
    // waits for the browser is cancelled first and its result is dropped (the window returns to
    // the signed-out look).
    void _shutdown_threads();

    void show_signed_in_state(const QVariantMap& profile);
    void show_signed_out_state();

    // The card's widgets (public so the widget tests can inspect them).
    QFrame* card = nullptr;
    QPushButton* back_button = nullptr;
    QLabel* title_label = nullptr;
    QLabel* subtitle_label = nullptr;
    QLabel* profile_label = nullptr;
    QPushButton* google_button = nullptr;
    QPushButton* sign_out_button = nullptr;
    QLabel* info_icon = nullptr;
    QLabel* disclaimer_label = nullptr;
    QLabel* link_label = nullptr;

    // The running threads (null when idle or finished).
    QPointer<QThread> auth_thread;
    QPointer<QThread> auto_login_thread;
    QPointer<QThread> logout_thread;

  signals:
    void sign_in_success(const QVariantMap& profile);
    void signed_out();

  public slots:
    void _on_google_sign_in();
    void _on_sign_out();

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void _build_layout();
    void _on_auth_finished(const quillsong::AuthResult& result);
    void _on_auth_failed(const QString& text);
    void _on_auto_login_success(const QVariantMap& result);
    void _on_auto_login_signed_out();
    void _on_auto_login_error(const QString& text);
    void _on_logout_success();
    void _on_logout_error(const QString& text);

    QWidget* main_window_;
    std::shared_ptr<AuthService> auth_service_;
    QPointer<AuthWorker> auth_worker_;
};

// Moves a top-level window so that its frame's centre lies on the primary screen's available
// area's centre.
void center_on_primary_screen(QWidget* window);

}  // namespace quillsong::desktop

Q_DECLARE_METATYPE(quillsong::AuthResult)
