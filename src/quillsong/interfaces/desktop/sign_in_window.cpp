/*
 * Sets up the sign-in window as a fixed-size window that stays on top, and provides the centring
 * helper that the settings window also uses.
 */
#include "quillsong/interfaces/desktop/sign_in_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QShowEvent>

namespace quillsong::desktop {

void center_on_primary_screen(QWidget* window) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // With no screen attached, the window stays where it is.
    if (screen == nullptr) {
        return;
    }
    // The frame includes the title bar and borders, and move() positions that frame, so its
    // top-left corner is the right target.
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
}

SignInWindow::SignInWindow(QWidget* main_window) : QFrame(nullptr), main_window_(main_window) {
    setWindowFlags(Qt::Window | Qt::WindowStaysOnTopHint);
    setWindowTitle(QStringLiteral("Sign In"));
    setFixedSize(600, 500);
}

void SignInWindow::try_auto_login() {
    // The account code restores the saved session here.
}

void SignInWindow::_shutdown_threads() {
    // The account code stops its sign-in threads here.
}

void SignInWindow::showEvent(QShowEvent* event) {
    center_on_primary_screen(this);
    QFrame::showEvent(event);
}

void SignInWindow::closeEvent(QCloseEvent* event) {
    _shutdown_threads();
    QFrame::closeEvent(event);
}

}  // namespace quillsong::desktop
