/*
 * Sets up the settings window as a fixed 600 by 500 window that stays above others, and centres it
 * on the primary screen whenever it is shown.
 */
#include "quillsong/interfaces/desktop/setting_window.h"

#include "quillsong/interfaces/desktop/sign_in_window.h"

#include <QShowEvent>

namespace quillsong::desktop {

SettingWindow::SettingWindow(QWidget* main_window) : QFrame(nullptr), main_window_(main_window) {
    setWindowFlags(Qt::Window | Qt::WindowStaysOnTopHint);
    setWindowTitle(QStringLiteral("Settings"));
    setFixedSize(600, 500);
}

void SettingWindow::showEvent(QShowEvent* event) {
    center_on_primary_screen(this);
    QFrame::showEvent(event);
}

}  // namespace quillsong::desktop
