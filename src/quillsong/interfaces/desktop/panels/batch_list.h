#pragma once

// The batch jobs of the data folder, for the Runs page: every "<data>/batches/<name>/batch.json"
// (where quillsong-cli batch narrates a plan by default), one row each, with the figures batch
// --status prints: documents done of the total (and how many run now), the hours narrated, the
// time left, and the failures; below the table, the selected batch's failures with their
// messages. A batch whose manifest cannot be read is listed with the reason. Read-only: batches
// are started, shared and resumed from the command line; this list only shows where they stand.
//
//   auto* batches = new BatchList(page);
//   batches->refresh();   // reads the batches folder again
//
// Threads: user-interface thread only (a batch manifest is small and read on this thread).

#include <QFrame>
#include <QString>

#include <filesystem>
#include <optional>
#include <vector>

#include "quillsong/domain/value_objects/batch_manifest.h"

class QLabel;
class QTableWidget;

namespace quillsong::desktop {

// The figures of a batch as the list shows them.
struct BatchFigures {
    QString documents;     // "3/5 done, 1 running"
    QString narrated;      // "0.02 h (0:01:12)"
    QString left;          // "~0:04:10", "--" before any document finished, "finished"
    QString failures;      // "none", "2 failed"
    QString failure_list;  // one "title: error" line per failure; empty when none
};

BatchFigures batch_figures(const BatchSummary& summary);

class BatchList : public QFrame {
    Q_OBJECT

  public:
    enum Column { kBatch, kDocuments, kNarrated, kLeft, kFailures, kColumns };

    // One batch folder as last read.
    struct Entry {
        std::filesystem::path folder;
        std::optional<BatchManifest> manifest;  // none when it could not be read
        QString problem;                        // why, then
    };

    explicit BatchList(QWidget* parent = nullptr);

    // Reads the batches of the current data folder again, keeping the selected one.
    void refresh();
    // The batches folder read: "<data>/batches".
    static std::filesystem::path batches_dir();

    const std::vector<Entry>& entries() const { return entries_; }

    QLabel* heading = nullptr;
    QTableWidget* table = nullptr;
    QLabel* failures = nullptr;  // the selected batch's failures

  private:
    void _show_failures();

    std::vector<Entry> entries_;  // by folder name, as the table shows them
};

}  // namespace quillsong::desktop
