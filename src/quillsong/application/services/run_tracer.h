#pragma once

// The run trace: one JSON document per synthesis run that tells what was asked, how the options
// were resolved, how the text was processed, how each chunk fared, how long each stage took and
// which files came out (sizes and SHA-256 digests).
//
// RunTracer owns the document's layout. Each section has a typed record below and one writer in
// run_tracer.cpp; the document a new tracer starts from is the same writers given empty records,
// so a section's keys and their order are stated once. The run records each section as it
// finishes the stage, and the tracer writes the file once, in `finalize`, to
// <traces folder>/<run id>.json: UTF-8, indented by two spaces, Khmer and other non-ASCII text
// unescaped, decimals always with a fraction (1.0), keys in insertion order. Nothing is written
// before `finalize`, so a failed or cancelled run leaves no trace file.
//
//   RunTracer tracer(root, run_id, "rewrite_then_tts", traces_dir);
//   tracer.record_request(TraceRequest::of(request));
//   ...
//   tracer.record_output(run_dir, final_path, chunk_count);
//   const auto path = tracer.finalize(ok, warnings, {}, status);
//
// Threads: a tracer belongs to the one thread that runs the synthesis; it takes no locks. The
// constructor runs `git` twice in the program folder (2 s time-out each, no shell).

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillsong/application/dto/prosody_analysis.h"
#include "quillsong/application/services/final_audio_qa.h"
#include "quillsong/application/services/postprocess_audio.h"
#include "quillsong/application/services/pronunciation_service.h"
#include "quillsong/common/json.h"
#include "quillsong/common/sha256.h"
#include "quillsong/config/settings.h"
#include "quillsong/domain/entities/chunk.h"
#include "quillsong/domain/value_objects/synthesis_options.h"
#include "quillsong/domain/value_objects/synthesis_request.h"

namespace quillsong {

// Every finished trace holds these stage timings (whole milliseconds); unrecorded ones are 0.
inline constexpr std::array<std::string_view, 10> REQUIRED_STAGE_TIMINGS = {
    "resolve",      "normalize", "pronunciation", "chunking",    "prosody",
    "prompt_build", "synthesis", "merge",         "postprocess", "trace_write"};

struct TraceNameVersionHash {
    std::string name;
    std::string version;
    std::string hash;
};

// "request": what the run was asked.
struct TraceRequest {
    std::string preset_name;
    std::string language = "auto";
    bool deterministic_mode = true;
    bool enable_postprocess = true;
    std::string output_filename;
    std::string input_mode = "text";
    std::string requested_by = "unknown";

    // The request's own fields, asked for by the synthesis use case.
    static TraceRequest of(const SynthesisRequest& request);
};

// "resolution": how the preset, the overrides and the catalogues became the run's options.
struct TraceResolution {
    std::string voice_name;
    std::string language_key;
    TraceNameVersionHash profile;
    TraceNameVersionHash pacing;
    std::string merge_preset;
    bool overrides_applied = false;
    std::string deterministic_policy = "unknown";
    std::optional<SynthesisOptions> final_options;  // absent: an empty object
};

// "input_text": the three texts' lengths in code points and a preview of the spoken text.
struct TraceText {
    std::string_view original;
    std::string_view normalized;
    std::string_view tts_ready;
    int chunk_count = 0;
};

// "processing" "quality_repair": what the repair loop did with each chunk.
struct TraceQualityRepair {
    std::string scene_mode;
    Json chunks = Json::array();  // the loop's per-chunk log
    // Instead of `chunks`: the entries given to record_chunk_log, as they came.
    bool chunks_from_log = false;
    Json rejected_chunks = Json::array();  // {"chunk", "reasons"} per rejected chunk
    // Speech requests sent ahead whose answers no chunk took: a cost with nothing to show.
    int first_takes_unused = 0;
};

// "processing": the text stages, the repair loop and the final check.
struct TraceProcessing {
    bool normalized = false;
    std::string pronunciation_preset = "none";
    const PronunciationResult* pronunciation = nullptr;  // absent: no rules, no hints
    const std::vector<ProsodyAnalysis>* plans = nullptr;
    const std::vector<Chunk>* chunks = nullptr;
    std::optional<TraceQualityRepair> quality_repair;
    const FinalQAResult* final_qa = nullptr;
};

// What the trace shows of the builder's prompts: the digest of all of them joined by blank
// lines, the first one's first 200 code points and their number. Taken one prompt at a time, so
// a book's prompts are never held together.
class TracePromptDigest {
  public:
    void add(std::string_view prompt);
    // After the last add.
    std::string hash();
    const std::string& first_preview() const { return first_preview_; }
    std::size_t count() const { return count_; }

