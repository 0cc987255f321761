/*
 * Draws a vertical bar for each pixel column from the peaks it was given and colours the part
 * already played. set_peaks and set_progress only store values and ask for a repaint; a click is
 * reported as a fraction of the width, and the receiver decides what to do with it.
 */
#include "quillsong/interfaces/desktop/widgets/waveform_view.h"

#include <QColor>
#include <QMouseEvent>
#include <QPainter>
#include <QPointF>

#include <algorithm>
#include <cstddef>
#include <utility>

namespace quillsong::desktop {

WaveformView::WaveformView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("Waveform"));
    setMinimumHeight(48);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

QSize WaveformView::sizeHint() const {
    return {0, 56};
}

void WaveformView::set_peaks(std::vector<float> peaks) {
    peaks_ = std::move(peaks);
    update();
}

void WaveformView::set_progress(double fraction) {
    progress_ = std::clamp(fraction, 0.0, 1.0);
    update();
}

void WaveformView::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0x11, 0x14, 0x18));
    const int w = width();
    const int h = height();
    const double middle = h / 2.0;
    painter.setPen(QColor(0x2e, 0x35, 0x3e));
    painter.drawLine(0, static_cast<int>(middle), w, static_cast<int>(middle));
    if (peaks_.empty()) {
        return;
    }
    const int played = static_cast<int>(progress_ * w);
    // With 600 peaks on 300 pixels, x = 10 shows peak 20; the peaks between are skipped.
    for (int x = 0; x < w; ++x) {
        // One peak per pixel column when the widths agree; otherwise the nearest column.
        const std::size_t column =
            std::min(peaks_.size() - 1, static_cast<std::size_t>(x) * peaks_.size() /
                                            static_cast<std::size_t>(std::max(w, 1)));
        // Silence still gets a bar one pixel high. At height 56 a peak of 1.0 reaches 26 pixels
        // each way, 2 short of the edge.
        const double half = std::max(0.5, peaks_[column] * (middle - 2));
        painter.setPen(x < played ? QColor(0x2f, 0xa3, 0xa0) : QColor(0x6b, 0x74, 0x7e));
        painter.drawLine(QPointF(x + 0.5, middle - half), QPointF(x + 0.5, middle + half));
    }
}

void WaveformView::mousePressEvent(QMouseEvent* event) {
    // Without peaks there is nothing to seek in. A click at 150 of 600 pixels gives 0.25.
    if (width() > 0 && !peaks_.empty()) {
        emit seek_requested(std::clamp(event->position().x() / width(), 0.0, 1.0));
    }
}

}  // namespace quillsong::desktop
