#pragma once

// The ACX file set of a narration: what ACX/Audible takes for an audiobook, one MP3 per chapter
// in a folder of its own, each checked against every rule ACX sets for a file.
//
//   - one file per chapter (per part when a chapter passes 120 minutes, cut at its quietest
//     moment near an even split), the opening and closing credits as files of their own;
//   - room tone at the head (0.75 s) and the tail (2 s) of every file, made from the run's own
//     quietest half second (after the pause expander), in place of whatever quiet the chapter
//     began or ended with;
//   - each file brought to ACX's level on its own (one gain, peaks limited, pauses expanded:
//     LoudnessDelivery), encoded as MP3 CBR 192 kbps at 44.1 kHz mono with ID3 tags (title,
//     author, album, track number "n/total", genre "Audiobook", language, cover);
//   - every file decoded again and checked: format, RMS −23..−18 dBFS, peaks ≤ −3 dBFS, noise
//     floor ≤ −60 dBFS, head room tone 0.5..1 s, tail room tone 1..5 s, length ≤ 120 minutes,
//     tags present. "acx_check.txt" (a table for people) and "acx_check.json" list every rule
//     per file with its measured figure and pass or fail.
//
//   AcxSet set = write_acx_set({.delivered_wav = wav, .chapters = chapters, .folder = dir, ...});
//   set.passed;   // every rule of every file
//
// Runs on the caller's thread; every file is written atomically. Errors: those of reading,
// delivering and encoding the files.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quillsong/common/json.h"
#include "quillsong/infrastructure/audio/media_encoder.h"

namespace quillsong {

struct AcxSetInput {
    std::filesystem::path delivered_wav;  // the whole narration, at ACX's level
    std::vector<MediaChapter> chapters;   // starts in seconds; none: one file for everything
    std::filesystem::path folder;         // made when missing
    std::filesystem::path scratch;        // a folder for the working WAV files
    std::string book_title;
    std::string author;
    std::string language;
    std::optional<std::filesystem::path> cover;
    // Narrated credits (16-bit PCM WAV files at any level), written as files of their own.
    std::optional<std::filesystem::path> credits_open;
    std::optional<std::filesystem::path> credits_close;
    // The longest a file's speech may be before its chapter is cut into parts: ACX's 120
    // minutes less room for the room tone.
    double max_part_sec = 120.0 * 60.0 - 10.0;
};

struct AcxRule {
    std::string rule;  // "format", "rms", "peak", "noise_floor", "head_room_tone", ...
    std::string measured;
    std::string limit;
    bool passed = false;
};

struct AcxFile {
    std::filesystem::path path;
    std::string title;
    int track = 0;
    double duration_sec = 0.0;
    std::vector<AcxRule> rules;
    bool passed = false;
};

struct AcxSet {
    std::filesystem::path folder;
    std::vector<AcxFile> files;
    std::string room_tone;  // where it came from, in words
    bool passed = false;
    std::filesystem::path check_txt;
    std::filesystem::path check_json;

    // {"folder", "room_tone", "passed", "files": [{"file", "title", "track", "duration_sec",
    //  "passed", "rules": [{"rule", "measured", "limit", "passed"}]}]}
    Json to_json() const;
};

AcxSet write_acx_set(const AcxSetInput& input);

}  // namespace quillsong