  private:
    Sha256 hasher_;
    std::string first_preview_;
    std::size_t count_ = 0;
    std::optional<std::string> hash_;
};

// "prompting": the builder's prompts (without the repair loop's additions) and the model's
// generation, with what a verbatim model was sent instead.
struct TracePrompting {
    std::string template_header;
    const std::vector<std::string>* prompts = nullptr;
    // Instead of `prompts`: their digest.
    TracePromptDigest* prompt_digest = nullptr;
    std::string model;  // empty: the model keys are left out
    std::string model_generation;
    bool model_known = true;
    std::optional<std::string> first_style;  // verbatim models only
};

// "audio" "postprocess": the final file's processing and its measured level.
struct TracePostprocess {
    bool enabled = true;
    int crossfade_ms = 0;
    int target_rms = 0;
    const PostprocessResult* result = nullptr;  // absent: zero figures
};

// "metrics" (except the stage timings): the run's size and the voice it was locked to.
struct TraceMetrics {
    double audio_duration_sec = 0.0;
    int chunk_count = 0;
    long long bytes = 0;
    TraceNameVersionHash profile;
    std::string voice_name;
    std::string voice_fingerprint;
    const std::vector<ProsodyAnalysis>* plans = nullptr;
};

// The plans' mean recommended pace, rounded to 4 decimals; 0.0 for no plans.
double average_recommended_pace(const std::vector<ProsodyAnalysis>& plans);

class RunTracer {
  public:
    // Creates the traces folder (default: project_root/"traces") with its parents, notes the
    // start time, looks up the program folder's commit and branch and builds the document.
    // Folder-creation errors propagate.
    RunTracer(std::filesystem::path project_root, std::string run_id,
              std::string workflow = "rewrite_then_tts",
              std::optional<std::filesystem::path> traces_dir = std::nullopt);
    ~RunTracer();
    RunTracer(const RunTracer&) = delete;
    RunTracer& operator=(const RunTracer&) = delete;

    // "audio" "provider": model, voice_name, sample_rate, channels, sample_width.
    void record_config(const config::TTSConfig& cfg);

    // Each replaces its section with the record's layout.
    void record_request(const TraceRequest& request);
    void record_resolution(const TraceResolution& resolution);
    void record_text(const TraceText& text);
    void record_processing(const TraceProcessing& processing);
    void record_prompting(const TracePrompting& prompting);
    void record_audio_postprocess(const TracePostprocess& postprocess);
    // Replaces "runtime" and adds "voice_consistency" and "prosody"; returns what it recorded
    // (the run result's metrics).
    Json record_metrics(const TraceMetrics& metrics);

    // "resolution" "profile" / "pacing": name, version, hash.
    void record_profile(const std::string& name, const std::string& version,
                        const std::string& profile_hash);
    void record_pacing(const std::string& name, const std::string& version,
                       const std::string& pacing_hash);

    // Merge the mapping one level deep into its section: a given key replaces the value under
    // that key whole (nested objects are not merged), new keys are appended, others stay. A value
    // that is not an object merges nothing. For callers that add keys of their own.
    void record_request(const Json& mapping);
    void record_resolution(const Json& mapping);
    void record_processing(const Json& mapping);
    void record_prompting(const Json& mapping);
    void record_audio_postprocess(const Json& mapping);  // "audio" "postprocess"
    void record_audio(const Json& mapping);              // "audio" itself
    void record_metrics(const Json& mapping);

