#pragma once

// The places where the desktop reaches outside its own widgets: modal message boxes, modal
// dialogs and the system's handler for opening files and folders. Windows call these functions
// instead of QMessageBox and QDesktopServices directly, so the widget tests can answer the boxes
// and watch what would be opened without a modal loop or a program being started.
//
// Threads: user-interface thread only.

#include <QMessageBox>
#include <QString>

#include <functional>

class QDialog;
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

// Opens a file or folder with the system's default handler. When the system opener cannot be
// started, or ends with a failure exit code (on Linux xdg-open: no handler for the file, no
// desktop), `on_failure` receives a sentence saying so, later, on the user-interface thread; the
// sentence names the path's file name, not its folders.
using OpenPathHandler = std::function<void(const QString& path)>;
using OpenFailureHandler = std::function<void(const QString& message)>;
// Replaces the opener; an empty function restores the system's handler.
void set_open_path_handler(OpenPathHandler handler);
void open_path(const QString& path, OpenFailureHandler on_failure = {});
// Runs a modal dialog (QDialog::exec) and returns its result; tests replace the runner to fill in
// and accept (or reject) the dialog without a modal loop. An empty function restores exec.
using DialogRunner = std::function<int(QDialog& dialog)>;
void set_dialog_runner(DialogRunner runner);
int run_dialog(QDialog& dialog);

// The program the system's handler runs on Linux ("xdg-open"); tests point it at one that fails.
void set_system_opener_program(const QString& program);

}  // namespace quillsong::desktop
