#pragma once

// The "Pronunciation" list: a small table of terms and how the speech model should say them
// ("GPU" -> "G-P-U"), kept in the data folder (studio_settings.h) and applied to every run before
// chunking, as the command line's --say. The dialog edits a copy; "Save" hands the cleaned list
// back through `saved` and closes, "Cancel" drops the edits.
//
//   auto* dialog = new PronunciationDialog(window->pronunciation_list, window);
//   connect(dialog, &PronunciationDialog::saved, window, &Quillsong::_save_pronunciation_list);
//   dialog->open();
//
// Threads: user-interface thread only.

#include "quillsong/interfaces/desktop/support/studio_settings.h"

#include <QDialog>

class QLabel;
class QPushButton;
class QTableWidget;

namespace quillsong::desktop {

class PronunciationDialog : public QDialog {
    Q_OBJECT

  public:
    explicit PronunciationDialog(const PronunciationList& list, QWidget* parent = nullptr);

    // The rows as they stand, cleaned (clean_pronunciation_list).
    PronunciationList list() const;
    // Appends a row and starts editing its term.
    void add_row(const QString& term = QString(), const QString& spoken = QString());

    QTableWidget* table = nullptr;
    QPushButton* btn_add = nullptr;
    QPushButton* btn_remove = nullptr;
    QPushButton* btn_save = nullptr;
    QPushButton* btn_cancel = nullptr;
    QLabel* note = nullptr;

  signals:
    void saved(const quillsong::desktop::PronunciationList& list);
};

}  // namespace quillsong::desktop
