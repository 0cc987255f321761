// "Preview Text" (the dry run of the editor's text, as the command line's prepare) and the
// "Pronunciation" list applied to every run.
#include "quillsong/interfaces/desktop/windows/main_window.h"

#include "quillsong/application/usecases/run_preparation.h"
#include "quillsong/common/errors.h"
#include "quillsong/config/settings.h"
#include "quillsong/interfaces/desktop/dialogs/preview_text_dialog.h"
#include "quillsong/interfaces/desktop/dialogs/pronunciation_dialog.h"
#include "quillsong/interfaces/desktop/support/preset_choices.h"
#include "quillsong/interfaces/desktop/support/studio_settings.h"
#include "quillsong/interfaces/desktop/support/ui_hooks.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QTextEdit>
#include <QThreadPool>

#include <exception>
#include <optional>
#include <string>

namespace quillsong::desktop {

// Checks the text, shows the dialog in its busy state, then runs prepare_run on a pool thread. The
// result comes back to the dialog through the event loop.
void Quillsong::on_preview_text() {
    const QString text = text_area->toPlainText().trimmed();
    if (text.isEmpty()) {
        show_warning(this, QStringLiteral("Missing text"),
                     QStringLiteral("Please enter text to preview."));
        return;
    }
    // The request and the note are built on the user-interface thread and copied into the job, so
    // the job reads no widgets.
    const RunPreparationRequest request = _preparation_request(text);
    const QString note =
        workflow_combo->currentText() == QLatin1String(kRewriteWorkflow)
            ? QStringLiteral(
                  "The workflow rewrite_then_tts first has the text model rewrite this "
                  "text into narration Khmer; this preview shows the text as it stands. "
                  "Choose direct_tts to speak exactly this.")
            : QString();

    // A dialog that is still open is used again for the next preview. Closing it deletes it, so
    // the job below must not count on it being there.
    if (!preview_text_dialog) {
        preview_text_dialog = new PreviewTextDialog(this);
        preview_text_dialog->setAttribute(Qt::WA_DeleteOnClose);
    }
    preview_text_dialog->show_busy();
    preview_text_dialog->show();
    preview_text_dialog->raise();

    // The dry run reads no network and writes nothing, but a book takes a moment: off this thread.
    QPointer<PreviewTextDialog> dialog = preview_text_dialog;
    QThreadPool::globalInstance()->start([dialog, request, note] {
        std::optional<Json> doc;
        QString failure;
        // The exception is turned into text here because it must not leave the pool thread's
        // function. After a failure doc stays empty, and that is how the posted lambda picks the
        // branch.
        try {
            doc = prepare_run(request, config::settings());
        } catch (const std::exception& error) {
            failure = QString::fromStdString(error_text(error));
        }
        // The call is posted to the application object, which outlives the dialog. The lambda
        // therefore runs on the user-interface thread, where the dialog is also deleted, and the
        // check for a closed dialog cannot race with its deletion.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [dialog, doc, failure, note] {
                if (!dialog) {
                    return;  // closed meanwhile
                }
                if (doc) {
                    dialog->show_preparation(*doc, note);
                } else {
                    dialog->show_failure(failure);
                }
            },
            Qt::QueuedConnection);
    });
}

// One editor at a time: a second request brings the open dialog to the front and keeps what was
// typed in it.
void Quillsong::on_edit_pronunciation() {
    if (pronunciation_dialog) {
        pronunciation_dialog->raise();
        pronunciation_dialog->activateWindow();
        return;
    }
    pronunciation_dialog = new PronunciationDialog(pronunciation_list, this);
    pronunciation_dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(pronunciation_dialog, &PronunciationDialog::saved, this,
            &Quillsong::_save_pronunciation_list);
    // open() returns at once, so the edited list arrives later through the saved signal.
    pronunciation_dialog->open();
}

void Quillsong::_save_pronunciation_list(
    const std::vector<std::pair<std::string, std::string>>& list) {
    // The cleaned list replaces the one in memory before it is written. If the write fails, the
    // new list still holds for this window and the status line gives the reason.
    pronunciation_list = clean_pronunciation_list(list);
    try {
        save_pronunciation_list(pronunciation_list);
    } catch (const std::exception& error) {
        status_label->setText(QStringLiteral("Could not keep the pronunciation list: ") +
                              QString::fromStdString(error_text(error)));
        return;
    }
    status_label->setText(
        QStringLiteral("Pronunciation list saved (%1 term(s)).").arg(pronunciation_list.size()));
}

}  // namespace quillsong::desktop
