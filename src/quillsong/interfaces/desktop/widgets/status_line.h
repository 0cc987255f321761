#pragma once

// The main window's one-line status: a label that never asks for more width than it is given. A
// text wider than the line is drawn cut with an ellipsis at its end, and the whole text is the
// line's tooltip (set when the line is painted); text() stays the whole text. So a long error
// message cannot widen the window.
//
// Threads: user-interface thread only.

#include <QLabel>

namespace quillsong::desktop {

class StatusLine : public QLabel {
    Q_OBJECT

  public:
    explicit StatusLine(const QString& text, QWidget* parent = nullptr);

    // One line high; as narrow as any width the layout offers.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // What the line shows in its current width (the text, or the text cut with "…").
    QString shown_text() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace quillsong::desktop
