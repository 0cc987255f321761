#pragma once

// Encoding of a narration's WAV file into the formats people publish, and reading such files
// back, through FFmpeg's libraries (libavformat, libavcodec, libswresample):
//
//   mp3    MPEG-1 Layer III (LAME), constant bit rate, ID3v2.3 tags, chapters and cover
//   opus   Opus in Ogg, Vorbis-comment tags, chapters and cover (METADATA_BLOCK_PICTURE)
//   m4b    AAC in an MP4 audiobook file, with chapters, tags and cover
//   flac   lossless FLAC, Vorbis-comment tags, chapters and cover
//
// The WAV is read in blocks and the encoded file is written next to its target and renamed over
// it once complete (PendingFile), so a narration of any length is encoded in constant memory and
// readers never see a partial file.
//
//   encode_wav(final_wav, final_mp3, {.format = AudioFormat::MP3, .sample_rate = 44100,
//                                     .bitrate_kbps = 192},
//              {.title = "Lesson 1", .artist = "Sokha"}, chapters);
//   MediaInfo info = probe_media(final_mp3);   // chapters and tags as a player reads them
//
// Stateless functions; safe from any thread for different files. Errors: RuntimeError "Cannot
// encode <path>: <what>" (missing encoder, FFmpeg failures) and those of reading the WAV file;
// RuntimeError "Cannot read media file <path>: <what>" for files FFmpeg cannot open or decode.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillsong/domain/value_objects/enum_text.h"
#include "quillsong/domain/value_objects/loudness_figures.h"

namespace quillsong {

enum class AudioFormat { MP3, OPUS, M4B, FLAC };

template <>
struct EnumTags<AudioFormat> {
    static constexpr std::string_view name = "AudioFormat";
    static constexpr std::array<std::pair<AudioFormat, std::string_view>, 4> tags{{
        {AudioFormat::MP3, "mp3"},
        {AudioFormat::OPUS, "opus"},
        {AudioFormat::M4B, "m4b"},
        {AudioFormat::FLAC, "flac"},
    }};
};

// The file name extension of the format, with its dot (".mp3", ".opus", ".m4b", ".flac").
std::string extension_of(AudioFormat format);

// A chapter of an encoded file, in seconds from its start.
struct MediaChapter {
    std::string title;
    double start_sec = 0.0;
    double end_sec = 0.0;

    bool operator==(const MediaChapter&) const = default;
};

struct MediaMetadata {
    std::string title;
    std::string artist;  // the author or narrator
    std::string album;
    std::string genre;
    std::string language;  // BCP 47 ("km", "en"); ISO 639-2 ("khm") in ID3's TLAN
    std::string track;     // "3/12": the track number and the count
    std::optional<std::filesystem::path> cover;  // a JPEG or PNG picture
};

struct EncodeSettings {
    AudioFormat format = AudioFormat::MP3;
    int sample_rate = 0;   // 0: the WAV's own rate (Opus: the nearest rate it takes)
    int bitrate_kbps = 0;  // 0: the format's default (MP3 128, Opus 48, AAC 64); FLAC has none
};

// Encodes the 16-bit PCM WAV file `wav` into `output` (see above). Chapters past the end of the
// audio are dropped; each chapter ends where the next starts (the last at the end).
void encode_wav(const std::filesystem::path& wav, const std::filesystem::path& output,
                const EncodeSettings& settings, const MediaMetadata& metadata,
                const std::vector<MediaChapter>& chapters);

// What a player sees in a media file.
struct MediaInfo {
    std::string container;  // FFmpeg's name: "mp3", "ogg", "mov,mp4,m4a,3gp,3g2,mj2", "flac"
    std::string codec;      // "mp3", "opus", "aac", "flac"
    int sample_rate = 0;
    int channels = 0;
    std::int64_t bit_rate = 0;  // of the audio stream, bits per second (0 when not stated)
    double duration_sec = 0.0;
    std::vector<MediaChapter> chapters;
    std::map<std::string, std::string> tags;  // the container's, keys in lower case
    bool has_cover = false;
};

MediaInfo probe_media(const std::filesystem::path& path);

// Decodes the first audio stream of `path` and hands its samples to `sink` in blocks:
// interleaved floats in −1..1 at the file's own rate and channel count.
void decode_audio(
    const std::filesystem::path& path,
    const std::function<void(std::span<const float> samples, int sample_rate, int channels)>& sink);

// The loudness figures of any audio file FFmpeg can decode (MP3, Opus, M4B, FLAC, WAV).
LoudnessFigures measure_media_loudness(const std::filesystem::path& path);

}  // namespace quillsong
