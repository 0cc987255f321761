#pragma once

// The cast table under the editor: who speaks the quoted lines of the text, in which voice.
//
//   Cast                              [Propose cast] [Design voices for the cast]
//   [x] Speak the quoted lines in the cast's voices
//   Character | Lines | Voice                          | Sample
//   Narrator  |   0   | Charon – male, calm, ...        | [▶ Play sample]
//   ■ Mara    |   3   | Mara – female, A tired ...      | [▶ Play sample]
//
// The narrator's row comes first, then one row per character, its name beside the colour its
// lines are marked with in the editor. The voice boxes list the user's designed voices under
// "Your voices", then the prebuilt voices; picking one sends voice_changed. The window owns the
// cast and the workers; the panel only shows and reports.
//
// User-interface thread only. The widgets are public for the widget tests.

#include "quillsong/application/services/cast_service.h"
#include "quillsong/interfaces/desktop/workers/voices_worker.h"

#include <QColor>
#include <QFrame>
#include <QString>

#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace quillsong::desktop {

// The colour of a character's marks: the `index`-th character of the cast (0-based). `mark` is
// the see-through fill behind its lines (readable under light and dark text alike), otherwise the
// solid colour of its underline and of its swatch in the table.
QColor speaker_colour(int index, bool mark = false);

class CastPanel : public QFrame {
    Q_OBJECT

  public:
    explicit CastPanel(QWidget* parent = nullptr);

    // Shows `cast` (null: none yet, the table hidden and a hint in its place) with `designed`
    // voices offered in every voice box.
    void show_cast(const application::Cast* cast, const std::vector<ListedDesignedVoice>& designed);
    // The speaker of a table row: "narrator" for row 0, else the character's name.
    QString row_speaker(int row) const;
    QComboBox* voice_box(int row) const;
    QPushButton* sample_button(int row) const;
    // Disables the buttons while a proposal or a design runs.
    void set_busy(bool busy);

    QLabel* title = nullptr;
    QPushButton* btn_propose = nullptr;  // "Propose cast"
    QPushButton* btn_design = nullptr;   // "Design voices for the cast"
    QCheckBox* chk_use = nullptr;        // the run speaks with the cast
    QLabel* note = nullptr;              // a hint, or what the last step did
    QTableWidget* table = nullptr;

  signals:
    void voice_changed(const QString& speaker, const QString& voice);
    void sample_requested(const QString& speaker);

  private:
    void _fit_table_height();
    bool has_cast_ = false;
};

}  // namespace quillsong::desktop
