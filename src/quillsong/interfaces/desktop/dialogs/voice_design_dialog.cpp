/*
 * Takes the description of a voice, has a background worker design it and stores the result when
 * the user saves. on_design() starts the worker, whose finished or failed signal brings control
 * back to the dialog. Two members carry the state between these steps: design_pair is set while a
 * request runs, and designed holds a finished voice that can be saved. update_buttons() derives
 * both buttons from them and the text fields, so it has to run after each change.
 */
#include "quillsong/interfaces/desktop/dialogs/voice_design_dialog.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/clock_text.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>

namespace quillsong::desktop {

namespace {

constexpr int kReleaseWaitMs = 3000;

std::string text_of(const QString& text) {
    return text.trimmed().toStdString();
}

}  // namespace

VoiceDesignDialog::VoiceDesignDialog(std::string model, QWidget* parent)
    : QDialog(parent), model_(std::move(model)) {
    setWindowTitle(QStringLiteral("Design a voice"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    name_edit = new QLineEdit(this);
    name_edit->setPlaceholderText(QStringLiteral("Sokha"));
    form->addRow(QStringLiteral("Name"), name_edit);
    description_edit = new QPlainTextEdit(this);
    description_edit->setPlaceholderText(
        QStringLiteral("A warm, calm Cambodian teacher in her forties, clear standard Khmer"));
    description_edit->setMinimumHeight(90);
    form->addRow(QStringLiteral("Description"), description_edit);
    language_combo = new QComboBox(this);
    // The first argument is only shown; the second is the item data that goes into the request.
    language_combo->addItem(QStringLiteral("Any"), QString());
    language_combo->addItem(QStringLiteral("Khmer"), QStringLiteral("km-KH"));
    language_combo->addItem(QStringLiteral("English"), QStringLiteral("en-US"));
    form->addRow(QStringLiteral("Language"), language_combo);
    gender_combo = new QComboBox(this);
    gender_combo->addItem(QStringLiteral("Any"), QString());
    gender_combo->addItem(QStringLiteral("Female"), QStringLiteral("female"));
    gender_combo->addItem(QStringLiteral("Male"), QStringLiteral("male"));
    gender_combo->addItem(QStringLiteral("Neutral"), QStringLiteral("neutral"));
    form->addRow(QStringLiteral("Gender"), gender_combo);
    layout->addLayout(form);

    message_label = new QLabel(this);
    message_label->setWordWrap(true);
    layout->addWidget(message_label);

    auto* buttons = new QHBoxLayout;
    btn_design = new QPushButton(QStringLiteral("Design"), this);
    btn_design->setToolTip(
        QStringLiteral("Ask the Voices API for a stored voice and play its sample"));
    btn_save = new QPushButton(QStringLiteral("Save"), this);
    btn_save->setToolTip(QStringLiteral("Keep the designed voice and pick it for the next run"));
    auto* btn_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    buttons->addStretch();
    buttons->addWidget(btn_design);
    buttons->addWidget(btn_save);
    buttons->addWidget(btn_cancel);
    layout->addLayout(buttons);

    connect(btn_design, &QPushButton::clicked, this, &VoiceDesignDialog::on_design);
    connect(btn_save, &QPushButton::clicked, this, &VoiceDesignDialog::on_save);
    connect(btn_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(name_edit, &QLineEdit::textChanged, this, &VoiceDesignDialog::update_buttons);
    connect(description_edit, &QPlainTextEdit::textChanged, this,
            &VoiceDesignDialog::update_buttons);
    // Both fields are empty and nothing is designed yet, so this first call disables Design and
    // Save.
    update_buttons();
    resize(520, sizeHint().height());
}

VoiceDesignDialog::~VoiceDesignDialog() {
    // The dialog can be destroyed while a request is running. The worker is told to cancel, and
    // the disconnect keeps finished and failed from reaching the dialog's slots during its
    // destruction.
    if (design_pair.worker) {
        design_pair.worker->cancel();
        disconnect(design_pair.worker, nullptr, this, nullptr);
    }
    // Stands outside the condition, so it is also called when no request is running.
    release_pair(design_pair, kReleaseWaitMs);
}

void VoiceDesignDialog::update_buttons() {
    // Trims the fields just as text_of() does, so the button agrees with the check in on_design():
    // a name of three blanks counts as empty in both.
    const bool filled = !name_edit->text().trimmed().isEmpty() &&
                        !description_edit->toPlainText().trimmed().isEmpty();
    btn_design->setEnabled(filled && !design_pair);
    btn_save->setEnabled(designed.has_value() && !design_pair);
}

void VoiceDesignDialog::on_design() {
    // Assigning a new pair below would overwrite the one still running.
    if (design_pair) {
        return;
    }
    // The values are given by position, so their order has to follow the fields of
    // VoiceDesignParams.
    VoiceDesignParams params{text_of(name_edit->text()), text_of(description_edit->toPlainText()),
                             language_combo->currentData().toString().toStdString(),
                             gender_combo->currentData().toString().toStdString(), model_};
    if (params.name.empty() || params.description.empty()) {
        message_label->setText(QStringLiteral("A voice needs a name and a description."));
        return;
    }
    // Drops the previous voice before the new request starts. If the request fails, there is
    // nothing to save, rather than an older voice under a failure message.
    designed.reset();
    message_label->setText(QStringLiteral("Designing %1...").arg(name_edit->text().trimmed()));
    design_pair = start_voice_design_worker(params);
    // The signals are connected before the thread starts, so a worker that finishes at once is not
    // missed. With the dialog as receiver, slots for signals emitted on the worker's thread are
    // queued to the dialog's own thread and may touch widgets.
    connect(design_pair.worker, &VoiceDesignWorker::finished, this,
            &VoiceDesignDialog::on_design_finished);
    connect(design_pair.worker, &VoiceDesignWorker::failed, this,
            &VoiceDesignDialog::on_design_failed);
    // design_pair is set by now, so this disables both buttons for as long as the request runs.
    update_buttons();
    design_pair.thread->start();
}

void VoiceDesignDialog::on_design_finished(const QString& id, const QString& name,
                                           const QString& model, const QString& expire_time,
                                           const QString& sample_path) {
    // The pair has to be released before update_buttons(), which keeps both buttons off while
    // design_pair is set.
    release_pair(design_pair, kReleaseWaitMs);
    // The id, name, model, expiry and sample path come from the worker's signal, while created_at
    // is the time at which this slot runs.
    designed =
        DesignedVoice{.id = id.toStdString(),
                      .name = name.toStdString(),
                      .description = text_of(description_edit->toPlainText()),
                      .model = model.toStdString(),
                      .language_code = language_combo->currentData().toString().toStdString(),
                      .gender = gender_combo->currentData().toString().toStdString(),
                      .created_at = utc_iso_now(),
                      .expire_time = expire_time.toStdString(),
                      .sample_path = sample_path.toStdString()};
    message_label->setText(
        sample_path.isEmpty()
            ? QStringLiteral("Designed %1 (%2); the API sent no sample. Save keeps it.")
                  .arg(name, id)
            : QStringLiteral("Designed %1 (%2): playing its sample. Save keeps it.").arg(name, id));
    update_buttons();
    // A voice without a sample can still be saved. The signal comes last, when designed and the
    // buttons are already up to date; playing the file is left to the receiver.
    if (!sample_path.isEmpty()) {
        emit sample_ready(sample_path);
    }
}

void VoiceDesignDialog::on_design_failed(const QString& error_msg) {
    // designed was cleared in on_design(), so Save stays off after a failure. Design comes back
    // for another try, with the fields as the user left them.
    release_pair(design_pair, kReleaseWaitMs);
    message_label->setText(QStringLiteral("The voice could not be designed: ") + error_msg);
    update_buttons();
}

void VoiceDesignDialog::on_save() {
    // Dereferencing an empty optional is undefined, so a call without a designed voice ends here.
    if (!designed) {
        return;
    }
    // Storing comes before the signal and accept(). If save() throws, the dialog stays open and
    // designed is kept, so Save can be pressed again; saved is emitted only after save() has
    // returned.
    try {
        DesignedVoiceStore().save(*designed);
    } catch (const std::exception& error) {
        message_label->setText(QStringLiteral("The voice could not be kept: ") +
                               QString::fromStdString(error_text(error)));
        return;
    }
    emit saved(*designed);
    accept();
}

}  // namespace quillsong::desktop
