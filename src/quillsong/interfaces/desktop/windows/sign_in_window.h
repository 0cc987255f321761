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
#include "quillsong/interfaces/desktop/workers/auth_worker.h"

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
