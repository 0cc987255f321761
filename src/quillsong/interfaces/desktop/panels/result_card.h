#pragma once

// The card shown after each finished run, above the run output box: how long the final is
// (h:mm:ss), its chunks (how many were reused from earlier runs, repaired by a further attempt,
// or failed), the speech model and voice, what its requests cost (requests, tokens, price), the
// final check's verdict in words, the final's loudness (measured from the file on a worker thread),
// and buttons to play the final, open its folder and export it (through the window's export
// dialog).
//
//   RunFacts facts = read_run_facts(result);   // from the result and the run's trace
//   card->show_run(facts);
//
// Threads: user-interface thread only; loudness and export run on Qt's global thread pool and
// report back queued.

#include "quillsong/application/usecases/run_status.h"
#include "quillsong/interfaces/tts_result.h"

#include <QFrame>
#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QLabel;
class QMenu;
class QPushButton;

namespace quillsong::desktop {

// What the card says about one run. Read from the result and, for reuse and repairs, from the run
// trace ("processing": "run_manifest" "reused_chunks", "quality_repair" "chunks"); a trace that
// cannot be read leaves those counts at zero. The verdict, the attention and the duration are
// the run's status (run_status.h), as every other view of the run says them, when the run's
// folder has a manifest; a missed delivery target is never "Passed".
struct RunFacts {
    std::filesystem::path final_path;
    double duration_sec = 0.0;
    int chunks = 0;
    int reused = 0;
    int repaired = 0;  // made with more than one attempt and accepted
    int failed = 0;    // rejected
    std::string model;
    std::string voice;  // the speech model's voice name ("Charon")
    bool needs_attention = false;
    std::string verdict;  // the final check in words
    // What the run's requests used and cost ("12 requests (10 first takes, 2 repairs), 48,210
    // tokens (45,100 audio), about $0.82"); empty for a run that was not counted.
    std::string cost;
    // What listening made of the run: "11 of 12 chunks verified, 1 still differs"; empty for a
    // run that did not listen.
    std::string heard;
    std::optional<RunStatus> status;  // absent for a result without a run folder manifest
};

RunFacts read_run_facts(const TTSResult& result);

// "1:02:03"; always with hours.
QString duration_text(double seconds);

class ResultCard : public QFrame {
    Q_OBJECT

  public:
    explicit ResultCard(QWidget* parent = nullptr);

    // Shows the run and starts measuring the final's loudness.
    void show_run(const RunFacts& facts);
    const std::optional<RunFacts>& facts() const { return facts_; }

    QLabel* title = nullptr;
    QLabel* duration = nullptr;
    QLabel* chunks = nullptr;
    QLabel* model = nullptr;
    QLabel* voice = nullptr;
    QLabel* verdict = nullptr;
    QLabel* loudness = nullptr;  // "Measuring...", then the figures
    QLabel* cost = nullptr;      // requests, tokens and estimated price
    QLabel* heard = nullptr;     // chunks verified by listening and those that still differ
    QPushButton* btn_play = nullptr;
    QPushButton* btn_open_folder = nullptr;
    QPushButton* btn_export = nullptr;  // asks the window to export the run (export_requested)

  signals:
    void play_requested();
    void open_folder_requested();
    // A sentence for the window's status line.
    void message(const QString& text);
    // Export was clicked for the run shown (its id).
    void export_requested(const QString& run_id);

  private:
    std::optional<RunFacts> facts_;
};

}  // namespace quillsong::desktop
