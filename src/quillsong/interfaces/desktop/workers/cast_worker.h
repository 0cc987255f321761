#pragma once

// The cast table's background work, each on a thread of its own (worker_threads.h):
// - CastProposeWorker: finds the quoted lines of the editor's text and has the text model
//   (TEXT_MODEL) name who speaks each (propose_cast); without a key every line is the
//   narrator's and the note says why.
// - CastDesignWorker: "Design voices for the cast" (CastVoiceDesigner): one stored voice per
//   character without a designed one; each voice is reported as it is made.
// - CastSampleWorker: speaks a short sample in one voice (a prebuilt voice has no kept sample),
//   as a preview in the data folder's "previews" folder.
// The cast travels as its cast.json text, so the signals need no registered types.
//
// Threads: run() on the worker's thread; signals arrive on the receiver's thread. Every run()
// sends exactly one terminal signal (finished or failed).

#include "quillsong/interfaces/desktop/workers/worker_services.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <optional>
#include <string>

namespace quillsong::desktop {

struct CastProposeParams {
    std::string text;            // the editor's text, as it stands (the lines' offsets are in it)
    std::string narrator_voice;  // a prebuilt voice name or a designed voice id
};

class CastProposeWorker : public QObject {
    Q_OBJECT

  public:
    explicit CastProposeWorker(CastProposeParams params);

  public slots:
    void run();

  signals:
    // `note` is empty when the text model named the speakers.
    void finished(const QString& cast_json, const QString& note);
    void failed(const QString& error_msg);

  private:
    const CastProposeParams params_;
};

struct CastDesignParams {
    std::string cast_json;
    std::string language_code;  // "km-KH", "en-US" or empty
    std::string model;          // the speech model to design with
};

class CastDesignWorker : public QObject {
    Q_OBJECT

  public:
    explicit CastDesignWorker(CastDesignParams params);
    // Stops before the next character (any thread); the voices made so far are kept.
    void cancel() { stopped_ = true; }

  public slots:
    void run();

  signals:
    // After each character: the cast as it stands (designed: whether the voice was made now).
    void voice_ready(const QString& character, const QString& voice, bool designed,
                     const QString& cast_json);
    void finished(const QString& cast_json, int designed);
    // `cast_json`: the cast with the voices made before the failure.
    void failed(const QString& error_msg, const QString& cast_json);

  private:
    const CastDesignParams params_;
    std::atomic<bool> stopped_{false};
};

struct CastSampleParams {
    std::string text;   // a short sample: the speaker's first line, or the start of the text
    std::string voice;  // a prebuilt voice name or a designed voice id
    std::optional<std::string> model;
};

class CastSampleWorker : public QObject {
    Q_OBJECT

  public:
    explicit CastSampleWorker(CastSampleParams params, WorkerServices services = worker_services());

  public slots:
    void run();

  signals:
    void finished(const QString& wav_path);
    void failed(const QString& error_msg);

  private:
    const CastSampleParams params_;
    const WorkerServices services_;
};

}  // namespace quillsong::desktop
