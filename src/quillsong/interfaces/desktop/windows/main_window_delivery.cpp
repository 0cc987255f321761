// The main window's export of a finished run: "Export..." under Sources Done asks for format,
// target and chapters and writes the file beside the run's final on a thread of its own.
#include "quillsong/interfaces/desktop/dialogs/export_dialog.h"
#include "quillsong/interfaces/desktop/support/ui_hooks.h"
#include "quillsong/interfaces/desktop/widgets/delivery_choice.h"
#include "quillsong/interfaces/desktop/windows/main_window.h"
#include "quillsong/interfaces/desktop/workers/export_worker.h"

#include <QLabel>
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
    const std::string run_id = last_final_path->parent_path().filename().string();
    ExportDialog dialog(run_id, this);
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    btn_export_done->setEnabled(false);
    status_label->setText(QStringLiteral("Exporting..."));
    start_export(
        this, dialog.request(),
        [this](const QString& output, const QString& words) {
            btn_export_done->setEnabled(true);
            status_label->setText(QStringLiteral("Exported ") + output);
            output_info->append(QStringLiteral("Exported: ") + output +
                                (words.isEmpty() ? QString() : QStringLiteral("\n  ") + words));
        },
        [this](const QString& error) {
            btn_export_done->setEnabled(true);
            status_label->setText(QStringLiteral("Error: ") + error);
            show_critical(this, QStringLiteral("Export Failed"), error);
        });
}

}  // namespace quillsong::desktop
