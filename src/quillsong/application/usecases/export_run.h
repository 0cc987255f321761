#pragma once

// ExportRun: turns a finished narration run into the files people publish. It delivers the run's
// final WAV to a loudness target (the run's own by default), encodes it as MP3, Opus, M4B or
// FLAC beside the final or into an output folder, named after the final and the target
// (final_<run id>.acx.mp3, final_<run id>.podcast.m4b, ...) so exports to different targets
// live side by side, with tags (the run's language too), cover and chapters, writes the
// subtitles beside it too, measures the encoded file again against the target and records the
// export in the run's trace ("audio" "exports").
//
// Chapters: "auto" takes the run's own (its trace's, placed on chunk starts as the final has
// them now; a run traced before chapters were recorded has its text's headings found again);
// "none" writes none; anything else is a file of lines "H:MM:SS[.mmm] Title" (or "MM:SS Title").
//
//   ExportResult r = ExportRun(settings).run({.run_id = id, .format = AudioFormat::M4B});
//
// Errors: InvalidArgumentError "Not a run id: ...", NotFoundError for an unknown run or target,
// RuntimeError "Run <id> has no final file yet; finish it with: quillsong-cli narrate --resume
// <id>", "The final file of run <id> (<path>) is not the one its run made: ..." (its SHA-256
// differs from the trace's; `force` exports it anyway and says so), "Cannot read the chapter
// file <path>", InvalidArgumentError "Chapter file <path> is not a regular file", "... is too
// large: more than 1 MB" and parse_chapter_file's, RuntimeError "The exported file <path> is not
// what was meant: <compare_written's phrases>" (read back after encoding), and those of reading,
// delivering and encoding the files. Runs on the caller's thread; the files it writes replace
// their targets atomically.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillsong/application/usecases/acx_set.h"
#include "quillsong/application/usecases/run_delivery.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/audio/media_encoder.h"

namespace quillsong {

struct ExportRequest {
    std::string run_id;
    AudioFormat format = AudioFormat::MP3;
    std::optional<std::string> target;  // absent: the run's own (its trace's), else "studio"
    std::string chapters = "auto";      // "auto", "none" or a chapter file
    std::optional<std::string> title;   // absent: the first chapter's, or the text's first line
    std::optional<std::string> author;
    std::optional<std::filesystem::path> cover;
    // Where the file goes (made when missing); absent: beside the final WAV.
    std::optional<std::filesystem::path> output_dir;
    // A read-along EPUB 3 (read_along_epub.h) instead of an audio file: the text, the audio as
    // MP3 inside and the sentence timing as media overlays.
    bool epub = false;
    // The ACX file set (acx_set.h) in "<final's name>.acx" instead of one file; with the target
    // "acx" and MP3 only. The credits are narrated as runs of their own with the run's voice
    // and settings, and become the set's first and last files.
    bool acx_set = false;
    std::optional<std::string> credits_open;
    std::optional<std::string> credits_close;
    // Export a final that is not the file its run made (its digest differs from the trace's).
    bool force = false;
};

struct ExportResult {
    std::filesystem::path output;  // the encoded file
    std::filesystem::path final_path;
    RunDelivery delivery;  // the WAV's delivery, timeline and subtitles
    EncodeSettings encoding;
    std::vector<MediaChapter> chapters;  // as written
    DeliveryReport encoded;              // the encoded file measured again, against the same target
    MediaInfo written;                   // the encoded file as a player reads it back
    // The final against the digest its trace recorded: "matches", "forced" (it differs and
    // `force` was given) or "unrecorded" (the trace records none).
    std::string final_check;
    std::optional<AcxSet> acx;                  // the ACX file set, when one was asked for
    std::optional<std::size_t> epub_sentences;  // a read-along EPUB: its timed sentences

    // {"output", "format", "sample_rate", "bitrate_kbps", "target", "delivery", "encoded",
    //  "chapters", "written" (codec, sample_rate, channels, duration_sec, chapters, has_cover:
    //  read back from the file), "final_check", "subtitles"}: what the command prints and the
    //  trace keeps.
    Json to_json() const;
};

// Chapters from a chapter file's text (see above); `name` stands for the file in messages.
// Every line is checked - a time, minutes and seconds below 60, a title of at most 200
// characters, each time after the one before and before `audio_sec` (when given), at most 999
// chapters - and the first wrong one refused: InvalidArgumentError "Chapter file <name>, line
// <n>: want H:MM:SS Title" (or "the title is longer than 200 characters", "<time> is not after
// the chapter before it (<time>)", "<time> is past the end of the audio (<time>)", "more than 999
// chapters"). Linear in the text's length.
std::vector<MediaChapter> parse_chapter_file(const std::string& text, const std::string& name,
                                             std::optional<double> audio_sec = std::nullopt);

// What an encoded file was meant to hold, to compare with what a player reads back.
struct WrittenExpectation {
    std::vector<MediaChapter> chapters;
    double duration_sec = 0.0;
    std::map<std::string, std::string> tags;  // keys in lower case, as probe_media gives them
    bool cover = false;
    std::optional<double> loudness_lufs;  // the delivered WAV's integrated loudness
};

// Every way `written` (and its measured loudness) differs from what was meant, one phrase each
// ("it holds 18 chapters, not the 28 it was given", "chapter 3 starts at 0:01:02.000, not
// 0:01:02.500", "its title tag is missing", "its loudness is -16.0 LUFS, not -19.0"); empty when
// it holds what was meant. Chapter starts within 2 ms, the duration within 0.1 s (encoder
// padding), the loudness within 1 LU (lossy coding).
std::vector<std::string> compare_written(const WrittenExpectation& meant, const MediaInfo& written,
                                         std::optional<double> written_lufs = std::nullopt);

class ExportRun {
  public:
    explicit ExportRun(const config::Settings& settings) : settings_(settings) {}

    ExportResult run(const ExportRequest& request) const;

  private:
    const config::Settings& settings_;
};

}  // namespace quillsong
