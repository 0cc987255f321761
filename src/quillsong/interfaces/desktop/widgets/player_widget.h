#pragma once

// The studio's player: plays one WAV file (the final file of a run, or any chunk) through the
// window's media player, with play/pause, a seek slider, the elapsed and total time, and a
// waveform overview of the file (the loudest sample per pixel column, computed on a worker thread
// and cached, see support/waveform_cache.h). A click on the waveform seeks there.
//
//   PlayerWidget* player = new PlayerWidget(media_player, audio_output, panel);
//   player->load(final_wav, "Final");   // shows its waveform and total time; does not play
//   player->play();                     // false, and "No audio output device", without one
//
// Without an audio output device nothing is played: the player says "No audio output device"
// in its own line and through `message`, which the window shows in its status line. Playback
// errors of the media player are said the same way; a file whose waveform cannot be read is said
// in the player's own line only.
//
// Threads: user-interface thread only; the waveform is computed on Qt's global thread pool and
// arrives back queued (a result for a file that is no longer loaded is dropped).

#include "quillsong/interfaces/desktop/widgets/waveform_view.h"

#include <QFrame>
#include <QString>

#include <filesystem>
#include <functional>
#include <vector>

class QAudioOutput;
class QLabel;
class QMediaPlayer;
class QPushButton;
class QSlider;

namespace quillsong::desktop {

// Whether the system has an audio output device (QMediaDevices). Tests replace the probe; an
// empty function restores the system's.
using AudioDeviceProbe = std::function<bool()>;
void set_audio_device_probe(AudioDeviceProbe probe);
bool audio_output_available();

inline constexpr const char* kNoAudioDeviceText = "No audio output device";

class PlayerWidget : public QFrame {
    Q_OBJECT

  public:
    PlayerWidget(QMediaPlayer* player, QAudioOutput* output, QWidget* parent = nullptr);

    // Shows the file (its title, total time and waveform) without playing it; stops what plays.
    void load(const std::filesystem::path& wav, const QString& title);
    // Plays the loaded file from where it stands; false (and the device text) without a device.
    bool play();
    void pause();
    // Play or pause, as the button does.
    void toggle();
    void seek_seconds(double seconds);

    const std::filesystem::path& file() const { return file_; }
    // "1:02 / 4:35"; hours appear from one hour on ("1:02:03").
    static QString time_text(double elapsed_sec, double total_sec);

    QLabel* title_label = nullptr;
    QLabel* state_label = nullptr;  // "", "Playing", "Paused", the device text or an error
    QPushButton* btn_play_pause = nullptr;
    QSlider* seek_slider = nullptr;
    QLabel* time_label = nullptr;
    WaveformView* waveform = nullptr;

  signals:
    // A sentence for the window's status line (the device text, playback errors).
    void message(const QString& text);

  private:
    void _start_waveform();
    void _show_time();
    void _show_state();
    int _columns() const;

    QMediaPlayer* player_;
    QAudioOutput* output_;
    std::filesystem::path file_;
    double total_sec_ = 0.0;
    bool slider_held_ = false;
};

}  // namespace quillsong::desktop
