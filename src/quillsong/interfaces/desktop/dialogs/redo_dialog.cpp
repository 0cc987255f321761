#include "quillsong/interfaces/desktop/dialogs/redo_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillsong::desktop {

namespace {

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

RedoDialog::RedoDialog(const ChunkReview& chunk, QWidget* parent) : QDialog(parent), chunk_(chunk) {
    setWindowTitle(QStringLiteral("Redo chunk %1").arg(chunk.index));
    setObjectName(QStringLiteral("RedoDialog"));
    auto* layout = new QVBoxLayout(this);

    layout->addWidget(new QLabel(QStringLiteral("Spoken text of chunk %1").arg(chunk.index), this));
    text_edit = new QPlainTextEdit(this);
    text_edit->setPlainText(qtext(chunk.spoken_text));
    text_edit->setMinimumSize(520, 140);
    layout->addWidget(text_edit, 1);

    layout->addWidget(
        new QLabel(QStringLiteral("Style (how this chunk is spoken; optional)"), this));
    style_edit = new QLineEdit(this);
    style_edit->setPlaceholderText(QStringLiteral("e.g. slower and warmer, stress the last word"));
    style_edit->setText(chunk.style ? qtext(*chunk.style) : QString());
    layout->addWidget(style_edit);

    note = new QLabel(this);
    note->setWordWrap(true);
    layout->addWidget(note);

    buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    QPushButton* redo_button =
        buttons->addButton(QStringLiteral("Redo"), QDialogButtonBox::AcceptRole);
    redo_button->setObjectName(QStringLiteral("Primary"));
    redo_button->setDefault(true);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(text_edit, &QPlainTextEdit::textChanged, this, &RedoDialog::_update_note);
    _update_note();
}

ChunkRedo RedoDialog::redo() const {
    ChunkRedo redo;
    redo.chunk = chunk_.index;
    redo.say = say_pairs_for_edit(chunk_.text, text_edit->toPlainText().toStdString());
    if (const QString style = style_edit->text().trimmed(); !style.isEmpty()) {
        redo.style = style.toStdString();
    }
    return redo;
}

void RedoDialog::_update_note() {
    const auto say = redo().say;
    if (say.empty()) {
        note->setText(QStringLiteral(
            "The chunk is made again from its own text; the other chunks stay as they are."));
        return;
    }
    note->setText(QStringLiteral("Spoken instead: \u201c%1\u201d \u2192 \u201c%2\u201d. The other "
                                 "chunks stay as they are.")
                      .arg(qtext(say[0].first), qtext(say[0].second)));
}

}  // namespace quillsong::desktop
