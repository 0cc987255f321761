#pragma once

// The chapter list beside the editor, for a text with chapters (an imported book's, or the text's
// own headings): one check box per chapter, with "All" and "None". A run narrates the chapters
// that are ticked (all, one or a selection), and the run, its trace and its exports keep them.
//
//   panel->show_chapters(marks);          // hides itself for fewer than two chapters
//   auto [text, chapters] = select_chapters(whole_text, marks, panel->chosen());
//
// User-interface thread only. The widgets are public for the widget tests.

#include "quillsong/domain/value_objects/chapter_mark.h"

#include <QFrame>
#include <QString>

#include <utility>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;

namespace quillsong::desktop {

// The text a run of the chosen chapters narrates and their marks in it: each chosen chapter's
// stretch of `text` (from its mark to the next one; the last to the end), in order, joined by a
// blank line, with the marks moved to where the stretches start. All chosen: the whole text and
// its marks, unchanged. `chosen[i]` is chapter i's box; missing entries count as chosen.
std::pair<QString, ChapterMarks> select_chapters(const QString& text, const ChapterMarks& marks,
                                                 const std::vector<bool>& chosen);

class ChapterListPanel : public QFrame {
    Q_OBJECT

  public:
    explicit ChapterListPanel(QWidget* parent = nullptr);

    // Lists the chapters, all ticked; ticks that were cleared stay cleared for chapters of the
    // same titles. Hidden for fewer than two chapters.
    void show_chapters(const ChapterMarks& marks);
    const ChapterMarks& chapters() const { return marks_; }
    // One entry per chapter: whether its box is ticked.
    std::vector<bool> chosen() const;
    bool all_chosen() const;
    int chosen_count() const;

    QLabel* title = nullptr;  // "Chapters: 3 of 12 to narrate"
    QListWidget* list = nullptr;
    QPushButton* btn_all = nullptr;
    QPushButton* btn_none = nullptr;

  signals:
    void selection_changed();

  private:
    void _set_all(bool checked);
    void _show_count();

    ChapterMarks marks_;
};

}  // namespace quillsong::desktop
