#pragma once

// The desktop's background workers. Every long operation of the window (a synthesis run, a file
// import, a URL conversion, a voice preview) runs in a QObject worker moved into a QThread of its
// own, created per operation by one of the start functions below.
//
// Contract with the caller (the main window):
//   auto [thread, worker] = start_worker(params);   // neither is started yet
//   connect(worker, &TTSWorker::finished, window, ...);  // the caller's handlers
//   thread->start();
// Every run() sends exactly one terminal signal (finished, failed, cancelled, no_transcript) and
// nothing after it; the terminal signal also ends the thread's event loop. The caller keeps the
// pair until its handler for the terminal signal runs and then releases it (release_pair). Thread
// and worker delete themselves once the thread has finished, never while it runs.
//
// Error policy: run() catches everything; a failure becomes the text "<kind name>: <message>".
// Threads: start functions, release_pair and the registry run on the user-interface thread;
// run() runs on the worker's thread; TTSWorker::cancel may be called from any thread.

#include "quillsong/application/usecases/run_workflow.h"
#include "quillsong/common/cancel.h"
#include "quillsong/interfaces/desktop/workers/worker_services.h"
#include "quillsong/interfaces/tts_result.h"

#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillsong::desktop {

// Target to prompt file path, in the order of the requested targets.
using PromptPaths = std::vector<std::pair<std::string, std::string>>;

// One synthesis run, built by the window from its controls.
struct RunParams {
    std::string text;
    std::string voice;
    std::string pacing;
    std::string profile;
    std::string language;
    std::optional<std::string> pronunciation;  // absent: the synthesis run chooses
    std::optional<std::string> style;          // the window always leaves it absent
    std::string workflow;                      // "direct_tts" or "rewrite_then_tts"
    std::vector<std::string> prompt_targets;   // "google_flow", "comfy_ui"; may be empty
    std::optional<std::string> model;          // speech model id; absent: DEFAULT_MODEL
    // The chapters of `text`; a rewrite (the other workflow) narrates without them.
    ChapterMarks chapters;
    std::string delivery_target = "studio";  // the loudness standard of the final
    // Term -> spoken form, replaced in the text before chunking (the pronunciation list).
    std::vector<std::pair<std::string, std::string>> say;
};

struct ImportParams {
    std::filesystem::path path;
    std::vector<std::string> languages;  // out of "km", "th", "en"
};

struct UrlParams {
    std::string url;
    std::vector<std::string> languages;
    bool allow_fallback = true;  // a missing transcript may be replaced by transcribed audio
};

struct PreviewParams {
    std::string text;                  // the sample sentence
    std::string voice;                 // voice preset name; may be empty
    std::optional<std::string> model;  // speech model id; absent: DEFAULT_MODEL
};

// What a successful synthesis run delivers.
struct RunOutcome {
    std::string workflow;    // whichever workflow ran
    std::string khmer_text;  // the text actually narrated
    TTSResult result;
    PromptPaths prompt_paths;  // one entry per requested target, in request order
};

using quillsong::kDirectWorkflow;
using quillsong::kRewriteWorkflow;
inline constexpr const char* kRewriteModel = "gemini-3.1-flash-lite-preview";

// File suffixes (lower case, with the dot) that an import treats as audio/video or as images.
inline const std::vector<std::string> kImportAudioVideo = {".m4a", ".mov", ".mp3",  ".mp4",
                                                           ".ogg", ".wav", ".flac", ".webm"};
inline const std::vector<std::string> kImportImages = {".bmp", ".jpg", ".png", ".jpeg", ".webp"};
inline const std::vector<std::pair<std::string, std::string>> kLangNames = {
    {"km", "Khmer"}, {"th", "Thai"}, {"en", "English"}};

// The method label an import reports for a file suffix and the target language of its selection.
std::string import_method_label(const std::filesystem::path& path,
                                const std::optional<std::string>& target_language);

// Registers RunOutcome and TTSResult for queued delivery. Called once before the first worker
// starts.
void register_worker_types();

// A synthesis run: speech for the text (after a rewrite into narration Khmer unless the workflow
// is "direct_tts") and the requested video prompts, side by side.
class TTSWorker : public QObject {
    Q_OBJECT

  public:
    explicit TTSWorker(RunParams params, WorkerServices services = worker_services());

    // Sets the cancellation flag and returns at once. Safe from any thread; never cleared.
    void cancel() { cancelled_.store(true); }
    bool is_cancelled() const { return cancelled_.load(); }
    const RunParams& params() const { return params_; }

  public slots:
    void run();

