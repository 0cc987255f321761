#pragma once

// "Design a voice": a name, a description of the persona (age, timbre, accent, delivery), and
// optionally the language and gender. Design asks the Voices API for a stored voice on a worker
// thread and hands its sample to the studio's player (sample_ready); Save keeps the voice in the
// data folder's designed voices and closes the dialog (saved), the picker then selects it.
// Errors are shown in the dialog's own line, in words.
//
// Threads: user-interface thread; the design runs on its worker's thread.

#include "quillsong/infrastructure/storage/designed_voices.h"
#include "quillsong/interfaces/desktop/workers/worker_threads.h"

#include <QDialog>
#include <QString>

#include <optional>
#include <string>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace quillsong::desktop {

class VoiceDesignDialog : public QDialog {
    Q_OBJECT

  public:
    // `model`: the speech model the voice is designed with.
    VoiceDesignDialog(std::string model, QWidget* parent = nullptr);
    ~VoiceDesignDialog() override;

    QLineEdit* name_edit = nullptr;
    QPlainTextEdit* description_edit = nullptr;
    QComboBox* language_combo = nullptr;  // data: "", "km-KH", "en-US"
    QComboBox* gender_combo = nullptr;    // data: "", "female", "male", "neutral"
    QPushButton* btn_design = nullptr;
    QPushButton* btn_save = nullptr;
    QLabel* message_label = nullptr;

    WorkerPair<VoiceDesignWorker> design_pair;
    std::optional<DesignedVoice> designed;  // the last designed voice, until saved

  signals:
    void sample_ready(const QString& wav_path);
    void saved(const quillsong::DesignedVoice& voice);

  private:
    void on_design();
    void on_design_finished(const QString& id, const QString& name, const QString& model,
                            const QString& expire_time, const QString& sample_path);
    void on_design_failed(const QString& error_msg);
    void on_save();
    void update_buttons();

    const std::string model_;
};

}  // namespace quillsong::desktop
