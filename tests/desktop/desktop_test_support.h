#pragma once

// Helpers of the desktop tests: recorded message boxes and opened paths, captured Qt messages,
// waiting on the event loop.

#include "quillsong/interfaces/desktop/support/ui_hooks.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <ostream>
#include <vector>

// Lets GoogleTest print QStrings as text in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace quillsong::testing {

struct ShownBox {
    desktop::MessageKind kind;
    QString title;
    QString text;
};

// Records every message box instead of showing it; questions get `answer`.
class MessageBoxRecorder {
  public:
    explicit MessageBoxRecorder(QMessageBox::StandardButton answer = QMessageBox::No);
    ~MessageBoxRecorder();
    MessageBoxRecorder(const MessageBoxRecorder&) = delete;
    MessageBoxRecorder& operator=(const MessageBoxRecorder&) = delete;
    const std::vector<ShownBox>& boxes() const { return boxes_; }

  private:
    std::vector<ShownBox> boxes_;
};

// Records the paths the window asks the system to open.
class OpenPathRecorder {
  public:
    OpenPathRecorder();
    ~OpenPathRecorder();
    OpenPathRecorder(const OpenPathRecorder&) = delete;
    OpenPathRecorder& operator=(const OpenPathRecorder&) = delete;
    const QStringList& paths() const { return paths_; }

  private:
    QStringList paths_;
};

// Collects Qt's own warnings (qWarning and friends) while it lives.
class QtMessageCapture {
  public:
    QtMessageCapture();
    ~QtMessageCapture();
    QtMessageCapture(const QtMessageCapture&) = delete;
    QtMessageCapture& operator=(const QtMessageCapture&) = delete;
    QStringList messages() const;
    bool contains(const QString& fragment) const;
};

// Runs the event loop until `done` is true or `timeout_ms` passed; returns `done()`.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000);

}  // namespace quillsong::testing

class QWidget;

namespace quillsong::testing {

// What keeps a control of `root` from being used at the window's present size, one line per
// control: "unreachable" when it lies outside the window and no scroll area can bring it in,
// "cut" when it is narrower than the least width its text needs (drop-down boxes and the status
// line are exempt: they show their text cut with "…" and whole in the tooltip), "lies over
// <other>" when two controls of the same scrolling content overlap. Only controls that are shown
// count. Empty when everything is usable.
QStringList layout_faults(QWidget* root);

}  // namespace quillsong::testing
