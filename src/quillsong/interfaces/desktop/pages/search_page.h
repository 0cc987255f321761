#pragma once

// The sidebar's "Search" page: one field that finds text across the source library ("Sources"),
// the finished runs of "Sources Done" and the texts of the run folders (SQLite FTS5, see
// source_search.h). Hits are listed best first, each with its kind, title and a snippet with the
// match in bold; opening a hit (double click, Enter, "Open") sends `open_hit`, and the window
// loads it into the editor.
//
// The documents are gathered and searched on Qt's global thread pool (the stores open their own
// connections there), a quarter second after the last keystroke or at once on Enter; an answer
// for an older query is dropped.
//
// Threads: user-interface thread only.

#include "quillsong/infrastructure/repositories/source_search.h"

#include <QFrame>
#include <QString>

#include <functional>
#include <vector>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTimer;

namespace quillsong::desktop {

// The documents a search looks through: both source stores of the current data folder and the
// text of every run folder with a manifest. Any thread.
std::vector<SearchDocument> studio_documents();

class SearchPage : public QFrame {
    Q_OBJECT

  public:
    // `gather` gives the documents (studio_documents by default); it runs on a worker thread.
    explicit SearchPage(QWidget* parent = nullptr,
                        std::function<std::vector<SearchDocument>()> gather = studio_documents);

    // Searches now (what Enter does).
    void search_now();
    const std::vector<SearchHit>& hits() const { return hits_; }
    // Sends open_hit for the hit at `row`.
    void open_row(int row);

    QLineEdit* query_input = nullptr;
    QLabel* summary = nullptr;
    QListWidget* results = nullptr;
    QPushButton* btn_open = nullptr;

  signals:
    // kind "source" or "done" with a record number as key, or "run" with a run id.
    void open_hit(const QString& kind, const QString& key);

  private:
    void _show_hits(const QString& query, std::vector<SearchHit> hits, const QString& failure);

    std::function<std::vector<SearchDocument>()> gather_;
    std::vector<SearchHit> hits_;
    QTimer* debounce_ = nullptr;
    int generation_ = 0;  // the latest query's number; older answers are dropped
};

}  // namespace quillsong::desktop
