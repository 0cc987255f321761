#pragma once

// "Preview Text": what a run of the editor's text would send to the speech model, before anything
// is paid for. A read-only view of the TTS-ready text with its chunk boundaries marked, then each
// chunk's exact first request, from the same dry run as the command line's `prepare`
// (prepare_run, run_preparation.h) with the panel's choices and the pronunciation list.
//
//   auto* dialog = new PreviewTextDialog(window);
//   dialog->show_busy();
//   dialog->show_preparation(doc, note);   // or show_failure("NotFoundError: ...")
//
// Threads: user-interface thread only (the dry run itself runs on a worker; see the window).

#include "quillsong/common/json.h"

#include <QDialog>

class QLabel;
class QTextEdit;

namespace quillsong::desktop {

class PreviewTextDialog : public QDialog {
    Q_OBJECT

  public:
    explicit PreviewTextDialog(QWidget* parent = nullptr);

    void show_busy();
    // `note` is shown above the text (for example that a rewrite comes first); may be empty.
    void show_preparation(const Json& doc, const QString& note);
    void show_failure(const QString& error_text);

    // "Preparing...", "<n> characters in <m> chunks for <model>", or "Cannot prepare the text".
    QLabel* summary = nullptr;
    QLabel* note_label = nullptr;
    QTextEdit* view = nullptr;
    // The document shown; null before one arrived.
    const Json& document() const { return doc_; }

  private:
    Json doc_ = nullptr;
};

}  // namespace quillsong::desktop
