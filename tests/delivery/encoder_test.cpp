// Encoding a narration to MP3, Opus, M4B and FLAC, read back with FFmpeg's demuxers: chapters,
// tags, cover, format and loudness survive.

#include <gtest/gtest.h>

#include <cmath>

#include "delivery/signals.h"
#include "quillsong/common/files.h"
#include "quillsong/infrastructure/audio/loudness_meter.h"
#include "quillsong/infrastructure/audio/media_encoder.h"

namespace quillsong {
namespace {

struct FormatCase {
    AudioFormat format;
    const char* codec;
    int rate;
    int kbps;
    bool cover;
};

TEST(MediaEncoder, EveryFormatReadsBackWithChaptersAndTags) {
    TempDir dir;
    const auto wav = dir.path() / "final.wav";
    testing::write_test_wav(wav, testing::speech_like(20.0));
    const LoudnessFigures source = measure_wav_loudness(wav);
    const std::vector<MediaChapter> chapters = {
        {.title = "Opening", .start_sec = 0.0},
        {.title = "ជំពូកទី ២", .start_sec = 7.25},
        {.title = "The end", .start_sec = 15.5},
        {.title = "Past the end", .start_sec = 25.0},
    };
    const MediaMetadata metadata{
        .title = "Lesson one",
        .artist = "Sokha",
        .album = "Lesson one",
        .cover = std::filesystem::path(QUILLSONG_TEST_DATA_DIR) / "cover.png"};
    for (const FormatCase& c : {FormatCase{AudioFormat::MP3, "mp3", 44100, 192, true},
                                FormatCase{AudioFormat::OPUS, "opus", 48000, 48, false},
                                FormatCase{AudioFormat::M4B, "aac", 24000, 64, true},
                                FormatCase{AudioFormat::FLAC, "flac", 24000, 0, true}}) {
        SCOPED_TRACE(to_text(c.format));
        const auto out = dir.path() / ("final" + extension_of(c.format));
        encode_wav(wav, out,
                   {.format = c.format,
                    .sample_rate = c.format == AudioFormat::MP3 ? 44100 : 0,
                    .bitrate_kbps = c.kbps},
                   metadata, chapters);
        const MediaInfo info = probe_media(out);
        EXPECT_EQ(info.codec, c.codec);
        // Opus decodes at 48 kHz whatever it was given.
        EXPECT_EQ(info.sample_rate, c.rate);
        EXPECT_EQ(info.channels, 1);
        EXPECT_NEAR(info.duration_sec, 20.0, 0.1);
        if (c.format == AudioFormat::MP3) {
            EXPECT_EQ(info.bit_rate, 192000);
        }
        EXPECT_EQ(info.tags.at("title"), "Lesson one");
        EXPECT_EQ(info.tags.at("artist"), "Sokha");
        EXPECT_EQ(info.has_cover, c.cover);
        ASSERT_EQ(info.chapters.size(), 3U);
        EXPECT_EQ(info.chapters[1].title, "ជំពូកទី ២");
        EXPECT_NEAR(info.chapters[1].start_sec, 7.25, 0.001);
        EXPECT_NEAR(info.chapters[0].end_sec, 7.25, 0.001);
        EXPECT_NEAR(info.chapters[2].end_sec, 20.0, 0.01);

        const LoudnessFigures decoded = measure_media_loudness(out);
        // Lossy coding moves the level a little (LAME about -0.3 dB on this signal).
        EXPECT_NEAR(decoded.integrated_lufs, source.integrated_lufs, 0.6);
        if (c.format == AudioFormat::FLAC) {
            EXPECT_DOUBLE_EQ(decoded.rms_dbfs, source.rms_dbfs);  // lossless
        }
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_FALSE(is_temp_file_name(entry.path().filename().string()));
    }
}

TEST(MediaEncoder, FailedEncodeLeavesNoFile) {
    TempDir dir;
    const auto wav = dir.path() / "final.wav";
    testing::write_test_wav(wav, testing::speech_like(2.0));
    const auto bad_cover = dir.path() / "cover.txt";
    write_file_atomic(bad_cover, "not a picture");
    const auto out = dir.path() / "final.m4b";
    EXPECT_THROW(encode_wav(wav, out, {.format = AudioFormat::M4B}, {.cover = bad_cover}, {}),
                 RuntimeError);
    EXPECT_FALSE(std::filesystem::exists(out));
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_FALSE(is_temp_file_name(entry.path().filename().string()));
    }
}

}  // namespace
}  // namespace quillsong
