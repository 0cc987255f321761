// The player: the waveform overview read from a real WAV file on a worker (peak per column,
// cached per file version), the total and elapsed time, play/pause and seeking with an audio
// device, and the "No audio output device" state without one, also through the main window.
#include "quillsong/interfaces/desktop/widgets/player_widget.h"

#include "quillsong/interfaces/desktop/support/waveform_cache.h"
#include "quillsong/interfaces/desktop/windows/main_window.h"
#include "quillsong/user_data/data_dirs.h"

#include "desktop_test_support.h"
#include "support/test_env.h"

#include <QAudioOutput>
#include <QLabel>
#include <QMediaPlayer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace quillsong::desktop {
namespace {

namespace fs = std::filesystem;

using testing::ScopedHome;
using testing::wait_until;

// Shifts the low byte out first, so the order is little-endian on every host, as WAV fields need.
// For example, 24000 is 0x5DC0 and comes out as C0 5D 00 00.
void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

// The same low-byte-first order for header fields and for samples. A negative sample arrives as
// its two's complement bits: -16384 is 0xC000 and is written as 00 C0.
void put_u16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>(value >> 8);
}

// A 24 kHz mono PCM16 WAV file of `seconds`: silence, except a square wave at `level` in the
// second quarter.
void write_wav(const fs::path& path, double seconds, std::int16_t level) {
    // The cast drops any fraction of a frame. 2.0 seconds give 48000 frames, so the loud part runs
    // from frame 12000 to frame 23999.
    const auto frames = static_cast<std::uint32_t>(seconds * 24000);
    std::string pcm;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const bool loud = i >= frames / 4 && i < frames / 2;
        // The sign flips every 30 frames, which makes a 400 Hz square wave. Every loud sample has
        // the full magnitude of `level`, so the peak of any column inside that part is exactly
        // `level`, wherever its edges fall.
        const std::int16_t value = loud ? ((i / 30) % 2 == 0 ? level : -level) : 0;
        put_u16(pcm, static_cast<std::uint16_t>(value));
    }
    std::string out = "RIFF";
    // The RIFF size counts what follows this field: 4 bytes of "WAVE", 24 of the format chunk and
    // 8 of the data chunk's header make 36, then the samples.
    put_u32(out, static_cast<std::uint32_t>(36 + pcm.size()));
    out += "WAVEfmt ";
    // The format chunk: 16 bytes long, PCM, one channel, 24000 frames a second, 48000 bytes a
    // second, 2 bytes a frame, 16 bits a sample. The byte rate is the frame rate times the frame
    // size, so these values must change together, along with the 24000 used for the frame count.
    put_u32(out, 16);
    put_u16(out, 1);
    put_u16(out, 1);
    put_u32(out, 24000);
    put_u32(out, 48000);
    put_u16(out, 2);
    put_u16(out, 16);
    out += "data";
    put_u32(out, static_cast<std::uint32_t>(pcm.size()));
    out += pcm;
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // caller loads it. Opening it also truncates an older file, which lets a test rewrite the same
    // path.
    std::ofstream(path, std::ios::binary) << out;
}

// Members are built in the order they are declared: `wav` needs `home`, and `player` takes
// pointers to `media` and `output`. Keep the player last, so that it is also destroyed before the
// two objects it points to.
class PlayerTest : public ::testing::Test {
  protected:
    // 16384 is half of 32768, the full scale of 16-bit samples, hence the peak of 0.5 expected
    // below.
    void SetUp() override { write_wav(wav, 2.0, 16384); }
    // The probe is set through a free function and outlives the fixture, so a fixed answer from
    // one test has to be cleared before the next.
    void TearDown() override { set_audio_device_probe({}); }

    ScopedHome home;
    fs::path wav = home.path() / "final.wav";
    QMediaPlayer media;
    QAudioOutput output;
    PlayerWidget player{&media, &output};
};

TEST_F(PlayerTest, WaveformIsThePeakPerColumnComputedOnceForEachVersionOfTheFile) {
    // Eight columns over 48000 frames are 6000 frames each, so the loud frames 12000 to 23999 fill
    // exactly two columns and no column is mixed.
    const WaveformOverview direct = compute_waveform(wav, 8);
    EXPECT_DOUBLE_EQ(direct.duration_sec, 2.0);
    ASSERT_EQ(direct.peaks.size(), 8u);
    // Columns 2 and 3 hold the loud quarter, at half of full scale; the rest is silent.
    for (std::size_t column = 0; column < 8; ++column) {
        EXPECT_FLOAT_EQ(direct.peaks[column], column == 2 || column == 3 ? 0.5f : 0.0f) << column;
    }

    player.resize(700, 140);
    player.load(wav, QStringLiteral("Final audio"));
    // The overview comes from a worker, so the time and the slider's range are checked only once
    // the peaks have arrived.
    ASSERT_TRUE(wait_until([&] { return !player.waveform->peaks().empty(); }));
    EXPECT_EQ(player.time_label->text(), QStringLiteral("0:00 / 0:02"));
    // The slider counts milliseconds.
    EXPECT_EQ(player.seek_slider->maximum(), 2000);
    EXPECT_EQ(player.title_label->text(), QStringLiteral("Final audio"));

    // Loading it again takes the cached overview; a rewritten file is read again.
    const int computed = WaveformCache::instance().computations();
    player.load(wav, QStringLiteral("Final audio"));
    EXPECT_FALSE(player.waveform->peaks().empty());  // at once, from the cache
    EXPECT_EQ(WaveformCache::instance().computations(), computed);
    // The new version differs in length and level as well as in write time: 144044 bytes against
    // 96044.
    write_wav(wav, 3.0, 8192);
    player.load(wav, QStringLiteral("Final audio"));
    ASSERT_TRUE(
        wait_until([&] { return WaveformCache::instance().computations() == computed + 1; }));
    // Waited for separately, because a higher computation count does not by itself show that the
    // label has been updated.
    ASSERT_TRUE(
        wait_until([&] { return player.time_label->text() == QStringLiteral("0:00 / 0:03"); }));
}

