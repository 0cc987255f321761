#pragma once

// What a run delivers besides its final WAV: the final brought to the run's delivery target
// (loudness_delivery.h), where each chunk landed in it, the chapters placed on those times and
// the subtitles ("<final>.srt" and "<final>.vtt" next to the final file). Shared by a narration
// run, which delivers its final in place, and the export of a finished run.
//
//   RunDelivery made = deliver_run({.final_path = final, .run_dir = dir, ...});
//   tracer.record_audio(made.trace_section());
//
// Runs on the caller's thread. Errors: those of reading and writing the files.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillsong/application/services/loudness_delivery.h"
#include "quillsong/application/services/run_timeline.h"
#include "quillsong/common/json.h"
#include "quillsong/domain/entities/chunk.h"
#include "quillsong/domain/value_objects/chapter_mark.h"
#include "quillsong/infrastructure/audio/wav_writer.h"
#include "quillsong/presets/delivery_targets.h"

namespace quillsong {

struct RunDeliveryInput {
    std::filesystem::path final_path;  // the assembled final WAV
    std::filesystem::path run_dir;     // with the chunk files
    // Where the delivered audio goes: the final itself (a narration run) or another WAV file.
    std::filesystem::path delivered_path;
    const presets::delivery::DeliveryTarget* target = nullptr;
    std::vector<std::string> chunk_texts;  // the spoken text of each chunk
    // The book's words of each chunk (book_words.h), which the subtitles show and the headings
    // are matched in; empty: the spoken texts.
    std::vector<std::string> shown_texts;
    std::vector<SemanticBoundaryType> boundaries;  // how each chunk ends
    // A cast's run: each chunk's turns (speaker, shown and spoken text), cut into cues of one
    // speaker each, which the WebVTT subtitles name; empty for a run without a cast.
    std::vector<std::vector<CueTurn>> chunk_turns;
    std::string text;  // the text the run was given
    // The run's chapters as (title, first chunk), when the run was given chapters; empty: the
    // text's headings (detect_chapters), placed on the chunks.
    std::vector<std::pair<std::string, int>> chapter_chunks;
    WavConfig cfg;
    int crossfade_ms = 80;
    bool write_subtitles = true;
    // The final is already at the target: it is only measured and checked, never rewritten.
    bool assess_only = false;
    // The final's figures, when they were measured as it was read for its check (with the true
    // peak where the target reads it): the final is then not read again to measure it.
    std::optional<LoudnessFigures> final_figures;
};

struct RunDelivery {
    DeliveryReport report;
    std::vector<ChunkSpan> spans;
    std::vector<PlacedChapter> chapters;
    std::filesystem::path srt_path;  // empty when not written
    std::filesystem::path vtt_path;
    std::size_t cue_count = 0;

    // For the trace's "audio": {"delivery": report, "timeline": chunks and chapters,
    // "subtitles": {"srt", "vtt", "cues"}}.
    Json trace_section() const;
};

RunDelivery deliver_run(const RunDeliveryInput& input);

// The delivery target recorded in a run's trace ("audio" "delivery" "target"); nullopt when the
// trace is missing, unreadable or has none (a run made before delivery targets).
std::optional<std::string> traced_delivery_target(const std::filesystem::path& trace_path);
// The same from a trace already read.
std::optional<std::string> traced_delivery_target(const Json& trace);

// "<final without its extension><extension>": final_x.wav -> final_x.srt.
std::filesystem::path beside_final(const std::filesystem::path& final_path,
                                   const std::string& extension);

}  // namespace quillsong
