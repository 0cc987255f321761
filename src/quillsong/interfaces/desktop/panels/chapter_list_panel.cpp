/*
 * Reduces a text to its ticked chapters and runs the tick list that makes the choice. Rows are
 * filled from the marks in order, so entry i of chosen() belongs to mark i, which is the pairing
 * select_chapters expects. A single tick reaches the outside through the list's itemChanged; bulk
 * changes silence the list and report for themselves, so listeners hear one selection_changed
 * instead of one per row.
 */
#include "quillsong/interfaces/desktop/panels/chapter_list_panel.h"

#include "quillsong/common/utf8.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <set>
#include <string>

namespace quillsong::desktop {

std::pair<QString, ChapterMarks> select_chapters(const QString& text, const ChapterMarks& marks,
                                                 const std::vector<bool>& chosen) {
    // The size test has to come first: it stops chosen[i] from being read past the end of a short
    // vector.
    const auto is_chosen = [&](std::size_t i) { return i >= chosen.size() || chosen[i]; };
    bool all = true;
    for (std::size_t i = 0; i < marks.size(); ++i) {
        all = all && is_chosen(i);
    }
    // This path leaves the text untrimmed and keeps whatever stands before the first mark. The
    // path below drops that lead-in, since it copies only from a mark onwards.
    if (all || marks.empty()) {
        return {text, marks};
    }
    const std::string whole = text.toStdString();
    const std::size_t length = utf8::length(whole);
    std::string out;
    ChapterMarks placed;
    for (std::size_t i = 0; i < marks.size(); ++i) {
        if (!is_chosen(i)) {
            continue;
        }
        // Offsets past the end are clamped to the length. Marks out of order give an empty
        // stretch, because the unsigned to - from would otherwise wrap to a huge count.
        const std::size_t from = std::min(marks[i].offset, length);
        const std::size_t to =
            i + 1 < marks.size() ? std::min(marks[i + 1].offset, length) : length;
        std::string part = utf8::trim(utf8::substr(whole, from, to > from ? to - from : 0));
        // A chapter that is blank after trimming loses its mark too, so fewer marks than ticks can
        // come back.
        if (part.empty()) {
            continue;
        }
        if (!out.empty()) {
            out += "\n\n";
        }
        // The mark is placed after the separator is added and before the part is, so the length of
        // out is where the part starts. With a first part of 10 characters, the second mark lands
        // at 10 + 2 = 12.
        placed.push_back(ChapterMark{marks[i].title, utf8::length(out), marks[i].level});
        out += part;
    }
    return {QString::fromStdString(out), placed};
}

ChapterListPanel::ChapterListPanel(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("ChapterList"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    title = new QLabel(QStringLiteral("Chapters"), this);
    title->setWordWrap(true);
    layout->addWidget(title);
    list = new QListWidget(this);
    list->setToolTip(QStringLiteral("Tick the chapters to narrate: all, one or a selection"));
    layout->addWidget(list, 1);
    auto* buttons = new QHBoxLayout;
    btn_all = new QPushButton(QStringLiteral("All"), this);
    btn_none = new QPushButton(QStringLiteral("None"), this);
    buttons->addWidget(btn_all);
    buttons->addWidget(btn_none);
    layout->addLayout(buttons);
    connect(btn_all, &QPushButton::clicked, this, [this] { _set_all(true); });
    connect(btn_none, &QPushButton::clicked, this, [this] { _set_all(false); });
    connect(list, &QListWidget::itemChanged, this, [this] {
        _show_count();
        emit selection_changed();
    });
    hide();
}

// The cleared titles must be collected before list->clear() destroys the rows. They are matched by
// text alone, so one cleared row clears every new row of the same title. No selection_changed is
// sent from here.
void ChapterListPanel::show_chapters(const ChapterMarks& marks) {
    std::set<QString> cleared;
    for (int row = 0; row < list->count(); ++row) {
        if (list->item(row)->checkState() != Qt::Checked) {
            cleared.insert(list->item(row)->text());
        }
    }
    marks_ = marks;
    {
        const QSignalBlocker blocker(list);
        list->clear();
        for (const ChapterMark& mark : marks) {
            auto* item = new QListWidgetItem(QString::fromStdString(mark.title), list);
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
            item->setCheckState(cleared.count(item->text()) > 0 ? Qt::Unchecked : Qt::Checked);
            item->setToolTip(item->text());
        }
    }
    setVisible(marks.size() >= 2);
    _show_count();
}

std::vector<bool> ChapterListPanel::chosen() const {
    std::vector<bool> out;
    for (int row = 0; row < list->count(); ++row) {
        out.push_back(list->item(row)->checkState() == Qt::Checked);
    }
    return out;
}

// An empty list counts as all chosen, as 0 equals 0.
bool ChapterListPanel::all_chosen() const {
    return chosen_count() == list->count();
}

int ChapterListPanel::chosen_count() const {
    const std::vector<bool> ticks = chosen();
    return static_cast<int>(std::count(ticks.begin(), ticks.end(), true));
}

// The blocker covers the list only and ends with the inner block; the panel then signals once,
// even when no tick changed.
void ChapterListPanel::_set_all(bool checked) {
    {
        const QSignalBlocker blocker(list);
        for (int row = 0; row < list->count(); ++row) {
            list->item(row)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
        }
    }
    _show_count();
    emit selection_changed();
}

void ChapterListPanel::_show_count() {
    title->setText(
        QStringLiteral("Chapters: %1 of %2 to narrate").arg(chosen_count()).arg(list->count()));
}

}  // namespace quillsong::desktop
