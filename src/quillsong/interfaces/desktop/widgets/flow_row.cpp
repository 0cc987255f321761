/*
 * Places items from left to right with line breaks, and measures with the same code that places
 * them. arrange does the walk: heightForWidth runs it without moving anything and setGeometry runs
 * it to move the items, so the height reported for a width is the height used. gap gives the
 * distance between neighbours and between lines.
 */
#include "quillsong/interfaces/desktop/widgets/flow_row.h"

#include <QHBoxLayout>
#include <QStyle>
#include <QWidget>

#include <algorithm>

namespace quillsong::desktop {

FlowRow::FlowRow(QWidget* parent) : QLayout(parent) {
    setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items, not the widgets inside them. takeAt removes the item it returns and
// gives null on an empty list, which ends the loop.
FlowRow::~FlowRow() {
    while (QLayoutItem* item = takeAt(0)) {
        delete item;
    }
}

void FlowRow::addItem(QLayoutItem* item) {
    items_.append(item);
}

int FlowRow::count() const {
    return static_cast<int>(items_.size());
}

QLayoutItem* FlowRow::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* FlowRow::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

Qt::Orientations FlowRow::expandingDirections() const {
    return {};
}

int FlowRow::heightForWidth(int width) const {
    return arrange(QRect(0, 0, width, 0), false);
}

QSize FlowRow::minimumSize() const {
    QSize size;
    for (const QLayoutItem* item : items_) {
        size = size.expandedTo(item->minimumSize());
    }
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QSize FlowRow::sizeHint() const {
    // All on one line.
    int width = 0;
    int height = 0;
    for (const QLayoutItem* item : items_) {
        if (item->isEmpty()) {
            continue;
        }
        width += (width > 0 ? gap() : 0) + item->sizeHint().width();
        height = std::max(height, item->sizeHint().height());
    }
    const QMargins margins = contentsMargins();
    return {width + margins.left() + margins.right(), height + margins.top() + margins.bottom()};
}

void FlowRow::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowRow::gap() const {
    // spacing() is negative when none is set; the style decides then, or 6 pixels without a parent
    // widget.
    if (spacing() >= 0) {
        return spacing();
    }
    const QWidget* owner = parentWidget();
    return owner != nullptr
               ? owner->style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, owner)
               : 6;
}

int FlowRow::arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    int x = area.x();
    int y = area.y();
    int line_height = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty() || item->spacerItem() != nullptr) {
            continue;
        }
        // An item is at least its minimum and at most the line; it takes its preferred width.
        const QSize hint = item->sizeHint().expandedTo(item->minimumSize());
        const int width =
            std::min(hint.width(), std::max(area.width(), item->minimumSize().width()));
        // right() is x + width - 1, hence the + 1: in a line of 100 pixels with a gap of 6, two
        // items of 47 fit exactly and two of 48 wrap. The first item of a line stays however wide
        // it is, so no line is left empty.
        if (x > area.x() && x + width > area.right() + 1) {
            x = area.x();
            y += line_height + gap();
            line_height = 0;
        }
        if (apply) {
            item->setGeometry(QRect(QPoint(x, y), QSize(width, hint.height())));
        }
        x += width + gap();
        line_height = std::max(line_height, hint.height());
    }
    const QMargins margins = contentsMargins();
    return y + line_height - rect.y() + margins.bottom();
}

QWidget* kept_together(std::initializer_list<QWidget*> widgets, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    for (QWidget* widget : widgets) {
        row->addWidget(widget);
    }
    return box;
}

}  // namespace quillsong::desktop