  signals:
    void status(const QString& message);
    // Chunk `chunk` (1-based) of `total` is about to start; sent with each chunk's status.
    void progress(int chunk, int total);
    void finished(const quillsong::desktop::RunOutcome& outcome);
    void failed(const QString& error_msg);
    void cancelled();

  private:
    // The run workflow's steps, taken from the worker's service table with its run's settings.
    WorkflowSteps workflow_steps() const;
    CancelProbe probe() const;

    const RunParams params_;
    const WorkerServices services_;
    std::atomic<bool> cancelled_{false};
};

// Going on with a run kept in the data folder (stored_run.h): finish it (resume) or make one of
// its chunks again (redo), with the run's own text and settings.
struct StoredRunParams {
    std::string run_id;
    std::optional<ChunkRedo> redo;  // absent: resume
};

// A resume or a redo. Signals and error policy as TTSWorker's; `finished` carries the result.
class StoredRunWorker : public QObject {
    Q_OBJECT

  public:
    explicit StoredRunWorker(StoredRunParams params, WorkerServices services = worker_services());

    // Sets the cancellation flag and returns at once. Safe from any thread; never cleared.
    void cancel() { cancelled_.store(true); }
    const StoredRunParams& params() const { return params_; }

  public slots:
    void run();

  signals:
    void status(const QString& message);
    void progress(int chunk, int total);
    void finished(const quillsong::TTSResult& result);
    void failed(const QString& error_msg);
    void cancelled();

  private:
    const StoredRunParams params_;
    const WorkerServices services_;
    std::atomic<bool> cancelled_{false};
};

class ImportWorker : public QObject {
    Q_OBJECT

  public:
    explicit ImportWorker(ImportParams params, WorkerServices services = worker_services());

  public slots:
    void run();

  signals:
    void status(const QString& message);
    // `chapters_json`: the text's chapter marks, [{"title", "offset"}] (offsets into `text`).
    void finished(const QString& text, const QString& method_label, const QString& chapters_json);
    void failed(const QString& error_msg);

  private:
    const ImportParams params_;
    const WorkerServices services_;
};

class UrlWorker : public QObject {
    Q_OBJECT

  public:
    explicit UrlWorker(UrlParams params, WorkerServices services = worker_services());

  public slots:
    void run();

  signals:
    void finished(const QString& text, const QString& method_label);
    void failed(const QString& error_msg);
    void no_transcript(const QString& error_msg);

  private:
    const UrlParams params_;
    const WorkerServices services_;
};

class PreviewWorker : public QObject {
    Q_OBJECT

  public:
    explicit PreviewWorker(PreviewParams params, WorkerServices services = worker_services());

  public slots:
    void run();

  signals:
    void status(const QString& message);
    void finished(const QString& wav_path);
    void failed(const QString& error_msg);

  private:
    const PreviewParams params_;
    const WorkerServices services_;
};

// A thread and its worker; both empty when no operation of that kind runs.
// Guarded pointers: both objects are deleted on the user-interface thread once the thread has
// finished, so a pair that outlives them reads as empty instead of dangling.
template <typename W>
struct WorkerPair {
    QPointer<QThread> thread;
    QPointer<W> worker;
    explicit operator bool() const { return !thread.isNull(); }
};

// Start functions: a new parentless thread and a new worker, the worker moved into the thread,
// started → run, terminal signals → quit (called directly on the worker's thread, so the thread
// also ends while the user-interface thread is blocked waiting for it). The thread is not
// started. Thread and worker are deleted on the user-interface thread after the thread has
// finished.
WorkerPair<TTSWorker> start_worker(const RunParams& params);
WorkerPair<StoredRunWorker> start_stored_run_worker(const StoredRunParams& params);
WorkerPair<ImportWorker> start_import_worker(const ImportParams& params);
WorkerPair<UrlWorker> start_url_worker(const UrlParams& params);
WorkerPair<PreviewWorker> start_preview_worker(const PreviewParams& params);

// Drops the caller's references; if the thread still runs, asks it to quit and waits at most
// `wait_ms`. The objects are deleted later, when the thread has finished.
void release_thread(QThread* thread, int wait_ms);
template <typename W>
void release_pair(WorkerPair<W>& pair, int wait_ms = 3000) {
    QThread* thread = pair.thread;
    pair = {};
    release_thread(thread, wait_ms);
}

// Worker threads that have not finished yet (all kinds, released or not).
int running_worker_threads();
// Waits until every worker thread has finished or `timeout_ms` has passed; true when all ended.
bool wait_for_worker_threads(int timeout_ms);

}  // namespace quillsong::desktop

Q_DECLARE_METATYPE(quillsong::desktop::RunOutcome)
Q_DECLARE_METATYPE(quillsong::TTSResult)
