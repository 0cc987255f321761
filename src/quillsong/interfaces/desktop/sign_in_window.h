#pragma once

// The sign-in window: a separate top-level window (no Qt parent) that the main window creates
// once and shows from its sidebar. This is the window's frame and its signal contract with the
// main window; the sign-in look and its workers live with the account code.
//
// Threads: user-interface thread only.

#include <QFrame>
#include <QVariantMap>

class QCloseEvent;
class QShowEvent;

namespace quillsong::desktop {

class SignInWindow : public QFrame {
    Q_OBJECT

  public:
    // `main_window` is kept as a reference, not as the Qt parent.
    explicit SignInWindow(QWidget* main_window);

    // Restores a saved session in the background.
    void try_auto_login();
    // Stops the window's background threads (quit, wait at most 3000 ms each).
    void _shutdown_threads();

  signals:
    void sign_in_success(const QVariantMap& profile);
    void signed_out();

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    QWidget* main_window_;
};

// Moves a top-level window so that its frame's centre lies on the primary screen's available
// area's centre.
void center_on_primary_screen(QWidget* window);

}  // namespace quillsong::desktop
