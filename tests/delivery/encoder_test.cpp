// Encoding a narration to MP3, Opus, M4B and FLAC, read back with FFmpeg's demuxers: chapters,
// tags, cover (Opus: a METADATA_BLOCK_PICTURE comment), language, format and loudness survive.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "delivery/signals.h"
#include "quillsong/application/usecases/export_run.h"
#include "quillsong/common/files.h"
#include "quillsong/infrastructure/audio/loudness_meter.h"
#include "quillsong/infrastructure/audio/media_encoder.h"

namespace quillsong {
namespace {

// One encoding to try and what must come back from it: `kbps` is handed to the encoder, while
// `codec`, `rate` and `cover` are compared with the probed file.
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
    // Chapters are given by their starts alone. The fourth starts at 25 s in a 20 s narration, so
    // it has to be dropped, which is why three are expected back.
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
                                FormatCase{AudioFormat::OPUS, "opus", 48000, 48, true},
                                FormatCase{AudioFormat::M4B, "aac", 24000, 64, true},
                                FormatCase{AudioFormat::FLAC, "flac", 24000, 0, true}}) {
        SCOPED_TRACE(to_text(c.format));
        const auto out = dir.path() / ("final" + extension_of(c.format));
        // Only MP3 asks for a rate. The others pass 0, and M4B and FLAC are then expected at the
        // WAV's own 24000 Hz.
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
            // The request is in kilobits and the probe answers in bits per second: 192 * 1000.
            EXPECT_EQ(info.bit_rate, 192000);
        }
        EXPECT_EQ(info.tags.at("title"), "Lesson one");
        EXPECT_EQ(info.tags.at("artist"), "Sokha");
        EXPECT_EQ(info.has_cover, c.cover);
        // This must stop the test on a mismatch, because the checks below index chapters 0 to 2.
        ASSERT_EQ(info.chapters.size(), 3U);
        EXPECT_EQ(info.chapters[1].title, "ជំពូកទី ២");
        EXPECT_NEAR(info.chapters[1].start_sec, 7.25, 0.001);
        // Ends are worked out from the starts: a chapter lasts until the next one begins, so the
        // first ends at 7.25 s. The last one kept ends with the audio at 20 s, not at the dropped
        // chapter's 25 s.
        EXPECT_NEAR(info.chapters[0].end_sec, 7.25, 0.001);
        EXPECT_NEAR(info.chapters[2].end_sec, 20.0, 0.01);

        const LoudnessFigures decoded = measure_media_loudness(out);
        // Lossy coding moves the level a little (LAME about -0.3 dB on this signal).
        EXPECT_NEAR(decoded.integrated_lufs, source.integrated_lufs, 0.6);
        if (c.format == AudioFormat::FLAC) {
            EXPECT_DOUBLE_EQ(decoded.rms_dbfs, source.rms_dbfs);  // lossless
        }
    }
    // Looked at once all four encodes are done, so a temporary file left behind by any of them
    // shows up here.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_FALSE(is_temp_file_name(entry.path().filename().string()));
    }
}

// Chapter titles of every length survive in every format: a title of 127 UTF-8 bytes or more
// makes an ID3 frame whose size no longer fits one syncsafe byte.
TEST(MediaEncoder, ManyLongKhmerChapterTitlesAllSurvive) {
    TempDir dir;
    const auto wav = dir.path() / "final.wav";
    testing::write_test_wav(wav, testing::speech_like(30.0));
    std::vector<MediaChapter> chapters;
    for (int i = 0; i < 28; ++i) {
        // 3 bytes a Khmer letter: 10 + 3i letters give 30 to 111 bytes with the number, the
        // later ones well past 127.
        std::string title = "ជំពូក " + std::to_string(i + 1) + " ";
        for (int k = 0; k < 10 + 3 * i; ++k) {
            title += "ក";
        }
        // One chapter a second: the last starts at 27 s, inside the 30 s of audio, so none may be
        // dropped for lying past the end.
        chapters.push_back({.title = title, .start_sec = i * 1.0});
    }
    // Guards the test's own data. The last title has 10 + 3 * 27 = 91 repeated letters, 273 bytes,
    // plus 19 bytes of prefix and number: 292. The tenth, at 111 + 19 = 130 bytes, is the first to
    // pass 127.
    ASSERT_GT(chapters.back().title.size(), 250U);
    for (const AudioFormat format :
         {AudioFormat::MP3, AudioFormat::OPUS, AudioFormat::M4B, AudioFormat::FLAC}) {
        SCOPED_TRACE(to_text(format));
        const auto out = dir.path() / ("long" + extension_of(format));
        encode_wav(wav, out, {.format = format}, {.title = "សៀវភៅ", .language = "km"}, chapters);
        const MediaInfo info = probe_media(out);
        ASSERT_EQ(info.chapters.size(), chapters.size());
        for (std::size_t i = 0; i < chapters.size(); ++i) {
            EXPECT_EQ(info.chapters[i].title, chapters[i].title);
            EXPECT_NEAR(info.chapters[i].start_sec, chapters[i].start_sec, 0.001);
        }
        EXPECT_EQ(info.tags.at("title"), "សៀវភៅ");
        // ISO 639-2 where the format wants it (ID3 TLAN, the MP4 track), else the code given.
        EXPECT_EQ(info.tags.at("language"),
                  format == AudioFormat::MP3 || format == AudioFormat::M4B ? "khm" : "km");
    }
}

