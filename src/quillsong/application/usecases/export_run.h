#pragma once

// ExportRun: turns a finished narration run into the files people publish. It delivers the run's
// final WAV to a loudness target (the run's own by default), encodes it as MP3, Opus, M4B or
// FLAC beside the final (final_<run id>.mp3, ...) with tags, cover and chapters, writes the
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
// <id>", "Cannot read the chapter file <path>" and InvalidArgumentError "Chapter file <path>,
// line <n>: want H:MM:SS Title", and those of reading, delivering and encoding the files. Runs on
// the caller's thread; the files it writes replace their targets atomically.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
};

struct ExportResult {
    std::filesystem::path output;  // the encoded file
    std::filesystem::path final_path;
    RunDelivery delivery;  // the WAV's delivery, timeline and subtitles
    EncodeSettings encoding;
    std::vector<MediaChapter> chapters;  // as written
    DeliveryReport encoded;              // the encoded file measured again, against the same target

    // {"output", "format", "sample_rate", "bitrate_kbps", "target", "delivery", "encoded",
    //  "chapters", "subtitles"}: what the command prints and the trace keeps.
    Json to_json() const;
};

// Chapters from a chapter file's text (see above); `name` stands for the file in messages.
std::vector<MediaChapter> parse_chapter_file(const std::string& text, const std::string& name);

class ExportRun {
  public:
    explicit ExportRun(const config::Settings& settings) : settings_(settings) {}

    ExportResult run(const ExportRequest& request) const;

  private:
    const config::Settings& settings_;
};

}  // namespace quillsong
