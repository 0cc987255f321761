#pragma once

// Going on with a run kept in the data folder: resume it, redo one of its chunks, and read it
// back chunk by chunk for review. The command-line tool (narrate --resume, redo) and the desktop
// (the chunk list's Redo and Resume) go through these same functions.
//
//   SynthesizeTextUseCase use_case;
//   TTSResult done = resume_stored_run(use_case, audio_dir, "tts_20261213T174500Z_0a1b2c3d");
//   TTSResult redone = redo_stored_chunk(use_case, audio_dir, id, {.chunk = 3, .style = "calm"});
//   std::optional<RunReview> review = review_run(audio_dir / id);
//
// A resume and a redo run the run's own command (its text and settings, read back from the run
// folder) through SynthesizeTextUseCase::execute, so everything said there holds: errors
// propagate, a cancelled or failed one leaves the run incomplete for a later resume.
//
// Plain functions; any thread. The review reads files only.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillsong/application/dto/synthesize_text_command.h"
#include "quillsong/application/dto/tts_result.h"
#include "quillsong/application/usecases/synthesize_text.h"
#include "quillsong/common/cancel.h"
#include "quillsong/common/json.h"
#include "quillsong/domain/value_objects/enum_text.h"
#include "quillsong/domain/value_objects/run_manifest.h"

namespace quillsong {

// Finishes run `run_id` under `audio_dir` in its folder with its own text and settings: the
// chunks already made are kept, the rest is synthesised, and the final assembled; a finished run
// is only assembled again, and delivered to the run's own target. Errors of stored_run_command
// (run_ledger.h) and of execute.
TTSResult resume_stored_run(SynthesizeTextUseCase& use_case, const std::filesystem::path& audio_dir,
                            const std::string& run_id, const CancelProbe& cancelled = {},
                            const ProgressCallback& progress = {});

// Makes chunk `redo.chunk` of the finished run `run_id` again through the repair loop, with the
// redo's edits, assembles the final again and rewrites the trace; the other chunk files stay.
// The ledger's refusals (an incomplete run, no such chunk, a term the chunk does not hold).
// The new take takes the chunk's place only when it passes its checks; a take that does not pass
// ends in RuntimeError "The new take of chunk N did not pass its checks (...)" and, like a model
// error or a stop, leaves the chunk file, the final, the trace and the manifest as they were.
// The final is delivered to `delivery_target`, by default the run's own (its trace's).
TTSResult redo_stored_chunk(SynthesizeTextUseCase& use_case, const std::filesystem::path& audio_dir,
                            const std::string& run_id, const ChunkRedo& redo,
                            const CancelProbe& cancelled = {},
                            const ProgressCallback& progress = {},
                            const std::optional<std::string>& delivery_target = std::nullopt);

// How a chunk of a run stands, for review: made with a passing take at the first attempt, made
// after repairs, kept without a passing take because its spoken length did not fit its text,
// kept without a passing take for another reason (or no audio at all), or not made yet.
enum class ChunkMark { DONE, REPAIRED, LENGTH_MISMATCH, FAILED, PENDING };

template <>
struct EnumTags<ChunkMark> {
    static constexpr std::string_view name = "ChunkMark";
    static constexpr std::array<std::pair<ChunkMark, std::string_view>, 5> tags{{
        {ChunkMark::DONE, "done"},
        {ChunkMark::REPAIRED, "repaired"},
        {ChunkMark::LENGTH_MISMATCH, "length_mismatch"},
        {ChunkMark::FAILED, "failed"},
        {ChunkMark::PENDING, "pending"},
    }};
};

struct ChunkReview {
    int index = 0;                     // 1-based
    std::string text;                  // the chunk's TTS-ready text, as the run made it
    std::string spoken_text;           // the text with the chunk's redo edits applied
    std::string first_words;           // the start of `spoken_text`, for a list (see first_words)
    std::optional<std::string> style;  // the chunk's own direction from a redo; absent: none
    double duration_sec = 0.0;
    double quality_score = 0.0;
    int attempts = 0;
    ChunkMark mark = ChunkMark::PENDING;
    std::vector<std::string> reasons;  // why its kept take fails; empty otherwise
    std::filesystem::path file;        // its WAV file; empty when it has none
    // What listening made of the chunk: "verified", "differs", "unheard", "skipped", "off",
    // "unavailable"; empty for a chunk made before runs listened (or not made yet).
    std::string heard;
    double heard_error_rate = 0.0;  // of the kept take, when it was heard
    bool heard_repaired = false;    // an earlier take was heard to differ, a later one passed
    // The take that was heard to differ (the kept one when the chunk still differs): its
    // transcript and spans ({"kind", "written", "heard", "written_at", "heard_at", ...});
    // empty when none did.
    std::string differing_transcript;
    Json differing_spans = Json::array();
};

struct RunReview {
    std::string run_id;
    RunState state = RunState::INCOMPLETE;
    int chunks_done = 0;
    int chunks_total = 0;
    std::filesystem::path run_dir;
    std::filesystem::path final_file;  // empty until the run was assembled
    int redo_count = 0;                // redos the run has had
    std::vector<ChunkReview> chunks;
};

// The review of the run in `run_dir`; nullopt when the folder has no manifest. Errors of
// read_run_manifest for a damaged one.
std::optional<RunReview> review_run(const std::filesystem::path& run_dir);

// The start of a text for a one-line list: its first `words` words (split at white space), at
// most `max_chars` code points; "..." marks a cut.
std::string first_words(const std::string& text, int words = 8, int max_chars = 48);

// The --say pair that turns `before` (a chunk's text) into `after`, as the redo of a chunk takes
// its edits: the changed stretch, widened to whole words and then word by word until it occurs
// only once in `before`, so that replacing every occurrence changes exactly that place. Empty when
// the texts are equal or `after` is blank after trimming (nothing to say instead).
std::vector<std::pair<std::string, std::string>> say_pairs_for_edit(const std::string& before,
                                                                    const std::string& after);

}  // namespace quillsong
