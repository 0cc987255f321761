/*
 * Draws non-editable combo boxes with their text shortened to fit and shows the whole text in the
 * tooltip. elide_combo_box sets a box up once: it limits the width the box asks for, installs one
 * shared event filter and keeps the drop-down list wide enough for its items. The filter then
 * replaces the box's painting, and its tooltip while the text is cut; other events pass through.
 */
#include "quillsong/interfaces/desktop/widgets/combo_elider.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QToolTip>

#include <algorithm>

namespace quillsong::desktop {

namespace {

// Rebuilt from public getters because QComboBox::initStyleOption is protected and the filter works
// from outside the box. Painting and measuring both use it, so they agree on the geometry.
QStyleOptionComboBox box_option(const QComboBox* box) {
    QStyleOptionComboBox option;
    option.initFrom(box);
    option.editable = false;
    option.frame = box->hasFrame();
    option.iconSize = box->iconSize();
    option.currentText = box->currentText();
    option.currentIcon = box->itemIcon(box->currentIndex());
    option.subControls = QStyle::SC_All;
    // An open list makes the style draw the box as pressed.
    if (box->view() != nullptr && box->view()->isVisible()) {
        option.state |= QStyle::State_On;
    }
    if (box->underMouse()) {
        option.activeSubControls = QStyle::SC_ComboBoxArrow;
    }
    return option;
}

int text_room(const QComboBox* box, const QStyleOptionComboBox& option) {
    const QRect field = box->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                     QStyle::SC_ComboBoxEditField, box);
    // The icon shares the edit field with the text: a 120-pixel field with a 16-pixel icon leaves
    // 120 - 16 - 4 = 100 for text.
    int room = field.width();
    if (!option.currentIcon.isNull()) {
        room -= option.iconSize.width() + 4;
    }
    return std::max(0, room);
}

void widen_list(QComboBox* box) {
    if (QAbstractItemView* view = box->view(); view != nullptr) {
        // Only the list is widened, so long items can be read in full while the box itself stays
        // narrow.
        view->setMinimumWidth(view->sizeHintForColumn(0) + 24);
    }
}

}  // namespace

ComboElider* ComboElider::instance() {
    // The application owns the filter, so it must exist before the first call.
    static ComboElider* elider = new ComboElider(QCoreApplication::instance());
    return elider;
}

bool combo_text_elided(const QComboBox* box) {
    const QStyleOptionComboBox option = box_option(box);
    return box->fontMetrics().horizontalAdvance(option.currentText) > text_room(box, option);
}

void elide_combo_box(QComboBox* box, int minimum_chars) {
    // An editable box shows its text in a line edit, which this painting would not cover.
    if (box == nullptr || box->isEditable()) {
        return;
    }
    // The width hint now follows `minimum_chars` instead of the longest item, which lets layouts
    // shrink the box.
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    box->setMinimumContentsLength(minimum_chars);
    // The property marks a box that is already set up; without it, a repeated call would connect
    // the model's signals again.
    if (box->property("elided_box").toBool()) {
        return;  // already watched; only the width changes
    }
    box->setProperty("elided_box", true);
    box->installEventFilter(ComboElider::instance());
    widen_list(box);
    if (QAbstractItemModel* model = box->model(); model != nullptr) {
        // Items are often added after setup, so the list is measured again on each insertion. The
        // connections belong to the model the box has now; one set later is not followed.
        QObject::connect(model, &QAbstractItemModel::rowsInserted, box, [box] { widen_list(box); });
        QObject::connect(model, &QAbstractItemModel::modelReset, box, [box] { widen_list(box); });
    }
}

void elide_combo_boxes(QWidget* root, int minimum_chars) {
    // findChildren returns descendants only, so a root that is itself a combo box is handled
    // separately.
    if (auto* self = qobject_cast<QComboBox*>(root)) {
        elide_combo_box(self, minimum_chars);
    }
    for (QComboBox* box : root->findChildren<QComboBox*>()) {
        elide_combo_box(box, minimum_chars);
    }
}

bool ComboElider::eventFilter(QObject* watched, QEvent* event) {
    auto* box = qobject_cast<QComboBox*>(watched);
    if (box == nullptr || box->isEditable()) {
        return false;
    }
    if (event->type() == QEvent::Show || event->type() == QEvent::FontChange ||
        event->type() == QEvent::StyleChange || event->type() == QEvent::Polish) {
        // The font or style may have changed the width of the items. The event is passed on, since
        // the box needs it too.
        widen_list(box);
        return false;
    }
    if (event->type() == QEvent::Paint) {
        QStylePainter painter(box);
        QStyleOptionComboBox option = box_option(box);
        // Only this local option gets the shortened text; the box keeps its full text and data.
        option.currentText = box->fontMetrics().elidedText(option.currentText, Qt::ElideRight,
                                                           text_room(box, option));
        painter.drawComplexControl(QStyle::CC_ComboBox, option);
        painter.drawControl(QStyle::CE_ComboBoxLabel, option);
        // Stops the box's own paint event, which would draw the uncut text over this.
        return true;
    }
    if (event->type() == QEvent::ToolTip && combo_text_elided(box)) {
        const QString own = box->toolTip();
        const QString whole = box->currentText();
        // The whole text comes first, then the box's own tooltip on a new line. An own tooltip
        // that already starts with the text is shown alone, so it is not repeated. When nothing is
        // cut, Qt's normal tooltip handling applies.
        const QString text = own.startsWith(whole) || own.isEmpty()
                                 ? (own.isEmpty() ? whole : own)
                                 : whole + QLatin1Char('\n') + own;
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text, box);
        return true;
    }
    return false;
}

}  // namespace quillsong::desktop