// A file read back is compared with what it was meant to hold; each difference is named.
TEST(ExportReadBack, EveryDifferenceIsNamed) {
    // The start of 62.5 s has a fraction on purpose, so the expected phrases also pin how times
    // are printed: 0:01:02.500.
    const WrittenExpectation meant{
        .chapters = {{.title = "One", .start_sec = 0.0}, {.title = "Two", .start_sec = 62.5}},
        .duration_sec = 120.0,
        .tags = {{"title", "Book"}, {"artist", "Sokha"}},
        .cover = true,
        .loudness_lufs = -19.0};
    // Matches the expectation only within tolerance: the second chapter is 1 ms late, the duration
    // 30 ms long, and there is an extra encoder tag. With a loudness 0.3 off as well, the
    // comparison must still report nothing, or sound exports would be rejected.
    MediaInfo good;
    good.chapters = {{.title = "One", .start_sec = 0.0, .end_sec = 62.5},
                     {.title = "Two", .start_sec = 62.501, .end_sec = 120.0}};
    good.duration_sec = 120.03;
    good.tags = {{"title", "Book"}, {"artist", "Sokha"}, {"encoder", "Lavf59"}};
    good.has_cover = true;
    EXPECT_TRUE(compare_written(meant, good, -19.3).empty());

    // One kind of damage and the exact phrase it must produce. Loudness has its own field because
    // it is passed to the comparison separately and is not part of `MediaInfo`.
    struct Case {
        const char* name;
        std::function<void(MediaInfo&)> spoil;
        double lufs;
        const char* phrase;
    };
    // Each case spoils a single thing. Losing a chapter must give the count alone, with no further
    // complaint about the missing title. Cutting the duration to 100 s leaves the last chapter's
    // end at 120 s, and that must not add a second phrase. The last case changes only the measured
    // loudness, by 3 LU.
    const std::vector<Case> cases = {
        {"a chapter lost", [](MediaInfo& m) { m.chapters.pop_back(); }, -19.0,
         "it holds 1 chapters, not the 2 it was given"},
        {"a title cut", [](MediaInfo& m) { m.chapters[1].title = "Tw"; }, -19.0,
         "chapter 2 is titled \"Tw\", not \"Two\""},
        {"a start moved", [](MediaInfo& m) { m.chapters[1].start_sec = 62.0; }, -19.0,
         "chapter 2 starts at 0:01:02.000, not 0:01:02.500"},
        {"cut short", [](MediaInfo& m) { m.duration_sec = 100.0; }, -19.0,
         "it lasts 0:01:40.000, not 0:02:00.000"},
        {"no artist", [](MediaInfo& m) { m.tags.erase("artist"); }, -19.0,
         "its artist tag is missing"},
        {"another title", [](MediaInfo& m) { m.tags["title"] = "Boo"; }, -19.0,
         "its title tag is \"Boo\", not \"Book\""},
        {"no cover", [](MediaInfo& m) { m.has_cover = false; }, -19.0, "its cover is missing"},
        {"louder", [](MediaInfo&) {}, -16.0, "its loudness is -16.0 LUFS, not -19.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps one case's damage out of the next.
        MediaInfo spoiled = good;
        c.spoil(spoiled);
        const std::vector<std::string> found = compare_written(meant, spoiled, c.lufs);
        // Exactly one finding: none would mean the damage went unnoticed, and two that one fault
        // is reported twice. It also protects the access to `found[0]`.
        ASSERT_EQ(found.size(), 1U);
        EXPECT_EQ(found[0], c.phrase);
    }
}

TEST(MediaEncoder, FailedEncodeLeavesNoFile) {
    TempDir dir;
    const auto wav = dir.path() / "final.wav";
    testing::write_test_wav(wav, testing::speech_like(2.0));
    const auto bad_cover = dir.path() / "cover.txt";
    // The file exists and can be read, but its content is no image, so the encode fails on the
    // cover and not on a missing path. The WAV itself is valid.
    write_file_atomic(bad_cover, "not a picture");
    const auto out = dir.path() / "final.m4b";
    EXPECT_THROW(encode_wav(wav, out, {.format = AudioFormat::M4B}, {.cover = bad_cover}, {}),
                 RuntimeError);
    EXPECT_FALSE(std::filesystem::exists(out));
    // The check on `out` would miss partial output still under a temporary name, so the whole
    // directory is searched.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_FALSE(is_temp_file_name(entry.path().filename().string()));
    }
}

}  // namespace
}  // namespace quillsong
