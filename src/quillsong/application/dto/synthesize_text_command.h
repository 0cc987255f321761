#pragma once

// The input of one narration run: the text and the user's choices. A plain value record built by
// the caller (desktop worker, command-line tool); SynthesizeTextUseCase::execute checks it.
//
//   SynthesizeTextCommand cmd{.text = text, .voice = "kore", .pacing = "narration_medium"};

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillsong/application/services/cast_service.h"
#include "quillsong/common/json.h"
#include "quillsong/domain/value_objects/chapter_mark.h"
#include "quillsong/domain/value_objects/import_report.h"

namespace quillsong {

class UsageLedger;

// A redo of one chunk of a finished run: it is synthesised again through the repair loop, with
// `say` replacing terms in its spoken text (literally, every occurrence) and `style` as its
// delivery direction, and the final assembled again. The edits replace any earlier redo's.
struct ChunkRedo {
    int chunk = 0;                                         // 1-based
    std::vector<std::pair<std::string, std::string>> say;  // term -> spoken
    std::optional<std::string> style;
};

struct SynthesizeTextCommand {
    std::string text;  // required: a text blank after trimming fails the run
    // Where the text's chapters start (code point offsets into `text`). With chapters, each
    // chapter's text is prepared and chunked on its own, so no chunk spans a chapter boundary and
    // the chunk before one ends with the long pause; the trace and the run manifest list the
    // chapters with the chunk each starts at ("chapters": [{"title", "offset", "chunk"}]).
    // Without, the run is what it always was.
    ChapterMarks chapters;
    // What the import that gave the text left out of it or changed (running headers, page
    // numbers, ...); the trace keeps it under "import_report". Empty for a text typed or given
    // as it is. It is no part of the request: a resumed run writes none.
    ImportReport import_report;
    // Who speaks each quoted line, in which voice (cast_service.h): each chunk is cut into turns,
    // spoken by their speakers. Absent: one voice for the whole text.
    std::optional<application::Cast> cast;
    std::string voice = "charon";
    std::string pacing = "teacher_medium";
    std::string profile = "teacher_strict";
    std::string language = "km_teaching";
    std::optional<std::string> pronunciation = "km_translit";
    std::optional<std::string> style;
    std::optional<std::string> output_filename;  // absent: "final_<run id>.wav"
    std::optional<std::string> model;            // speech model; absent: the settings' choice
    bool deterministic_mode = true;
    Json parameter_overrides = Json::object();  // option name -> value
    std::vector<std::pair<std::string, std::string>> pronunciation_overrides;  // term -> spoken
    bool inject_phonetic_hints = false;
    int crossfade_ms = 80;
    int target_rms = 1600;
    // The delivery target the final file is brought to (presets/delivery_targets.h): "studio"
    // leaves it at `target_rms` as assembled; "acx", "podcast", "broadcast" apply one gain and
    // limit peaks to their standard. Unknown names fail before anything is sent.
    std::string delivery_target = "studio";

    // Continue the run of this id in its run folder instead of starting a new one: every chunk
    // the run already made from the same request is taken as it is. The run's settings must be
    // the same unless `reuse_unchanged` is set.
    std::optional<std::string> resume_run_id;
    // Take every chunk whose request is unchanged from the chunk store (and, when resuming, from
    // the run folder), even though the text or the settings changed.
    bool reuse_unchanged = false;
    // With `resume_run_id`: make this chunk again (see ChunkRedo).
    std::optional<ChunkRedo> redo;

    // Where the run's files go, for a caller that keeps its runs together (a batch): the folder
    // that holds the run folder (absent: the data folder's "audio"), the folder of the trace
    // (absent: the data folder's "traces"), and the id a new run takes (absent: a fresh one; it
    // must be a run id, and is ignored with `resume_run_id`).
    std::optional<std::filesystem::path> runs_dir;
    std::optional<std::filesystem::path> traces_dir;
    std::optional<std::string> run_id;
    // The run's usage ledger, shared with the steps around the speech (a rewrite before it,
    // video prompts beside it) so one run is counted in one place; absent: the run makes its own
    // from the settings' prices and MAX_COST_USD.
    std::shared_ptr<UsageLedger> usage;
};

}  // namespace quillsong
