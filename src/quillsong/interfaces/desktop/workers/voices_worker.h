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

}  // namespace quillsong::desktop

Q_DECLARE_METATYPE(quillsong::desktop::ListedDesignedVoice)
