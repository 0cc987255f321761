/*
 * Sends message boxes, modal dialogs and requests to open a path through replaceable functions.
 * Each replacement lives in a function-local static that its setter overwrites and the matching
 * call checks first; while it is empty, the real Qt box, QDialog::exec or the system opener is
 * used. Outside Windows, opening starts a separate process and returns at once, so a failure is
 * reported later from the process's signals.
 */
#include "quillsong/interfaces/desktop/support/ui_hooks.h"

#include <QDialog>

#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QUrl>

#ifdef Q_OS_WIN
#include <QDesktopServices>
#endif

#include <utility>

namespace quillsong::desktop {

namespace {

// Returned by reference so that the setter can assign to the same object show reads. It starts
// empty, which means the real boxes.
MessageBoxHandler& message_handler() {
    static MessageBoxHandler handler;
    return handler;
}

OpenPathHandler& open_handler() {
    static OpenPathHandler handler;
    return handler;
}

QMessageBox::StandardButton show(MessageKind kind, QWidget* parent, const QString& title,
                                 const QString& text) {
    // The stored function is called through a reference, so a handler must not replace itself
    // while it is running.
    if (const auto& handler = message_handler()) {
        return handler(kind, parent, title, text);
    }
    switch (kind) {
        case MessageKind::kInformation:
            return QMessageBox::information(parent, title, text);
        case MessageKind::kWarning:
            return QMessageBox::warning(parent, title, text);
        case MessageKind::kCritical:
            return QMessageBox::critical(parent, title, text);
        case MessageKind::kQuestion:
            return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No);
    }
    // Reached only for a value outside the enumeration; ask_yes_no takes it as No.
    return QMessageBox::NoButton;
}

QString& opener_program() {
    static QString program = QStringLiteral("xdg-open");
    return program;
}

void system_open(const QString& path, const OpenFailureHandler& on_failure) {
    // A path ending in a slash has no file name, so the whole path stands in: "/tmp/out.wav" gives
    // "out.wav", but "/tmp/out/" stays as it is.
    const QString name = QFileInfo(path).fileName().isEmpty() ? path : QFileInfo(path).fileName();
#if defined(Q_OS_WIN)
    // The opening comes first in the condition so that it happens even without a failure handler.
    // Here a failure is reported before the call returns.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)) && on_failure) {
        on_failure(QStringLiteral("The system could not open %1.").arg(name));
    }
#else
#if defined(Q_OS_MACOS)
    // The program is fixed on macOS; set_system_opener_program has no effect there.
    const QString program = QStringLiteral("open");
#else
    const QString program = opener_program();
#endif
    // The opener is watched until it ends, so that a missing opener or one that finds no handler
    // is reported instead of doing nothing. It has no parent: an opener that stays in the
    // foreground with the program it started (xdg-open's generic fallback does) must not be
    // killed when the studio quits. The path is one argument of its own: no shell sees it.
    auto* process = new QProcess();
    // A process that fails to start never emits finished, so this handler must report and delete
    // it. Other errors are left alone: after a crash, for instance, finished still follows and
    // does both, and handling it here too would report it twice.
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [process, program, on_failure](QProcess::ProcessError error) {
                         if (error != QProcess::FailedToStart) {
                             return;
                         }
                         if (on_failure) {
                             on_failure(QStringLiteral("Could not open it: %1 is not installed "
                                                       "(on Debian: apt install xdg-utils).")
                                            .arg(program));
                         }
                         process->deleteLater();
                     });
    QObject::connect(
        process, &QProcess::finished, process,
        [process, name, program, on_failure](int exit_code, QProcess::ExitStatus status) {
            // The exit status is checked as well because the exit code means nothing after a
            // crash. With code 3 for notes.xyz the message reads "The system could not open
            // notes.xyz (xdg-open ended with code 3)."
            if ((status != QProcess::NormalExit || exit_code != 0) && on_failure) {
                on_failure(QStringLiteral("The system could not open %1 (%2 ended with code %3).")
                               .arg(name, program)
                               .arg(exit_code));
            }
            process->deleteLater();
        });
    // Started only after both signals are connected, so that an early failure is not missed.
    process->start(program, QStringList{path});
#endif
}

}  // namespace

void set_message_box_handler(MessageBoxHandler handler) {
    message_handler() = std::move(handler);
}

void show_information(QWidget* parent, const QString& title, const QString& text) {
    show(MessageKind::kInformation, parent, title, text);
}

void show_warning(QWidget* parent, const QString& title, const QString& text) {
    show(MessageKind::kWarning, parent, title, text);
}

void show_critical(QWidget* parent, const QString& title, const QString& text) {
    show(MessageKind::kCritical, parent, title, text);
}

bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    // Any answer other than Yes counts as No.
    return show(MessageKind::kQuestion, parent, title, text) == QMessageBox::Yes;
}

namespace {

DialogRunner& dialog_runner() {
    static DialogRunner runner;
    return runner;
}

}  // namespace

void set_dialog_runner(DialogRunner runner) {
    dialog_runner() = std::move(runner);
}

int run_dialog(QDialog& dialog) {
    // The runner's return value stands in for the dialog's result code, so it should be
    // QDialog::Accepted or QDialog::Rejected where the caller compares with those.
    if (const auto& runner = dialog_runner()) {
        return runner(dialog);
    }
    return dialog.exec();
}

void set_open_path_handler(OpenPathHandler handler) {
    open_handler() = std::move(handler);
}

void open_path(const QString& path, OpenFailureHandler on_failure) {
    if (const auto& handler = open_handler()) {
        // A replacement receives only the path; `on_failure` is not called on this route.
        handler(path);
        return;
    }
    system_open(path, on_failure);
}

void set_system_opener_program(const QString& program) {
    // An empty name restores the default. The program is read at each opening, so a change applies
    // from the next one.
    opener_program() = program.isEmpty() ? QStringLiteral("xdg-open") : program;
}

}  // namespace quillsong::desktop
