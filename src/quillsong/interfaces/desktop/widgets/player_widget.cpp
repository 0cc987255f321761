/*
 * Drives a media player that other parts of the window may also use, so nearly every step first
 * compares the player's source with file_ to tell whether it is playing this widget's file. load
 * resets the display and starts the waveform; the overview that arrives, not the media player,
 * sets total_sec_ and the slider's range. play hands the file to the player, whose position and
 * state signals then move the slider, waveform, time and button. The slider counts milliseconds,
 * total_sec_ seconds.
 */
#include "quillsong/interfaces/desktop/widgets/player_widget.h"

#include "quillsong/common/errors.h"
#include "quillsong/interfaces/desktop/support/waveform_cache.h"

#include <QAudioOutput>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QAudioDevice>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QThreadPool>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <utility>

namespace quillsong::desktop {

namespace {

constexpr double kVolume = 0.9;

// Holds the replacement probe; empty until one is set, and audio_output_available then asks the
// system.
AudioDeviceProbe& probe() {
    static AudioDeviceProbe function;
    return function;
}

// Rounds to the nearest second before splitting, so 59.5 becomes "1:00" and never "0:60"; negative
// times show as "0:00". 3723 seconds give "1:02:03".
QString clock(double seconds) {
    const long long total = std::max(0LL, static_cast<long long>(std::floor(seconds + 0.5)));
    const long long hours = total / 3600;
    const long long minutes = (total / 60) % 60;
    const long long secs = total % 60;
    if (hours > 0) {
        return QStringLiteral("%1:%2:%3")
            .arg(hours)
            .arg(minutes, 2, 10, QLatin1Char('0'))
            .arg(secs, 2, 10, QLatin1Char('0'));
    }
    return QStringLiteral("%1:%2").arg(minutes).arg(secs, 2, 10, QLatin1Char('0'));
}

}  // namespace

void set_audio_device_probe(AudioDeviceProbe function) {
    probe() = std::move(function);
}

bool audio_output_available() {
    if (const auto& function = probe()) {
        return function();
    }
    return !QMediaDevices::audioOutputs().isEmpty();
}

// --- PlayerWidget
// ---------------------------------------------------------------------------------

PlayerWidget::PlayerWidget(QMediaPlayer* player, QAudioOutput* output, QWidget* parent)
    : QFrame(parent), player_(player), output_(output) {
    setObjectName(QStringLiteral("Player"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(6);

    auto* top = new QHBoxLayout;
    title_label = new QLabel(QStringLiteral("Nothing loaded"), this);
    title_label->setObjectName(QStringLiteral("PlayerTitle"));
    state_label = new QLabel(this);
    state_label->setObjectName(QStringLiteral("PlayerState"));
    top->addWidget(title_label, 1);
    top->addWidget(state_label);
    layout->addLayout(top);

    waveform = new WaveformView(this);
    layout->addWidget(waveform);

    auto* controls = new QHBoxLayout;
    btn_play_pause = new QPushButton(QStringLiteral("Play"), this);
    btn_play_pause->setObjectName(QStringLiteral("PlayPause"));
    btn_play_pause->setFixedWidth(80);
    seek_slider = new QSlider(Qt::Horizontal, this);
    seek_slider->setRange(0, 0);
    time_label = new QLabel(time_text(0, 0), this);
    time_label->setObjectName(QStringLiteral("PlayerTime"));
    controls->addWidget(btn_play_pause);
    controls->addWidget(seek_slider, 1);
    controls->addWidget(time_label);
    layout->addLayout(controls);

    // Nothing can be played or sought until load gets a path that is not empty.
    btn_play_pause->setEnabled(false);
    seek_slider->setEnabled(false);

    connect(btn_play_pause, &QPushButton::clicked, this, &PlayerWidget::toggle);
    // While this is set, position updates leave the slider alone; otherwise playback would pull
    // the handle away from the user. The seek itself happens once, on release.
    connect(seek_slider, &QSlider::sliderPressed, this, [this] { slider_held_ = true; });
    connect(seek_slider, &QSlider::sliderReleased, this, [this] {
        slider_held_ = false;
        seek_seconds(seek_slider->value() / 1000.0);
    });
    // While the slider is held its value is where playback will go: the time follows it.
    connect(seek_slider, &QSlider::valueChanged, this, [this](int) {
        if (slider_held_) {
            _show_time();
        }
    });
    connect(waveform, &WaveformView::seek_requested, this,
            [this](double fraction) { seek_seconds(fraction * total_sec_); });
    connect(player_, &QMediaPlayer::positionChanged, this, [this](qint64 position) {
        if (player_->source() != QUrl::fromLocalFile(QString::fromStdString(file_.string()))) {
            return;  // the window's player is playing something else (a voice preview)
        }
        if (!slider_held_) {
            seek_slider->setValue(static_cast<int>(position));
        }
        // Position is in milliseconds: 1500 in a file of 6 seconds gives 0.25. The total is 0
        // until the overview arrives, so the division is guarded.
        waveform->set_progress(total_sec_ > 0 ? position / 1000.0 / total_sec_ : 0.0);
        _show_time();
    });
    connect(player_, &QMediaPlayer::playbackStateChanged, this, [this] { _show_state(); });
    connect(player_, &QMediaPlayer::errorOccurred, this,
            [this](QMediaPlayer::Error error, const QString& text) {
                if (error == QMediaPlayer::NoError || file_.empty()) {
                    return;
                }
                const QString sentence = QStringLiteral("Cannot play the audio: ") + text;
                state_label->setText(sentence);
                emit message(sentence);
            });
}

QString PlayerWidget::time_text(double elapsed_sec, double total_sec) {
    return clock(elapsed_sec) + QStringLiteral(" / ") + clock(total_sec);
}

int PlayerWidget::_columns() const {
    // The overview is made for the view's width; before the view has one, for a typical width.
    return std::max(waveform->width(), 600);
}

void PlayerWidget::load(const std::filesystem::path& wav, const QString& title) {
    // Must run while file_ still names the old file: afterwards the comparison would miss it and
    // the old sound would play on. Another source in the player is not stopped.
    if (player_->source() == QUrl::fromLocalFile(QString::fromStdString(file_.string()))) {
        player_->stop();
    }
    file_ = wav;
    total_sec_ = 0.0;
    title_label->setText(title);
    state_label->clear();
    state_label->setToolTip(QString());
    waveform->set_peaks({});
    waveform->set_progress(0.0);
    seek_slider->setRange(0, 0);
    seek_slider->setValue(0);
    btn_play_pause->setText(QStringLiteral("Play"));
    btn_play_pause->setEnabled(!wav.empty());
    seek_slider->setEnabled(!wav.empty());
    _show_time();
    if (!wav.empty()) {
        _start_waveform();
    }
}

void PlayerWidget::_start_waveform() {
    // Read here because the worker thread must not touch widgets. A view 900 pixels wide asks for
    // 900 columns, one of 300 for 600.
    const int columns = _columns();
    // Touches widgets, so it runs on the user-interface thread only: at once for a cached
    // overview, otherwise from the queued call below after self has been checked.
    const auto apply = [this](const WaveformOverview& overview) {
        total_sec_ = overview.duration_sec;
        seek_slider->setRange(0, static_cast<int>(std::lround(total_sec_ * 1000)));
        waveform->set_peaks(overview.peaks);
        _show_time();
    };
    if (const auto cached = WaveformCache::instance().find(file_, columns)) {
        apply(*cached);
        return;
    }
    // The widget may be destroyed while the worker reads the file; this pointer then becomes null.
    // The path is copied too, since file_ can change meanwhile.
    QPointer<PlayerWidget> self(this);
    const std::filesystem::path file = file_;
    QThreadPool::globalInstance()->start([self, file, columns, apply] {
        std::optional<WaveformOverview> overview;
        QString failure;
        try {
            overview = WaveformCache::instance().get(file, columns);
        } catch (const std::exception& error) {
            // An exception must not leave the pool's thread, so its text is carried to the
            // user-interface thread as the tooltip.
            failure = QString::fromStdString(error_text(error));
        }
        // Queued on the application object, which does not depend on this widget still existing.
        // The check of self then runs on the thread that deletes widgets, so it cannot go stale
        // halfway through.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, file, overview, failure, apply] {
                if (!self || self->file_ != file) {
                    return;  // closed, or another file was loaded meanwhile
                }
                if (overview) {
                    apply(*overview);
                } else {
                    // Said in the player only: the status line keeps what the run said.
                    self->state_label->setText(QStringLiteral("Cannot read the audio file."));
                    self->state_label->setToolTip(failure);
                }
            },
            Qt::QueuedConnection);
    });
}

bool PlayerWidget::play() {
    if (file_.empty()) {
        return false;
    }
    // Asked on every call, so a device plugged in later is noticed at the next try.
    if (!audio_output_available()) {
        state_label->setText(QString::fromLatin1(kNoAudioDeviceText));
        emit message(QString::fromLatin1(kNoAudioDeviceText));
        return false;
    }
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(file_.string()));
    // Setting a source starts it from the beginning; leaving the same one in place lets a paused
    // file resume where it stopped.
    if (player_->source() != url) {
        player_->setSource(url);
    }
    output_->setVolume(static_cast<float>(kVolume));
    player_->play();
    _show_state();
    return true;
}

