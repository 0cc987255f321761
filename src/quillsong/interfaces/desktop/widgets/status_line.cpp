#include "quillsong/interfaces/desktop/widgets/status_line.h"

#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

namespace quillsong::desktop {

namespace {

// Line breaks in a message would make a second line; the status line shows them as blanks.
QString one_line(const QString& text) {
    QString line = text;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    line.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return line;
}

}  // namespace

StatusLine::StatusLine(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setWordWrap(false);
    setTextFormat(Qt::PlainText);
}

QSize StatusLine::sizeHint() const {
    const QMargins margins = contentsMargins();
    return {0, fontMetrics().height() + margins.top() + margins.bottom()};
}

QSize StatusLine::minimumSizeHint() const {
    return sizeHint();
}

QString StatusLine::shown_text() const {
    return fontMetrics().elidedText(one_line(text()), Qt::ElideRight, contentsRect().width());
}

void StatusLine::paintEvent(QPaintEvent* /*event*/) {
    // setText is not virtual: a new text always comes with a repaint, so the tooltip follows here.
    const QString shown = shown_text();
    const QString tooltip = shown == one_line(text()) ? QString() : text();
    if (toolTip() != tooltip) {
        setToolTip(tooltip);
    }
    QPainter painter(this);
    QStyleOption option;
    option.initFrom(this);
    style()->drawItemText(&painter, contentsRect(), Qt::AlignLeft | Qt::AlignVCenter,
                          option.palette, isEnabled(), shown, foregroundRole());
}

}  // namespace quillsong::desktop
