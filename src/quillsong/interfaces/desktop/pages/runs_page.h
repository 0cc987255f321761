#pragma once

// The sidebar's "Runs" page: every narration run of the data folder that has a manifest, newest
// first, with its state (done, incomplete, failed), progress (chunks done of the total), speech
// model, creation time and the audio made; the same list as `quillsong-cli runs`
// (list_run_manifests). For the selected run:
//   Resume  - an incomplete or failed run goes on where it stopped (`resume_requested`);
//   Open    - its folder in the system's file manager (`open_requested`);
//   Export  - its final as MP3, Opus, M4B or FLAC beside it (done runs with a final);
//   Delete  - after a question, the run folder and everything in it.
// Resume and Delete are disabled while the window runs something (set_busy).
// Below the runs, the batch jobs of the data folder with their figures (batch_list.h), read again
// with every refresh.
//
// Threads: user-interface thread only (the list is read on this thread: manifests are small).

#include <QFrame>
#include <QString>

#include <filesystem>
#include <vector>

#include "quillsong/application/usecases/run_status.h"
#include "quillsong/domain/value_objects/run_manifest.h"

class QLabel;
class QPushButton;
class QTableWidget;

namespace quillsong::desktop {

class BatchList;

class RunsPage : public QFrame {
    Q_OBJECT

  public:
    enum Column { kRun, kState, kProgress, kModel, kCreated, kAudio, kColumns };

    explicit RunsPage(QWidget* parent = nullptr);

    // Reads the runs of the current data folder again.
    void refresh();
    // While the window runs or resumes something, no run may be resumed or deleted.
    void set_busy(bool busy);
    // The run of the selected row; null when none.
    const RunManifest* selected() const;
    // The selected run's status (run_status.h), as the state column shows it; null when none.
    const RunStatus* selected_status() const;
    void select_run(const QString& run_id);
    // Deletes the selected run's folder after asking; true when it was deleted.
    bool delete_selected();

    QLabel* summary = nullptr;
    QTableWidget* table = nullptr;
    QPushButton* btn_refresh = nullptr;
    QPushButton* btn_resume = nullptr;
    QPushButton* btn_open = nullptr;
    QPushButton* btn_export = nullptr;
    QPushButton* btn_delete = nullptr;
    BatchList* batches = nullptr;

  signals:
    // Export was clicked for the selected run; the window opens its export dialog.
    void export_requested(const QString& run_id);
    void resume_requested(const QString& run_id);
    void open_requested(const QString& folder);
    void message(const QString& text);

  private:
    void _update_buttons();
    std::filesystem::path _folder_of(const RunManifest& run) const;

    std::vector<RunManifest> runs_;    // newest first, as the table shows them
    std::vector<RunStatus> statuses_;  // one per run, in the same order
    std::filesystem::path audio_dir_;
    bool busy_ = false;
};

}  // namespace quillsong::desktop
