#pragma once

// Drop-down boxes narrower than their texts: the closed box shows its text cut with "…" where it
// does not fit (instead of clipped mid-letter), its tooltip then begins with the whole text, and
// its list opens wide enough for every item's whole text.
//
//   elide_combo_boxes(window);   // every QComboBox below `window`, now and as built
//
// The box keeps asking for only `minimum_chars` characters of width, so a panel of boxes never
// needs more width than the window gives it. Editable boxes are left alone.
// User-interface thread only.

#include <QObject>

class QComboBox;
class QEvent;
class QWidget;

namespace quillsong::desktop {

// Applies the eliding to every non-editable QComboBox under `root` (itself included).
void elide_combo_boxes(QWidget* root, int minimum_chars = 8);
// Applies it to one box; again on a box already done, only its least width changes.
void elide_combo_box(QComboBox* box, int minimum_chars = 8);
// Whether `box` currently shows its text cut.
bool combo_text_elided(const QComboBox* box);

// The event filter that paints the cut text and adds the whole text to the tooltip; one per
// application, made on first use.
class ComboElider : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;
    static ComboElider* instance();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace quillsong::desktop
