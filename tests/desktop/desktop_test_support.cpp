/*
 * Swaps the desktop's process-wide hooks for recorders, turns the event loop while a test waits,
 * and measures a window's layout. Each recorder installs its handler when constructed and takes it
 * out when destroyed, so its scope is the span being recorded. The box and path recorders keep
 * what they saw in themselves, while captured Qt messages sit in file-level state behind a mutex.
 * The layout check first gathers the shown controls, then tests each for reach and width, and last
 * compares them in pairs.
 */
#include "desktop_test_support.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMutex>
#include <QMutexLocker>
#include <QScrollArea>
#include <QThread>

namespace quillsong::testing {

// The handler holds `this`, so the recorder must stay at one address for as long as it is
// installed; that is why the class cannot be copied.
MessageBoxRecorder::MessageBoxRecorder(QMessageBox::StandardButton answer) {
    desktop::set_message_box_handler([this, answer](desktop::MessageKind kind, QWidget*,
                                                    const QString& title, const QString& text) {
        boxes_.push_back({kind, title, text});
        // Only questions get the configured answer; every other kind is answered with Ok.
        return kind == desktop::MessageKind::kQuestion ? answer : QMessageBox::Ok;
    });
}

MessageBoxRecorder::~MessageBoxRecorder() {
    // Leaves an empty handler rather than an earlier one, so recorders should not be nested: once
    // the inner one ends, the outer would record nothing more.
    desktop::set_message_box_handler({});
}

OpenPathRecorder::OpenPathRecorder() {
    desktop::set_open_path_handler([this](const QString& path) { paths_ << path; });
}

OpenPathRecorder::~OpenPathRecorder() {
    desktop::set_open_path_handler({});
}

namespace {

// Qt may call a message handler from whichever thread logs, so the list is touched only under this
// lock.
QMutex g_messages_mutex;
QStringList g_messages;
QtMessageHandler g_previous = nullptr;

void record_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    {
        // The inner block releases the lock before the message is passed on, so a slow earlier
        // handler does not hold up other threads that log or read.
        QMutexLocker lock(&g_messages_mutex);
        g_messages << message;
    }
    if (g_previous != nullptr) {
        g_previous(type, context, message);
    }
}

}  // namespace

QtMessageCapture::QtMessageCapture() {
    // Held until the constructor ends: a message arriving from another thread right after the
    // install waits here, and so finds `g_previous` already set.
    QMutexLocker lock(&g_messages_mutex);
    g_messages.clear();
    g_previous = qInstallMessageHandler(record_message);
}

QtMessageCapture::~QtMessageCapture() {
    // The earlier handler goes back in; the recorded messages stay until the next capture clears
    // them.
    qInstallMessageHandler(g_previous);
    g_previous = nullptr;
}

// Returns a copy taken under the lock, so `contains` can walk it while other threads go on
// logging.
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
    // The condition is tested before the clock, so one that already holds returns true without
    // handling any event, and one met in the last round still counts.
    while (!done()) {
        if (timer.elapsed() > timeout_ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents leaves deleteLater() requests pending when called outside a running event
        // loop, so they are delivered explicitly; otherwise objects awaiting deletion would
        // outlive the wait.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(5);
    }
    return true;
}

}  // namespace quillsong::testing

namespace quillsong::testing {

namespace {

// A push button reading "Run" becomes "QPushButton 'Run'". Without a text the object name stands
// in, and long texts are cut to 40 characters.
QString control_name(const QWidget* widget) {
    QString text;
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
        text = button->text();
    } else if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        text = label->text();
    } else if (const auto* line = qobject_cast<const QLineEdit*>(widget)) {
        text = line->placeholderText();
    }
    if (text.isEmpty()) {
        text = widget->objectName();
    }
    return QStringLiteral("%1 '%2'").arg(QString::fromLatin1(widget->metaObject()->className()),
                                         text.left(40));
}

// The scroll area that holds `widget` in its scrolled content, if any.
QScrollArea* scroller_of(const QWidget* widget) {
    // Starts at the parent, so a scroll area is never its own scroller and repeated calls climb
    // outwards through nested areas.
    for (QWidget* up = widget->parentWidget(); up != nullptr; up = up->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(up)) {
            if (area->widget() != nullptr && area->widget()->isAncestorOf(widget)) {
                return area;
            }
        }
    }
    return nullptr;
}

