#pragma once

// The desktop's delivery controls: the "Delivery" choice next to Run (which loudness standard a
// run's final is brought to), the "Export…" dialog for a finished run (format, target, chapters),
// the export's own worker thread, and the loudness line of the run summary.
//
// Everything here lives on the user-interface thread except the export itself, which runs on a
// thread of its own and reports back once, queued to the thread of the window that started it.

#include <QComboBox>
#include <QDialog>
#include <QString>

#include <functional>
#include <string>

#include "quillsong/application/usecases/export_run.h"
#include "quillsong/domain/value_objects/tts_result.h"

namespace quillsong::desktop {

// "Studio level", "ACX / Audible", "Podcast", "Broadcast (EBU R128)"; object name
// "DeliveryChoice"; studio first and chosen.
class DeliveryChoice : public QComboBox {
    Q_OBJECT
  public:
    explicit DeliveryChoice(QWidget* parent = nullptr);
    std::string target() const;  // "studio", "acx", "podcast", "broadcast"
};

// The "Export…" dialog: format (MP3, M4B, Opus, FLAC), target ("The run's own" or a standard) and
// chapters ("From the text" or "None").
class ExportDialog : public QDialog {
    Q_OBJECT
  public:
    ExportDialog(std::string run_id, QWidget* parent = nullptr);
    ExportRequest request() const;

    QComboBox* format_combo = nullptr;
    QComboBox* target_combo = nullptr;
    QComboBox* chapters_combo = nullptr;

  private:
    std::string run_id_;
};

// Runs the export on a new thread; exactly one of the callbacks is then called on `context`'s
// thread (none when `context` is gone by then): `done` with the written file's path and its
// loudness in words, `failed` with "Kind: message".
void start_export(QObject* context, ExportRequest request,
                  std::function<void(const QString& output, const QString& words)> done,
                  std::function<void(const QString& error)> failed);

// "Loudness: −19.1 LUFS, peaks −3.2 dBFS: meets ACX" for a result with a delivery; empty
// otherwise.
QString delivery_summary_line(const TTSResult& result);

}  // namespace quillsong::desktop
