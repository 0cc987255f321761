/*
 * Implements the recorders and the event-loop wait used by the desktop tests. Each recorder
 * installs its handler on construction and removes it on destruction, so it must live as long as
 * the actions it watches. Captured Qt messages sit in globals behind a mutex, because Qt can log
 * from any thread.
 */
#include "desktop_test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

namespace quillsong::testing {

MessageBoxRecorder::MessageBoxRecorder(QMessageBox::StandardButton answer) {
    desktop::set_message_box_handler([this, answer](desktop::MessageKind kind, QWidget*,
                                                    const QString& title, const QString& text) {
        boxes_.push_back({kind, title, text});
        return kind == desktop::MessageKind::kQuestion ? answer : QMessageBox::Ok;
    });
}

MessageBoxRecorder::~MessageBoxRecorder() {
    desktop::set_message_box_handler({});
}

OpenPathRecorder::OpenPathRecorder() {
    desktop::set_open_path_handler([this](const QString& path) { paths_ << path; });
}

OpenPathRecorder::~OpenPathRecorder() {
    desktop::set_open_path_handler({});
}

namespace {

QMutex g_messages_mutex;
QStringList g_messages;
QtMessageHandler g_previous = nullptr;

void record_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    {
        // The lock is released before the earlier handler runs, so a handler that logs again
        // cannot deadlock on this non-recursive mutex.
        QMutexLocker lock(&g_messages_mutex);
        g_messages << message;
    }
    if (g_previous != nullptr) {
        g_previous(type, context, message);
    }
}

}  // namespace

QtMessageCapture::QtMessageCapture() {
    QMutexLocker lock(&g_messages_mutex);
    g_messages.clear();
    g_previous = qInstallMessageHandler(record_message);
}

QtMessageCapture::~QtMessageCapture() {
    qInstallMessageHandler(g_previous);
    g_previous = nullptr;
}

QStringList QtMessageCapture::messages() const {
    QMutexLocker lock(&g_messages_mutex);
    return g_messages;
}

bool QtMessageCapture::contains(const QString& fragment) const {
    for (const QString& message : messages()) {
        if (message.contains(fragment)) {
            return true;
        }
    }
    return false;
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents may leave deleteLater requests pending, so they are delivered here;
        // otherwise a condition that waits for an object to go could time out.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(5);
    }
    return true;
}

}  // namespace quillsong::testing
