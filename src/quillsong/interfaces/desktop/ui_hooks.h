#pragma once

// The two places where the desktop reaches outside its own widgets: modal message boxes and the
// system's handler for opening files and folders. Windows call these functions instead of
// QMessageBox and QDesktopServices directly, so the widget tests can answer the boxes and watch
// what would be opened without a modal loop or a program being started.
//
// Threads: user-interface thread only.

#include <QMessageBox>
#include <QString>

#include <functional>

class QWidget;

namespace quillsong::desktop {

enum class MessageKind { kInformation, kWarning, kCritical, kQuestion };

// What a handler receives: the kind, the parent window, the title and the text. It returns the
// button pressed (for questions QMessageBox::Yes or QMessageBox::No).
using MessageBoxHandler = std::function<QMessageBox::StandardButton(
    MessageKind, QWidget*, const QString&, const QString&)>;

// Replaces the handler; an empty function restores the real boxes.
void set_message_box_handler(MessageBoxHandler handler);

void show_information(QWidget* parent, const QString& title, const QString& text);
void show_warning(QWidget* parent, const QString& title, const QString& text);
void show_critical(QWidget* parent, const QString& title, const QString& text);
// A Yes/No question; true when the answer is Yes.
bool ask_yes_no(QWidget* parent, const QString& title, const QString& text);

// Opens a file or folder with the system's default handler. Failures are ignored.
using OpenPathHandler = std::function<void(const QString& path)>;
// Replaces the opener; an empty function restores the system's handler.
void set_open_path_handler(OpenPathHandler handler);
void open_path(const QString& path);

}  // namespace quillsong::desktop
