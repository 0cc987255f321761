#pragma once

#include "quillsong/application/usecases/export_run.h"

#include <QComboBox>
#include <QDialog>

#include <string>

namespace quillsong::desktop {

// The "Export…" dialog: format (MP3, M4B, Opus, FLAC), target ("The run's own" or a standard) and
// chapters ("From the text" or "None").
class ExportDialog : public QDialog {
    Q_OBJECT
  public:
    ExportDialog(std::string run_id, QWidget* parent = nullptr);
    ExportRequest request() const;

    QComboBox* format_combo = nullptr;
    QComboBox* target_combo = nullptr;
    QComboBox* chapters_combo = nullptr;

  private:
    std::string run_id_;
};

}  // namespace quillsong::desktop
