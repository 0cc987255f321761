#pragma once

// The small box that Redo opens for one chunk of a finished run: the chunk's spoken text and its
// own delivery direction, both editable; when a take of the chunk was heard to say other words,
// the written text and what was heard, the spans highlighted. Accepting it asks for the chunk to be
// made again with these edits (see ChunkRedo): an edited text becomes the one --say replacement
// that turns the chunk's text into it, an empty direction means none.
//
//   RedoDialog box(review.chunks[2], window);
//   connect(&box, &QDialog::accepted, ...);  // then box.redo()
//
// User-interface thread only. The widget members are public so that the widget tests can fill in
// the box.

#include "quillsong/application/dto/synthesize_text_command.h"
#include "quillsong/application/usecases/stored_run.h"

#include <QDialog>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace quillsong::desktop {

// The written text and what a take that differed was heard to say, as HTML, the spans
// highlighted, with a line naming each span.
QString written_vs_heard_html(const ChunkReview& chunk);

class RedoDialog : public QDialog {
    Q_OBJECT

  public:
    explicit RedoDialog(const ChunkReview& chunk, QWidget* parent = nullptr);

    int chunk() const { return chunk_.index; }
    // The redo the box's current content asks for.
    ChunkRedo redo() const;

    QPlainTextEdit* text_edit = nullptr;
    QLineEdit* style_edit = nullptr;
    QLabel* note = nullptr;
    // Written vs heard, when a take of the chunk was heard to differ; null otherwise.
    QLabel* heard_view = nullptr;
    QDialogButtonBox* buttons = nullptr;

  private:
    void _update_note();

    const ChunkReview chunk_;
};

}  // namespace quillsong::desktop
