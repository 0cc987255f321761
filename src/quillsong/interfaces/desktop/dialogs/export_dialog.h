#pragma once

// The one "Export…" dialog of a finished run, opened from the result card, the Runs page and
// Sources Done alike: format (MP3, M4B, Opus, FLAC), target ("The run's own" or a standard),
// chapters ("From the text" or "None"), where to save (the run's folder at first), title (the
// document's: its first chapter's, else its first line), author and cover (an image file).
//
//   ExportDialog dialog(run_id, parent);
//   if (run_dialog(dialog) == QDialog::Accepted) start_export(window, dialog.request(), ...);
//
// User-interface thread only. The widgets are public for the widget tests.

#include "quillsong/application/usecases/export_run.h"

#include <QComboBox>
#include <QDialog>

#include <string>

class QLineEdit;
class QPushButton;

namespace quillsong::desktop {

// The title a document's export gets unless the user writes another: the run's first chapter's,
// else the first line of its text (at most 80 characters); empty when the run cannot be read.
std::string document_title(const std::string& run_id);

class ExportDialog : public QDialog {
    Q_OBJECT
  public:
    ExportDialog(std::string run_id, QWidget* parent = nullptr);
    ExportRequest request() const;

    QComboBox* format_combo = nullptr;
    QComboBox* target_combo = nullptr;
    QComboBox* chapters_combo = nullptr;
    QLineEdit* folder_edit = nullptr;  // where the file goes
    QPushButton* btn_folder = nullptr;
    QLineEdit* title_edit = nullptr;
    QLineEdit* author_edit = nullptr;
    QLineEdit* cover_edit = nullptr;  // an image file; empty: none
    QPushButton* btn_cover = nullptr;

  private:
    std::string run_id_;
};

}  // namespace quillsong::desktop
