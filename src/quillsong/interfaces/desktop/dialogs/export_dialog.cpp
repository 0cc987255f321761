#include "quillsong/interfaces/desktop/dialogs/export_dialog.h"

#include "quillsong/interfaces/desktop/widgets/delivery_choice.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QPushButton>

#include <utility>

namespace quillsong::desktop {

ExportDialog::ExportDialog(std::string run_id, QWidget* parent)
    : QDialog(parent), run_id_(std::move(run_id)) {
    setWindowTitle(QStringLiteral("Export"));
    auto* form = new QFormLayout(this);
    format_combo = new QComboBox(this);
    format_combo->addItem(QStringLiteral("MP3"), QStringLiteral("mp3"));
    format_combo->addItem(QStringLiteral("M4B audiobook (chapters)"), QStringLiteral("m4b"));
    format_combo->addItem(QStringLiteral("Opus"), QStringLiteral("opus"));
    format_combo->addItem(QStringLiteral("FLAC (lossless)"), QStringLiteral("flac"));
    target_combo = new QComboBox(this);
    target_combo->addItem(QStringLiteral("The run's own"), QString());
    fill_delivery_targets(target_combo);
    chapters_combo = new QComboBox(this);
    chapters_combo->addItem(QStringLiteral("From the text"), QStringLiteral("auto"));
    chapters_combo->addItem(QStringLiteral("None"), QStringLiteral("none"));
    form->addRow(QStringLiteral("Format"), format_combo);
    form->addRow(QStringLiteral("Delivery"), target_combo);
    form->addRow(QStringLiteral("Chapters"), chapters_combo);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Export"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);
}

ExportRequest ExportDialog::request() const {
    ExportRequest request;
    request.run_id = run_id_;
    request.format = from_text<AudioFormat>(format_combo->currentData().toString().toStdString());
    if (const QString target = target_combo->currentData().toString(); !target.isEmpty()) {
        request.target = target.toStdString();
    }
    request.chapters = chapters_combo->currentData().toString().toStdString();
    return request;
}

}  // namespace quillsong::desktop
