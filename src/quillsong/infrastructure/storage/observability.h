#pragma once

// The run trace: one JSON document per synthesis run that tells what was asked, how the options
// were resolved, how the text was processed, how each chunk fared, how long each stage took and
// which files came out (sizes and SHA-256 digests).
//
// RunTracer builds the document in memory while the run proceeds (one recording call per
// section) and writes it once, in `finalize`, to <traces folder>/<run id>.json: UTF-8, indented by
// two spaces, Khmer and other non-ASCII text unescaped, decimals always with a fraction (1.0),
// keys in insertion order. Nothing is written before `finalize`, so a failed or cancelled run
// leaves no trace file.
//
// Threads: a tracer belongs to the one thread that runs the synthesis; it takes no locks. The
// constructor runs `git` twice in the program folder (2 s time-out each, no shell).

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillsong/common/json.h"
#include "quillsong/config/settings.h"

namespace quillsong {

// Every finished trace holds these stage timings (whole milliseconds); unrecorded ones are 0.
inline constexpr std::array<std::string_view, 10> REQUIRED_STAGE_TIMINGS = {
    "resolve",      "normalize", "pronunciation", "chunking",    "prosody",
    "prompt_build", "synthesis", "merge",         "postprocess", "trace_write"};

// SHA-256 of a file's bytes, read in blocks of 8192 bytes, as 64 lower-case hex digits; the empty
// text when the file is missing or cannot be read.
std::string file_sha256(const std::filesystem::path& path);

// Frame count divided by frame rate, from a PCM WAV file's header; 0.0 when the file is missing,
// unreadable, not a PCM WAV file or its rate is not positive.
double wav_duration_sec(const std::filesystem::path& path);

// The value written as compact JSON with object keys sorted, ", " between items and ": " between
// key and value, non-ASCII unescaped (the text that the object hash digests).
std::string canonical_json(const Json& value);
// SHA-256 of canonical_json(value).
std::string object_hash(const Json& value);

// Version-control commit and branch of a folder, each empty when unknown. Runs
// `git rev-parse HEAD` and `git rev-parse --abbrev-ref HEAD` there with a 2-second time-out each;
// never fails.
struct SourceControlInfo {
    std::string commit;
    std::string branch;
};
SourceControlInfo lookup_source_control(const std::filesystem::path& folder);

class RunTracer {
  public:
    // Creates the traces folder (default: project_root/"traces") with its parents, notes the
    // start time, looks up the program folder's commit and branch and builds the document.
    // Folder-creation errors propagate.
    RunTracer(std::filesystem::path project_root, std::string run_id,
              std::string workflow = "rewrite_then_tts",
              std::optional<std::filesystem::path> traces_dir = std::nullopt);

    // "audio" "provider": model, voice_name, sample_rate, channels, sample_width.
    void record_config(const config::TTSConfig& cfg);
    // "resolution" "profile" / "pacing": name, version, hash.
    void record_profile(const std::string& name, const std::string& version,
                        const std::string& profile_hash);
    void record_pacing(const std::string& name, const std::string& version,
                       const std::string& pacing_hash);

    // Merge the mapping one level deep into its section: a given key replaces the value under
    // that key whole (nested objects are not merged), new keys are appended, others stay. A value
    // that is not an object merges nothing.
    void record_request(const Json& mapping);
    void record_resolution(const Json& mapping);
    void record_processing(const Json& mapping);
    void record_prompting(const Json& mapping);
    void record_audio_postprocess(const Json& mapping);  // "audio" "postprocess"
    void record_metrics(const Json& mapping);

    // Stores max(0, elapsed_ms) under the stage, replacing an earlier value (the stage keeps the
    // position of its first recording).
    void record_stage_timing(std::string_view stage, long long elapsed_ms);

    // Replaces "input_text": the code-point lengths of the three texts (each absent one counts as
    // `text`), the chunk count and a preview of the first 120 code points of the TTS-ready text.
    void record_text_stats(const std::string& text, int chunks,
                           const std::optional<std::string>& original_text = std::nullopt,
                           const std::optional<std::string>& normalized_text = std::nullopt,
                           const std::optional<std::string>& tts_ready_text = std::nullopt);

    // Lists output_dir's chunk_*.wav files in name order into "audio" "chunks" (size, duration,
    // digest), replaces "artifacts" and "integrity" from the final file, and merges the final
    // file's duration, the chunk count and its size into "metrics" "runtime".
    void record_output(const std::filesystem::path& output_dir,
                       const std::filesystem::path& final_path, int chunk_count);

    // Sets the end values, fills every missing stage timing, writes the file (atomically
    // replacing an earlier one) and returns its path. When the caller recorded no "trace_write"
    // timing, the measured duration of the first write is stored and the file written again, so
    // the file always holds all ten stages. Write errors propagate. May be called again.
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
    // The document as the file holds it (stage timings filled in).
    std::string document_text();
    void write_document();

    std::filesystem::path project_root_;
    std::string run_id_;
    std::filesystem::path traces_dir_;
    double started_at_ = 0.0;  // seconds since the Unix epoch, with fraction
    std::vector<std::pair<std::string, long long>> timings_;
    Json doc_;
};

// A few identifying values read back from a trace document (flat layout, sections at the top
// level). Immutable once built.
struct RunTrace {
    std::string trace_id;
    std::string request_hash;
    std::string preset_hash;
    std::string prompt_hash;
    std::string pronunciation_dict_version;
    std::string provider_version;
    Json chunk_settings = Json::object();
    Json postprocess_settings = Json::object();
    std::filesystem::path trace_path;
    Json payload = Json::object();

    const std::string& run_id() const { return trace_id; }

    // Throws InvalidArgumentError "The run trace <path> is nested deeper than 256 levels" for a
    // document that no trace is (reading it follows the nesting on the stack, so a hostile file
    // could exhaust it).
    static RunTrace from_payload(const std::filesystem::path& trace_path, const Json& payload);
};

}  // namespace quillsong
