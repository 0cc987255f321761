/*
 * Shows a pronunciation list as an editable two-column table and hands the edited rows back on
 * Save. The constructor loads the rows through add_row(), which the Add button uses too, so a new
 * row starts with an item in both cells. The edits live in the table widget alone: list() reads
 * them out on demand and passes them through clean_pronunciation_list(). Save emits that result
 * and then accepts, while Cancel rejects without emitting.
 */
#include "quillsong/interfaces/desktop/dialogs/pronunciation_dialog.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace quillsong::desktop {

PronunciationDialog::PronunciationDialog(const PronunciationList& list, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Pronunciation"));
    setObjectName(QStringLiteral("PronunciationDialog"));
    resize(560, 420);
    auto* layout = new QVBoxLayout(this);

    note = new QLabel(
        QStringLiteral("Every run says each term as written on the right. A term matches as a "
                       "whole word, in any case. The list is kept in the data folder."),
        this);
    note->setWordWrap(true);
    layout->addWidget(note);

    table = new QTableWidget(0, 2, this);
    table->setHorizontalHeaderLabels({QStringLiteral("Term"), QStringLiteral("Spoken as")});
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->verticalHeader()->hide();
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    layout->addWidget(table, 1);
    for (const auto& [term, spoken] : list) {
        add_row(QString::fromStdString(term), QString::fromStdString(spoken));
    }

    auto* buttons = new QHBoxLayout;
    btn_add = new QPushButton(QStringLiteral("Add"), this);
    btn_remove = new QPushButton(QStringLiteral("Remove"), this);
    btn_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    btn_save = new QPushButton(QStringLiteral("Save"), this);
    btn_save->setObjectName(QStringLiteral("Primary"));
    buttons->addWidget(btn_add);
    buttons->addWidget(btn_remove);
    buttons->addStretch();
    buttons->addWidget(btn_cancel);
    buttons->addWidget(btn_save);
    layout->addLayout(buttons);

    // add_row() has to run first, because it creates the item that editItem() opens. The new row
    // is the last one: with three rows before the click, it is row 3.
    connect(btn_add, &QPushButton::clicked, this, [this] {
        add_row();
        table->editItem(table->item(table->rowCount() - 1, 0));
    });
    connect(btn_remove, &QPushButton::clicked, this, [this] {
        // currentRow() is -1 when no cell is current, as in an empty table; nothing is removed
        // then.
        const int row = table->currentRow();
        if (row >= 0) {
            table->removeRow(row);
        }
    });
    connect(btn_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btn_save, &QPushButton::clicked, this, [this] {
        // The constructor's parameter is also called list and hides the method, hence this->.
        emit saved(this->list());
        accept();
    });
}

void PronunciationDialog::add_row(const QString& term, const QString& spoken) {
    const int row = table->rowCount();
    table->insertRow(row);
    table->setItem(row, 0, new QTableWidgetItem(term));
    table->setItem(row, 1, new QTableWidgetItem(spoken));
    // Makes the new row current, so that Remove acts on it.
    table->setCurrentCell(row, 0);
}

PronunciationList PronunciationDialog::list() const {
    PronunciationList rows;
    for (int row = 0; row < table->rowCount(); ++row) {
        // item() returns null for a cell that holds no item; such a cell is read as an empty
        // string.
        const QTableWidgetItem* term = table->item(row, 0);
        const QTableWidgetItem* spoken = table->item(row, 1);
        rows.emplace_back(term != nullptr ? term->text().toStdString() : std::string(),
                          spoken != nullptr ? spoken->text().toStdString() : std::string());
    }
    return clean_pronunciation_list(rows);
}

}  // namespace quillsong::desktop
