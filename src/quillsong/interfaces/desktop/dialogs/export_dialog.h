#pragma once

// The one "Export…" dialog of a finished run, opened from the result card, the Runs page and
// Sources Done alike: format (MP3, M4B, Opus, FLAC, the ACX set - a folder of one checked MP3
// per chapter, with narrated opening and closing credits - or a read-along EPUB), target ("The
// run's own" or a standard), chapters ("From the text" or "None"), where to save (the run's folder
// at first), title (the document's: its first chapter's, else its first line), author and cover (an
// image file).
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
    QLineEdit* credits_open_edit = nullptr;  // the ACX set's only
    QLineEdit* credits_close_edit = nullptr;

    // The format choices that are no single audio file (item data of format_combo).
    static constexpr const char* kAcxSet = "acx_set";
    static constexpr const char* kEpub = "epub";

  private:
    void follow_format();

    std::string run_id_;
};

}  // namespace quillsong::desktop
