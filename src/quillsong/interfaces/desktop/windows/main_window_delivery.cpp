// The main window's one export path of a finished run, for "Export..." under Sources Done, the
// result card's Export and the Runs page's Export: the export dialog (format, target, chapters,
// place, title, author, cover), then the export on a thread of its own, and what was written.
#include "quillsong/interfaces/desktop/dialogs/export_dialog.h"
#include "quillsong/interfaces/desktop/panels/result_card.h"
#include "quillsong/interfaces/desktop/support/ui_hooks.h"
#include "quillsong/interfaces/desktop/widgets/delivery_choice.h"
#include "quillsong/interfaces/desktop/windows/main_window.h"
#include "quillsong/interfaces/desktop/workers/export_worker.h"

#include <QLabel>
#include <QPointer>
#include <QListWidget>
#include <QPushButton>
#include <QTextEdit>

namespace quillsong::desktop {

void Quillsong::on_export_done() {
    // The run shown last: the selected done record's, or the run that just finished.
    if (!last_final_path) {
        show_warning(this, QStringLiteral("Export"),
                     QStringLiteral("Select a finished run in Sources Done first."));
        return;
    }
    export_run(QString::fromStdString(last_final_path->parent_path().filename().string()));
}

void Quillsong::export_run(const QString& run_id) {
    ExportDialog dialog(run_id.toStdString(), this);
    if (run_dialog(dialog) != QDialog::Accepted) {
        return;
    }
    btn_export_done->setEnabled(false);
    result_card->btn_export->setEnabled(false);
    status_label->setText(QStringLiteral("Exporting %1...").arg(run_id));
    QPointer<Quillsong> self(this);
    const auto idle = [self] {
        if (self) {
            self->btn_export_done->setEnabled(true);
            self->result_card->btn_export->setEnabled(true);
        }
    };
    start_export(
        this, dialog.request(),
        [this, idle](const ExportOutcome& outcome) {
            idle();
            // What was written: the file (or the ACX set's folder and its files with their
            // checks), its format and chapters, its loudness against the target. A file that
            // misses its target is written but never reported as a success.
            QString shown = QStringLiteral("Exported: ") + outcome.output + QStringLiteral("\n  ") +
                            outcome.words;
            for (const QString& file : outcome.files) {
                shown += QStringLiteral("\n    ") + file;
            }
            output_info->append(shown);
            if (!outcome.attention) {
                status_label->setText(QStringLiteral("Exported ") + outcome.output +
                                      QStringLiteral(": ") + outcome.words);
                return;
            }
            status_label->setText(QStringLiteral("Needs attention: exported ") + outcome.output +
                                  QStringLiteral(": ") + outcome.words);
            show_warning(
                this, QStringLiteral("Export Needs Attention"),
                QStringLiteral("Written, but not ready to publish: ") + outcome.words +
                    (outcome.files.isEmpty() ? QString()
                                             : QStringLiteral("\n\n") + outcome.files.join(u'\n')));
        },
        [this, idle](const QString& error) {
            idle();
            status_label->setText(QStringLiteral("Error: ") + error);
            show_critical(this, QStringLiteral("Export Failed"), error);
        });
}

}  // namespace quillsong::desktop