void PlayerWidget::pause() {
    player_->pause();
    _show_state();
}

void PlayerWidget::toggle() {
    // If the player is busy with another source, the button means play: play() then replaces that
    // source with this file.
    const bool ours =
        player_->source() == QUrl::fromLocalFile(QString::fromStdString(file_.string()));
    if (ours && player_->playbackState() == QMediaPlayer::PlayingState) {
        pause();
    } else {
        play();
    }
}

void PlayerWidget::seek_seconds(double seconds) {
    // With a total of 4.5 seconds, 10 becomes 4.5 and the position 4500. Before the overview
    // arrives the total is 0, so the result is 0.
    const double clamped = std::clamp(seconds, 0.0, total_sec_);
    const auto position = static_cast<qint64>(std::lround(clamped * 1000));
    seek_slider->setValue(static_cast<int>(position));
    waveform->set_progress(total_sec_ > 0 ? clamped / total_sec_ : 0.0);
    if (player_->source() == QUrl::fromLocalFile(QString::fromStdString(file_.string()))) {
        player_->setPosition(position);
    }
    _show_time();
}

void PlayerWidget::_show_time() {
    // The slider is the one source of the elapsed time, so set its value before calling this.
    time_label->setText(time_text(seek_slider->value() / 1000.0, total_sec_));
}

void PlayerWidget::_show_state() {
    // Another source playing counts as stopped here, so a voice preview does not turn this button
    // into "Pause".
    const bool ours =
        player_->source() == QUrl::fromLocalFile(QString::fromStdString(file_.string()));
    const auto state = ours ? player_->playbackState() : QMediaPlayer::StoppedState;
    btn_play_pause->setText(state == QMediaPlayer::PlayingState ? QStringLiteral("Pause")
                                                                : QStringLiteral("Play"));
    if (state == QMediaPlayer::PlayingState) {
        state_label->setText(QStringLiteral("Playing"));
    } else if (state == QMediaPlayer::PausedState) {
        state_label->setText(QStringLiteral("Paused"));
    } else if (state_label->text() == QStringLiteral("Playing") ||
               state_label->text() == QStringLiteral("Paused")) {
        // Only the two state words are cleared; the device text or an error stays readable after
        // playback stops.
        state_label->clear();
    }
}

}  // namespace quillsong::desktop
