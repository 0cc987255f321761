#pragma once

// The small box that Redo opens for one chunk of a finished run: the chunk's spoken text and its
// own delivery direction, both editable. Accepting it asks for the chunk to be made again with
// these edits (see ChunkRedo): an edited text becomes the one --say replacement that turns the
// chunk's text into it, an empty direction means none.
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
    QDialogButtonBox* buttons = nullptr;

  private:
    void _update_note();

    const ChunkReview chunk_;
};

}  // namespace quillsong::desktop