    // Per-chunk records of a long run kept on disk as they come instead of in memory: from now
    // on the chunk log goes to a file in `folder` (the run folder), one line per entry, read back
    // into its place when the trace is written; the file goes when the tracer does. Without it
    // the log is kept in memory. The trace's text is the same either way. Errors: RuntimeError
    // "Cannot write file: <path> (<reason>)".
    void keep_chunk_log_in(const std::filesystem::path& folder);
    // One chunk's entry of "processing" "quality_repair" "chunks" (see chunks_from_log), in
    // chunk order. Errors as keep_chunk_log_in.
    void record_chunk_log(const Json& entry);

    // Stores max(0, elapsed_ms) under the stage, replacing an earlier value (the stage keeps the
    // position of its first recording).
    void record_stage_timing(std::string_view stage, long long elapsed_ms);
    // The run's chapters, top level "chapters": [{"title", "offset", "chunk"}] (offsets into the
    // run's text, 1-based first chunks). Recorded only for a run with chapters.
    void record_chapters(const Json& chapters);
    // What the import of the run's text left out or changed, top level "import_report":
    // {"running_headers": 261, ...} (ImportReport). Recorded only for a text that came with one.
    void record_import_report(const Json& report);

    // Replaces "input_text": the code-point lengths of the three texts (each absent one counts as
    // `text`), the chunk count and a preview of the first 120 code points of the TTS-ready text.
    void record_text_stats(const std::string& text, int chunks,
                           const std::optional<std::string>& original_text = std::nullopt,
                           const std::optional<std::string>& normalized_text = std::nullopt,
                           const std::optional<std::string>& tts_ready_text = std::nullopt);

    // Lists output_dir's chunk_*.wav files in name order into "audio" "chunks" (size, duration,
    // digest), replaces "artifacts" and "integrity" from the final file, and merges the final
    // file's duration, the chunk count and its size into "metrics" "runtime". `known_digests`
    // (file name -> SHA-256) are the digests the run recorded as it wrote its chunk files: those
    // files are not read again; so is `final_digest`, the final's when it was taken as the
    // final was last read.
    void record_output(const std::filesystem::path& output_dir,
                       const std::filesystem::path& final_path, int chunk_count,
                       const std::map<std::string, std::string>& known_digests = {},
                       const std::optional<std::string>& final_digest = std::nullopt);

    // Sets the end values, fills every missing stage timing, writes the file (atomically
    // replacing an earlier one) and returns its path. When the caller recorded no "trace_write"
    // timing, the measured duration of building the document is stored, so the file always
    // holds all ten stages. Write errors propagate. May be called again.
    std::filesystem::path finalize(bool success = true,
                                   const std::vector<std::string>& warnings = {},
                                   const std::vector<std::string>& errors = {},
                                   const std::string& status = "completed");

    const Json& document() const { return doc_; }
    const std::string& run_id() const { return run_id_; }
    const std::filesystem::path& traces_dir() const { return traces_dir_; }
    std::filesystem::path trace_path() const;
    const std::vector<std::pair<std::string, long long>>& stage_timings() const { return timings_; }

  private:
    void merge_into(Json& section, const Json& mapping);
    // Writes the document to `path` (atomically), piece by piece: its stage timings filled in,
    // the chunk log read back into its place. With `measure_write`, "trace_write" shows how long
    // the writing took up to the stage timings.
    void write_document(const std::filesystem::path& path, bool measure_write);
    // The chunk log's place in the document: the log itself, or the marker its text replaces.
    Json chunk_log_value() const;

    std::filesystem::path project_root_;
    std::string run_id_;
    std::filesystem::path traces_dir_;
    double started_at_ = 0.0;  // seconds since the Unix epoch, with fraction
    std::vector<std::pair<std::string, long long>> timings_;
    Json doc_;
    Json chunk_log_ = Json::array();        // kept in memory without a folder
    std::filesystem::path chunk_log_file_;  // else there
    std::size_t chunk_log_count_ = 0;
};

}  // namespace quillsong
