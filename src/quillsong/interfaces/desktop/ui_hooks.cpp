/*
 * Sends each message box and each request to open a path either to an installed replacement or to
 * the real Qt and system calls. The two replacements sit in function-local statics, empty at
 * first, and are looked up again on every call, so a newly set one takes effect from the next call
 * on. The message functions share the dispatcher show(), while open_path falls back to
 * system_open.
 */
#include "quillsong/interfaces/desktop/ui_hooks.h"

#include <QProcess>
#include <QStringList>
#include <QUrl>

#ifdef Q_OS_WIN
#include <QDesktopServices>
#endif

#include <utility>

namespace quillsong::desktop {

namespace {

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
    // An installed handler takes over completely: no real box appears and its return value is
    // passed on as the button pressed.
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
    return QMessageBox::NoButton;
}

void system_open(const QString& path) {
#if defined(Q_OS_WIN)
    // fromLocalFile builds a file URL, so the drive letter of a path such as C:\notes is not read
    // as a URL scheme.
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
#elif defined(Q_OS_MACOS)
    QProcess::startDetached(QStringLiteral("open"), QStringList{path});
#else
    // The path is one argument of its own: no shell sees it.
    QProcess::startDetached(QStringLiteral("xdg-open"), QStringList{path});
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
    // Any answer other than Yes counts as no, including NoButton from a handler.
    return show(MessageKind::kQuestion, parent, title, text) == QMessageBox::Yes;
}

void set_open_path_handler(OpenPathHandler handler) {
    open_handler() = std::move(handler);
}

void open_path(const QString& path) {
    if (const auto& handler = open_handler()) {
        handler(path);
        // Returning here keeps the system opener from running as well.
        return;
    }
    system_open(path);
}

}  // namespace quillsong::desktop
