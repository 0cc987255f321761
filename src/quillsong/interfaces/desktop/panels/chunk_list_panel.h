#pragma once

// The chunk list of one run, under the run output: a row per chunk with its number, first words,
// duration, quality score, what listening heard ("✓ heard 1.2 %": the words are the text, with the
// transcript's error rate; "✗ differs 9.3 %"; "↻ heard" when a take that differed was made again;
// its tooltip the transcript) and a state mark (done, repaired, length_mismatch, failed, pending),
// each with Play and Redo; above the rows the run's state and, while the run is incomplete, a
// "Resume" button. The panel only shows a run read back from its folder (review_run) and asks
// the window through its signals; it starts nothing itself.
//
// User-interface thread only. The widget members are public so that the widget tests can drive
// and inspect the panel.

#include "quillsong/application/usecases/run_status.h"
#include "quillsong/application/usecases/stored_run.h"

#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;
class QTableWidget;

namespace quillsong::desktop {

class ChunkListPanel : public QWidget {
    Q_OBJECT

  public:
    // The table's columns.
    enum Column { kIndex, kWords, kDuration, kScore, kHeard, kState, kPlay, kRedo, kColumnCount };

    explicit ChunkListPanel(QWidget* parent = nullptr);

    // Shows the run; its rows replace the ones shown before. With the run's status (run_status.h)
    // the title says the run's state as every other view does, and Resume is offered exactly when
    // the status is resumable; without one, the manifest's state is shown.
    void show_review(const RunReview& review, const std::optional<RunStatus>& status = {});
    const std::optional<RunStatus>& status() const { return status_; }
    // Shows no run.
    void clear();
    // The run shown; absent when none.
    const std::optional<RunReview>& review() const { return review_; }

    // While a run or a redo runs, Redo and Resume are off (Play stays on).
    void set_busy(bool busy);

    // The mark's text as the state column shows it: a sign and the tag ("✓ done").
    static QString mark_text(ChunkMark mark);
    // The heard column's text of a chunk ("" when it was not listened to).
    static QString heard_text(const ChunkReview& chunk);
    // "1:05.3" for 65.3 seconds.
    static QString duration_text(double seconds);

    QLabel* title = nullptr;
    QPushButton* btn_resume = nullptr;
    QTableWidget* table = nullptr;

  signals:
    void play_requested(int chunk);
    void redo_requested(int chunk);
    void resume_requested(const QString& run_id);

  private:
    void _update_buttons();

    std::optional<RunReview> review_;
    std::optional<RunStatus> status_;
    bool busy_ = false;
};

}  // namespace quillsong::desktop