// The whole rectangle must fit; a control hanging partly over the edge counts as outside.
bool inside_window(const QWidget* widget) {
    const QWidget* window = widget->window();
    const QRect rect(widget->mapTo(window, QPoint(0, 0)), widget->size());
    return window->rect().contains(rect);
}

}  // namespace

QStringList layout_faults(QWidget* root) {
    QStringList faults;
    QList<QWidget*> controls;
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        // isVisibleTo ignores whether the window itself is shown yet; child dialogs and other
        // separate windows are left out.
        if (!widget->isVisibleTo(root->window()) || widget->window() != root->window()) {
            continue;
        }
        if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QComboBox*>(widget) ||
            qobject_cast<QLineEdit*>(widget) || qobject_cast<QAbstractScrollArea*>(widget) ||
            (qobject_cast<QLabel*>(widget) && !qobject_cast<QLabel*>(widget)->text().isEmpty())) {
            if (qobject_cast<QAbstractScrollArea*>(widget->parentWidget()) != nullptr &&
                !qobject_cast<QScrollArea*>(widget->parentWidget())) {
                continue;  // a viewport's own parts
            }
            controls.push_back(widget);
        }
    }
    for (QWidget* widget : controls) {
        // Reachable: inside the window, or inside a scroll area that is itself reachable and can
        // scroll far enough both ways.
        const QWidget* at = widget;
        bool reachable = true;
        while (QScrollArea* area = scroller_of(at)) {
            const QWidget* content = area->widget();
            const QWidget* viewport = area->viewport();
            // Content 500 px wide in a 400 px viewport is fine while a scroll bar may appear, and
            // unreachable when the policy is always off.
            if ((content->width() > viewport->width() &&
                 area->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOff) ||
                (content->height() > viewport->height() &&
                 area->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOff)) {
                reachable = false;
                break;
            }
            at = area;
        }
        // `at` is now the outermost scroll area, or the control itself if none holds it. An
        // unreachable control skips the width test but still takes part in the overlap pass.
        if (!reachable || !inside_window(at)) {
            faults << control_name(widget) + QStringLiteral(": unreachable");
            continue;
        }
        if (qobject_cast<QComboBox*>(widget) || qobject_cast<QAbstractScrollArea*>(widget) ||
            widget->inherits("quillsong::desktop::StatusLine")) {
            continue;
        }
        const auto* label = qobject_cast<QLabel*>(widget);
        // A wrapping label can take more lines instead of more width, so its hint is no least
        // width.
        if (label != nullptr && label->wordWrap()) {
            continue;
        }
        const int needs =
            label != nullptr ? label->sizeHint().width() : widget->minimumSizeHint().width();
        // One pixel of slack: for a need of 80, a width of 79 passes and 78 is reported.
        if (widget->width() + 1 < needs) {
            faults << control_name(widget) +
                          QStringLiteral(": cut (%1 < %2 px)").arg(widget->width()).arg(needs);
        }
    }
    // Apart: two controls in the same scrolling content (or both outside any) never lie over
    // each other, unless one holds the other.
    for (int i = 0; i < controls.size(); ++i) {
        // Starting past `i` compares each pair once, so an overlap gives one line, under the
        // control found first.
        for (int j = i + 1; j < controls.size(); ++j) {
            QWidget* a = controls[i];
            QWidget* b = controls[j];
            if (scroller_of(a) != scroller_of(b) || a->isAncestorOf(b) || b->isAncestorOf(a)) {
                continue;
            }
            // Window coordinates make controls with different parents comparable. Neighbours that
            // merely touch do not intersect: 10 px from x = 0 covers pixels 0 to 9, and the next
            // may start at 10.
            const QRect ra(a->mapTo(a->window(), QPoint(0, 0)), a->size());
            const QRect rb(b->mapTo(b->window(), QPoint(0, 0)), b->size());
            if (ra.intersects(rb)) {
                faults << control_name(a) + QStringLiteral(": lies over ") + control_name(b);
            }
        }
    }
    return faults;
}

}  // namespace quillsong::testing
