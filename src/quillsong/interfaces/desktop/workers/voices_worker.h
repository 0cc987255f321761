#pragma once

// The voice picker's list: VoicesWorker reads the user's designed voices (the data folder's store
// and the Voices API's custom voices of the key's project) on its own thread, so the window never
// waits on the network. Without a key or without an answer the list holds the stored voices
// alone and says why the API was not read; the picker's prebuilt voices are compiled in.
//
//   auto pair = start_voices_worker({});
//   connect(pair.worker, &VoicesWorker::finished, window, ...);
//   pair.thread->start();
//
// Threads: run() on the worker's thread; the list arrives on the receiver's thread.

#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <string>
#include <vector>

namespace quillsong::desktop {

// One designed voice as the picker shows it.
struct ListedDesignedVoice {
    QString id;  // "voice_..."
    QString name;
    QString gender;
    QString description;
};

struct VoiceListParams {};

// The stored voices first (newest first), then the API's custom voices the store does not hold.
std::vector<ListedDesignedVoice> merge_designed_voices(
    const std::vector<ListedDesignedVoice>& stored, const std::vector<ListedDesignedVoice>& api);

class VoicesWorker : public QObject {
    Q_OBJECT

  public:
    explicit VoicesWorker(VoiceListParams params = {});

    // Stops the API read at its next chance (any thread); the stored voices are still sent.
    void cancel() { stopped_ = true; }

  public slots:
    void run();

  signals:
    // `offline_reason` is empty when the Voices API answered.
    void finished(const QList<quillsong::desktop::ListedDesignedVoice>& voices,
                  const QString& offline_reason);

  private:
    std::atomic<bool> stopped_{false};
};

// What "Design a voice" asks the Voices API for.
struct VoiceDesignParams {
    std::string name;
    std::string description;
    std::string language_code;  // "km-KH", "en-US" or empty (the API's choice)
    std::string gender;         // "female", "male", "neutral" or empty
    std::string model;          // the speech model to design with
};

// Designs one stored voice (one POST), writes its sample WAV into the data folder's voices
// folder and sends the new voice; the caller keeps it in the store when the user saves it.
class VoiceDesignWorker : public QObject {
    Q_OBJECT

  public:
    explicit VoiceDesignWorker(VoiceDesignParams params);
    void cancel() { stopped_ = true; }

  public slots:
    void run();

  signals:
    // `sample_path` is empty when the API sent no sample.
    void finished(const QString& id, const QString& name, const QString& model,
                  const QString& expire_time, const QString& sample_path);
    void failed(const QString& error_msg);

  private:
    const VoiceDesignParams params_;
    std::atomic<bool> stopped_{false};
};

}  // namespace quillsong::desktop

Q_DECLARE_METATYPE(quillsong::desktop::ListedDesignedVoice)