TEST_F(PlayerTest, WithoutAnAudioDeviceNothingPlaysAndThePlayerSaysSo) {
    set_audio_device_probe([] { return false; });
    QSignalSpy messages(&player, &PlayerWidget::message);
    // Loading does not need a device: the button stays enabled, and the lack of one is reported
    // only when play is asked for.
    player.load(wav, QStringLiteral("Final audio"));
    EXPECT_TRUE(player.btn_play_pause->isEnabled());
    EXPECT_FALSE(player.play());
    EXPECT_EQ(player.state_label->text(), QStringLiteral("No audio output device"));
    // Exactly one message is expected, and the fatal check also guards the access to the first
    // entry below.
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0][0].toString(), QStringLiteral("No audio output device"));
    EXPECT_EQ(player.btn_play_pause->text(), QStringLiteral("Play"));
    // The refusal comes before the file is handed to the media player, so its source is still
    // empty.
    EXPECT_TRUE(media.source().isEmpty());
}

TEST_F(PlayerTest, WithAnAudioDevicePlaysPausesAndSeeks) {
    set_audio_device_probe([] { return true; });
    media.setAudioOutput(&output);  // as the window attaches its output
    player.load(wav, QStringLiteral("Chunk 3"));
    ASSERT_TRUE(wait_until([&] { return player.seek_slider->maximum() == 2000; }));
    EXPECT_TRUE(player.play());
    EXPECT_EQ(player.btn_play_pause->text(), QStringLiteral("Pause"));
    EXPECT_EQ(player.state_label->text(), QStringLiteral("Playing"));
    EXPECT_EQ(media.source(), QUrl::fromLocalFile(QString::fromStdString(wav.string())));

    // Play returns before the media has finished loading. Either status will do here, and the
    // numeric status is printed if neither is reached in time.
    ASSERT_TRUE(wait_until([&] {
        return media.mediaStatus() == QMediaPlayer::BufferedMedia ||
               media.mediaStatus() == QMediaPlayer::LoadedMedia;
    })) << static_cast<int>(media.mediaStatus());
    // The one button both plays and pauses. The state must be paused and not stopped, since
    // stopping would put the position back to the start.
    player.btn_play_pause->click();
    EXPECT_EQ(media.playbackState(), QMediaPlayer::PausedState);
    EXPECT_EQ(player.btn_play_pause->text(), QStringLiteral("Play"));
    EXPECT_EQ(player.state_label->text(), QStringLiteral("Paused"));

    player.seek_seconds(1.0);
    EXPECT_EQ(player.time_label->text(), QStringLiteral("0:01 / 0:02"));
    EXPECT_EQ(player.seek_slider->value(), 1000);
    // The label and slider follow the seek at once, but the media player reports its position
    // later and may land a little early, so 900 ms is accepted for a target of 1000.
    EXPECT_TRUE(wait_until([&] { return media.position() >= 900; }, 5000)) << media.position();
    player.seek_seconds(99.0);  // past the end: held at the end
    EXPECT_EQ(player.seek_slider->value(), 2000);
    media.stop();
}

// Fractions of a second are dropped, so 62.4 reads 1:02. Hours appear only when there are any:
// 3723 is 3600 + 2 * 60 + 3, which reads 1:02:03.
TEST(PlayerTime, ClockTexts) {
    EXPECT_EQ(PlayerWidget::time_text(0, 0), QStringLiteral("0:00 / 0:00"));
    EXPECT_EQ(PlayerWidget::time_text(62.4, 275), QStringLiteral("1:02 / 4:35"));
    EXPECT_EQ(PlayerWidget::time_text(3723, 7322), QStringLiteral("1:02:03 / 2:02:02"));
}

TEST(PlayerInTheWindow, PlayFinalWithoutADeviceSaysSoInTheStatusLine) {
    ScopedHome home;
    user_data::reset_data_root();
    set_audio_device_probe([] { return false; });
    const fs::path final_wav = home.path() / "final.wav";
    write_wav(final_wav, 1.0, 1000);
    Quillsong w;
    // Stands in for a finished run: the path is set by hand and the idle state is applied again
    // before the click, because Qt ignores a click on a disabled button.
    w.last_final_path = final_wav;
    w._set_idle_state();
    w.btn_play->click();
    EXPECT_EQ(w.status_label->text(), QStringLiteral("No audio output device"));
    EXPECT_EQ(w.player->file(), final_wav);
    EXPECT_EQ(w.player->state_label->text(), QStringLiteral("No audio output device"));
    // This test has no fixture to clear the probe. The checks above are non-fatal, so this line is
    // reached even when one of them fails.
    set_audio_device_probe({});
}

}  // namespace
}  // namespace quillsong::desktop
