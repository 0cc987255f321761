/*
 * Collects what a synthesis run did into one JSON document, doc_, and writes it out at the end.
 * Free functions turn a typed record into a section's JSON; the constructor calls them with empty
 * records, so the keys stand in their final order from the start. The record methods then replace
 * or merge sections, while stage timings wait in timings_ and the per-chunk log in chunk_log_ or a
 * file. finalize sets the end values and calls write_document, which puts the timings and the log
 * into the text. Sections must be recorded before finalize, and the tracer must outlive it,
 * because its destructor deletes the log file.
 */
#include "quillsong/application/services/run_tracer.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>
#include <utility>

#include "quillsong/common/clock_text.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/platform.h"
#include "quillsong/common/sha256.h"
#include "quillsong/common/utf8.h"
#include "quillsong/domain/value_objects/enum_text.h"
#include "quillsong/infrastructure/storage/json_safe.h"
#include "quillsong/infrastructure/storage/observability.h"

namespace quillsong {
namespace {

namespace fs = std::filesystem;

// Seconds since the Unix epoch with their fraction, from the system clock because the value is
// also shown as a date. write_document measures its own elapsed time with steady_clock instead.
double wall_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The cast cuts the fraction off and does not round: 1700000000.9 becomes 1700000000.
long long whole_seconds(double seconds) {
    return static_cast<long long>(seconds);
}

// Both file system calls take an error_code, so nothing is thrown for a path that cannot be
// examined. A result of 0 can therefore mean an empty file, a missing one, a directory or a failed
// query.
std::uintmax_t file_size_or_zero(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        return 0;
    }
    const auto size = fs::file_size(path, error);
    return error ? 0 : size;
}

// --- The sections' layouts: one writer per section, used for the first document and for every
// recording, so a section's keys and their order are stated here only.

Json name_version_hash_json(const TraceNameVersionHash& value) {
    Json out = Json::object();
    out["name"] = value.name;
    out["version"] = value.version;
    out["hash"] = value.hash;
    return out;
}

Json request_json(const TraceRequest& request) {
    Json out = Json::object();
    out["preset_name"] = request.preset_name;
    out["language"] = request.language;
    out["deterministic_mode"] = request.deterministic_mode;
    out["enable_postprocess"] = request.enable_postprocess;
    out["output_filename"] = request.output_filename;
    out["input_mode"] = request.input_mode;
    out["requested_by"] = request.requested_by;
    return out;
}

// Without options the result is {}, not null, so "final_options" is an object in the first
// document as well.
Json final_options_json(const std::optional<SynthesisOptions>& options) {
    Json out = Json::object();
    if (!options) {
        return out;
    }
    out["voice"] = options->voice();
    out["pacing"] = options->pacing();
    out["profile"] = options->profile();
    out["language"] = options->language();
    out["temperature"] = options->temperature();
    out["speaking_rate"] = options->speaking_rate();
    out["pause_policy"] = to_text(options->pause_policy());
    out["style_strength"] = options->style_strength();
    out["consistency_mode"] = to_text(options->consistency_mode());
    return out;
}

Json resolution_json(const TraceResolution& resolution) {
    Json out = Json::object();
    out["voice_name"] = resolution.voice_name;
    out["language_key"] = resolution.language_key;
    out["profile"] = name_version_hash_json(resolution.profile);
    out["pacing"] = name_version_hash_json(resolution.pacing);
    // The three merge facts are flat fields in the record but are nested under "merge_trace" in
    // the document.
    Json merge_trace = Json::object();
    merge_trace["preset"] = resolution.merge_preset;
    merge_trace["overrides_applied"] = resolution.overrides_applied;
    merge_trace["deterministic_policy"] = resolution.deterministic_policy;
    out["merge_trace"] = merge_trace;
    out["final_options"] = final_options_json(resolution.final_options);
    return out;
}

// The record holds views, not copies. The lengths and the preview are computed here, so the
// caller's strings need to live only until this call returns.
Json text_json(const TraceText& text) {
    Json out = Json::object();
    out["original_length"] = utf8::length(text.original);
    out["normalized_length"] = utf8::length(text.normalized);
    out["tts_ready_length"] = utf8::length(text.tts_ready);
    out["chunk_count"] = text.chunk_count;
    out["preview"] = utf8::left(text.tts_ready, 120);
    return out;
}

// The chunk log's place holder in a document whose log is kept in a file: a text no value of a
// trace holds (it starts with a control character), replaced by the log's text when written.
constexpr const char* kChunkLogMarker = "\x01quillsong:chunk_log";
constexpr const char* kChunkLogFileName = "trace_chunks.jsonl";
// What "trace_write" holds while the document is built, so that the measured time can be put in
// its place in the text.
constexpr long long kUntimedWrite = -1;

// Turns the record's pointers into JSON at once and keeps none of them, so what they point to may
// go after the call. `chunk_log` is what goes under "quality_repair" "chunks" when the record asks
// for the log: the entries themselves or the marker that write_document replaces.
Json processing_json(const TraceProcessing& processing, const Json& chunk_log) {
    static const std::vector<ProsodyAnalysis> no_plans;
    static const std::vector<Chunk> no_chunks;
    // Both branches are lvalues of the same type, so the reference binds to the caller's vector or
    // to the static empty one and nothing is copied. The static ones also outlive the reference.
    const auto& plans = processing.plans != nullptr ? *processing.plans : no_plans;
    const auto& chunks = processing.chunks != nullptr ? *processing.chunks : no_chunks;

    Json out = Json::object();
    out["normalization"] = {{"applied", processing.normalized},
                            {"normalizer_version", processing.normalized ? "1.0" : ""}};

    Json pronunciation = Json::object();
    pronunciation["preset"] = processing.pronunciation_preset;
    Json rules = Json::array();
    Json hints = Json::object();
    if (processing.pronunciation != nullptr) {
        rules = processing.pronunciation->applied_rules;
        for (const auto& [word, hint] : processing.pronunciation->phonetic_hints) {
            hints[word] = hint;
        }
    }
    pronunciation["rules_applied"] = rules;
    // Counted on the JSON object and not on the source, so it always equals the number of distinct
    // words listed below it.
    pronunciation["hint_count"] = hints.size();
    pronunciation["phonetic_hints"] = hints;
    out["pronunciation"] = pronunciation;

    Json prosody = Json::object();
    Json rhythm_types = Json::array();
    for (const auto& plan : plans) {
        rhythm_types.push_back(plan.rhythm_type);
    }
    prosody["chunk_count"] = plans.size();
    prosody["avg_recommended_pace"] = average_recommended_pace(plans);
    prosody["rhythm_types"] = rhythm_types;
    out["prosody"] = prosody;

    Json chunk_entries = Json::array();
    for (const auto& chunk : chunks) {
        Json entry = Json::object();
        entry["index"] = chunk.index();
        entry["char_count"] = chunk.char_count();
        entry["boundary_type"] = to_text(chunk.semantic_boundary_type());
        chunk_entries.push_back(std::move(entry));
    }
    Json chunking = Json::object();
    chunking["strategy"] = "semantic";
    chunking["adaptive"] = true;
    chunking["chunks"] = chunk_entries;
    out["chunking"] = chunking;

    // The key is absent, not empty, for a run without a repair loop; the same holds for
    // "final_audio_qa" below. A reader must test for both.
    if (processing.quality_repair) {
        Json repair = Json::object();
        repair["enabled"] = true;
        repair["max_retry_attempts"] = 3;
        repair["consistency_lock"] = true;
        repair["scene_mode"] = processing.quality_repair->scene_mode;
        // The record's own `chunks` are ignored once chunks_from_log is set.
        repair["chunks"] = processing.quality_repair->chunks_from_log
                               ? chunk_log
                               : processing.quality_repair->chunks;
        repair["rejected_chunks"] = processing.quality_repair->rejected_chunks;
        repair["first_takes_unused"] = processing.quality_repair->first_takes_unused;
        out["quality_repair"] = repair;
    }
    if (processing.final_qa != nullptr) {
        out["final_audio_qa"] = processing.final_qa->to_dict();
    }
    return out;
}

// The prompts arrive either as a whole list or as a running digest, and the digest wins when both
// are set. The two branches give the same hash, preview and count for the same prompts, so a
// change to the separator or the preview length here has to be made in TracePromptDigest::add too.
Json prompting_json(const TracePrompting& prompting) {
    static const std::vector<std::string> no_prompts;
    const auto& prompts = prompting.prompts != nullptr ? *prompting.prompts : no_prompts;
    const std::string& header = prompting.template_header;

    Json out = Json::object();
    out["template_header"] = header;
    // Read from the header's ending: an empty header gives "", one such as "SCENE_V3" gives "3.0"
    // and any other gives "1.0".
    out["template_version"] = header.empty() ? "" : utf8::ends_with(header, "_V3") ? "3.0" : "1.0";
    if (prompting.prompt_digest != nullptr) {
        // Not const, because hash() stores its result on the first call.
        TracePromptDigest& digest = *prompting.prompt_digest;
        out["prompt_hash"] = digest.hash();
        out["first_prompt_preview"] = digest.first_preview();
        out["prompt_count"] = digest.count();
    } else {
        out["prompt_hash"] =
            prompts.empty() ? std::string() : sha256_hex(utf8::join(prompts, "\n\n"));
        out["first_prompt_preview"] = prompts.empty() ? std::string() : utf8::left(prompts[0], 200);
        out["prompt_count"] = prompts.size();
    }
    // An empty model name drops all three model keys, so the first document, built from an empty
    // record, has none of them.
    if (!prompting.model.empty()) {
        out["model"] = prompting.model;
        out["model_generation"] = prompting.model_generation;
        out["model_known"] = prompting.model_known;
    }
    if (prompting.first_style) {
        out["first_style"] = *prompting.first_style;
    }
    return out;
}

// A null pointer stands for no configuration yet: the strings are empty and the figures 0. The
// language code and the voice description appear only when they are set, so their keys may be
// missing even from a recorded configuration.
Json provider_json(const config::TTSConfig* cfg) {
    Json out = Json::object();
    out["model"] = cfg != nullptr ? cfg->model : "";
    out["voice_name"] = cfg != nullptr ? cfg->voice_name : "";
    if (cfg != nullptr && !cfg->language_code.empty()) {
        out["language_code"] = cfg->language_code;
    }
    if (cfg != nullptr && !cfg->voice_description.empty()) {
        out["voice_description"] = cfg->voice_description;
    }
    out["sample_rate"] = cfg != nullptr ? cfg->sample_rate : 0;
    out["channels"] = cfg != nullptr ? cfg->channels : 0;
    out["sample_width"] = cfg != nullptr ? cfg->sample_width : 0;
    return out;
}

Json postprocess_json(const TracePostprocess& postprocess) {
    // Null until the final audio has been processed; the three measured figures are then 0, while
    // the settings above them still show what was asked.
    const PostprocessResult* result = postprocess.result;
    Json out = Json::object();
    out["enabled"] = postprocess.enabled;
    out["crossfade_ms"] = postprocess.crossfade_ms;
    out["target_rms"] = postprocess.target_rms;
    out["output_rms"] = result != nullptr ? result->output_rms : 0;
    out["output_peak"] = result != nullptr ? result->output_peak : 0;
    out["audio_duration_sec"] = result != nullptr ? result->output_duration_sec : 0.0;
    return out;
}

// Leaves out "wall_clock_duration_sec": the constructor puts that key in front of these three, and
// finalize sets it whatever happened to the section in between.
Json runtime_json(double audio_duration_sec, int chunk_count, long long bytes) {
    Json out = Json::object();
    out["audio_duration_sec"] = audio_duration_sec;
    out["chunk_count"] = chunk_count;
    out["bytes"] = bytes;
    return out;
}

}  // namespace

// The separator goes in before each prompt except the first, so adding "a" and then "b" hashes
// "a\n\nb", just as joining the whole list would. The preview is taken while count_ is still 0, so
// the count must be raised last.
void TracePromptDigest::add(std::string_view prompt) {
    if (count_ == 0) {
        first_preview_ = utf8::left(prompt, 200);
    } else {
        hasher_.update("\n\n");
    }
    hasher_.update(prompt);
    ++count_;
}

// The first call fixes the value and later calls return the stored one. A prompt added after that
// would raise count() but leave this hash unchanged. With no prompts the result is an empty
// string, not the digest of empty input.
std::string TracePromptDigest::hash() {
    if (!hash_) {
        hash_ = count_ == 0 ? std::string() : hasher_.hex_digest();
    }
    return *hash_;
}

TraceRequest TraceRequest::of(const SynthesisRequest& request) {
    return {.preset_name = request.preset_name(),
            .language = request.language(),
            .deterministic_mode = request.deterministic_mode(),
            .enable_postprocess = request.enable_postprocess(),
            .output_filename = request.output_filename(),
            .input_mode = "text",
            .requested_by = "application_usecase"};
}

// The divisor is at least 1, so no plans give 0.0 / 1 = 0.0 and not a division by zero. Paces of
// 0.9, 1.0 and 1.05 sum to 2.95 and give 0.9833.
double average_recommended_pace(const std::vector<ProsodyAnalysis>& plans) {
    double sum = 0.0;
    for (const auto& plan : plans) {
        sum += plan.recommended_pace;
    }
    return round_decimal(sum / static_cast<double>(std::max<std::size_t>(1, plans.size())), 4);
}

// Members are initialised in the order the class declares them, with project_root_ ahead of
// traces_dir_. The default folder is built from the member, since the parameter has been moved
// from by then; moving traces_dir_ up in the class would break this.
RunTracer::RunTracer(fs::path project_root, std::string run_id, std::string workflow,
                     std::optional<fs::path> traces_dir)
    : project_root_(std::move(project_root)),
      run_id_(std::move(run_id)),
      traces_dir_(traces_dir ? *traces_dir : project_root_ / "traces") {
    fs::create_directories(traces_dir_);
    // Taken before the source control lookup, so the time spent there counts towards the run's
    // duration.
    started_at_ = wall_clock_seconds();
    const SourceControlInfo source = lookup_source_control(project_root_);

    doc_ = Json::object();
    doc_["schema"] = {{"name", "quillsong_trace"}, {"version", "2.0"}};
    // The end values are entered now with zeros and empty text. finalize assigns to the same keys,
    // which keeps their place next to the start values.
    Json run = Json::object();
    run["run_id"] = run_id_;
    run["workflow"] = workflow;
    run["started_at_unix"] = whole_seconds(started_at_);
    run["started_at_iso"] = utc_iso(started_at_);
    run["finished_at_unix"] = 0;
    run["finished_at_iso"] = "";
    run["wall_clock_duration_sec"] = 0.0;
    run["status"] = "running";
    doc_["run"] = run;
    doc_["source_control"] = {{"git_commit", source.commit}, {"git_branch", source.branch}};
    // The braces make a record with its default values, so an unrecorded section shows those
    // defaults, such as "unknown" for "requested_by".
    doc_["request"] = request_json({});
    doc_["resolution"] = resolution_json({});
    doc_["input_text"] = text_json({});
    doc_["processing"] = processing_json({}, Json::array());
    doc_["prompting"] = prompting_json({});

    Json audio = Json::object();
    audio["provider"] = provider_json(nullptr);
    audio["postprocess"] = postprocess_json({});
    audio["chunks"] = Json::array();
    doc_["audio"] = audio;

    Json metrics = Json::object();
    Json runtime = Json::object();
    runtime["wall_clock_duration_sec"] = 0.0;
    // update appends the three size keys after the wall clock duration entered just before.
    runtime.update(runtime_json(0.0, 0, 0));
    metrics["runtime"] = runtime;
    // Stays empty until write_document fills it from timings_, so document() shows no timings
    // before the trace is written.
    metrics["stage_timings_ms"] = Json::object();
    doc_["metrics"] = metrics;

    Json artifacts = Json::object();
    artifacts["output_dir"] = "";
    artifacts["final_file"] = "";
    artifacts["trace_file"] = "";
    artifacts["chunk_files"] = Json::array();
    doc_["artifacts"] = artifacts;
    doc_["integrity"] = {{"final_size_bytes", 0}, {"final_sha256", ""}};
    Json status = Json::object();
    status["success"] = true;
    status["warnings"] = Json::array();
    status["errors"] = Json::array();
    doc_["status"] = status;
}

// Depends only on the folder and the run id, so a second finalize replaces the first one's file,
// and so does another tracer with the same folder and id.
fs::path RunTracer::trace_path() const {
    return traces_dir_ / (run_id_ + ".json");
}

// Merges the top level only. Merging {"b": {"y": 2}} into {"a": 1, "b": {"x": 1}} gives {"a": 1,
// "b": {"y": 2}}: "x" is lost because the value under "b" is replaced whole. A section that is not
// an object is emptied first, as it could not take keys.
void RunTracer::merge_into(Json& section, const Json& mapping) {
    if (!section.is_object()) {
        section = Json::object();
    }
    const Json safe = safe_dict(mapping);
    for (const auto& [key, value] : safe.items()) {
        section[key] = value;
    }
}

void RunTracer::record_config(const config::TTSConfig& cfg) {
    // Only "provider" changes; the chunk list and the postprocess figures beside it stay.
    doc_["audio"]["provider"] = provider_json(&cfg);
}

void RunTracer::record_request(const TraceRequest& request) {
    doc_["request"] = request_json(request);
}

void RunTracer::record_resolution(const TraceResolution& resolution) {
    doc_["resolution"] = resolution_json(resolution);
}

void RunTracer::record_text(const TraceText& text) {
    doc_["input_text"] = text_json(text);
}

// A log kept in memory is copied into the document here, so entries recorded after this call do
// not reach it. Call this once the last chunk's entry is in. With the log in a file only the
// marker is stored, and the entries are read at write time.
void RunTracer::record_processing(const TraceProcessing& processing) {
    doc_["processing"] = processing_json(processing, chunk_log_value());
}

RunTracer::~RunTracer() {
    if (!chunk_log_file_.empty()) {
        std::error_code ignored;
        // Uses the error_code overload because an exception leaving a destructor would end the
        // program. A file that is already gone is no error.
        fs::remove(chunk_log_file_, ignored);
    }
}

Json RunTracer::chunk_log_value() const {
    return chunk_log_file_.empty() ? chunk_log_ : Json(kChunkLogMarker);
}

namespace {

// `mode` decides what happens to earlier content: "wb" starts the file anew and "ab" adds to its
// end. The file is opened and closed within the call, so no handle stays open between entries.
void append_text(const fs::path& path, std::string_view text, const char* mode) {
    std::FILE* file = open_file(path, mode);
    const bool written =
        file != nullptr && std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Saved before fclose, which may set errno itself and hide why the write failed.
    const int why = errno;
    // Closing flushes the buffer, so a full disk may show up only here; that is why its result
    // counts as much as the write's. The file is closed after a failed write too.
    const bool closed = file != nullptr && std::fclose(file) == 0;
    if (!written || !closed) {
        throw RuntimeError("Cannot write file: " + path.string() + " (" +
                           std::generic_category().message(why) + ")");
    }
}

// The log's entries, one compact line each, handed to `put` as the array the document's pretty
// print would hold at `indent` (the indentation of the line that names it), entry by entry.
void put_chunk_log(const fs::path& path, std::size_t indent,
                   const std::function<void(std::string_view)>& put) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw RuntimeError("Cannot read file: " + path.string());
    }
    // Entries sit one level deeper than the line that names the array. In the trace, "chunks"
    // stands at 6 spaces, so entries start at 8 and the closing bracket returns to 6.
    const std::string inner(indent + 2, ' ');
    std::string piece;
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        if (line.empty()) {
            continue;
        }
        // The stored line is compact, so it is parsed and printed again with the document's own
        // printer. Only one entry is held at a time, however long the log is.
        const std::string entry = dump_json(Json::parse(line));
        piece = first ? "[\n" : ",\n";
        first = false;
        piece += inner;
        // Adds the indentation after each line break of the entry. Such breaks are always layout,
        // since JSON writes a line break inside a string as \n, so no text value is altered.
        for (const char c : entry) {
            piece += c;
            if (c == '\n') {
                piece += inner;
            }
        }
        put(piece);
    }
    // `first` is still set when the file held no entry; no opening bracket has gone out yet, so
    // the empty array is written whole.
    if (first) {
        put("[]");
        return;
    }
    put("\n" + std::string(indent, ' ') + "]");
}

// A file written piece by piece in place of `path` (see PendingFile).
class PieceWriter {
  public:
    // If opening fails, the exception leaves the constructor and ~PieceWriter does not run, but
    // pending_ is already built and is destroyed as usual.
    explicit PieceWriter(const fs::path& path) : pending_(path) {
        file_ = open_file(pending_.path(), "wb");
        if (file_ == nullptr) {
            fail(errno);
        }
    }
    // Closes the file when an error kept commit from being reached. This body runs before the
    // members are destroyed, so the handle is closed by the time pending_ goes.
    ~PieceWriter() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    // The object owns an open FILE; a copy would close the same handle a second time.
    PieceWriter(const PieceWriter&) = delete;
    PieceWriter& operator=(const PieceWriter&) = delete;

    void put(std::string_view piece) {
        if (std::fwrite(piece.data(), 1, piece.size(), file_) != piece.size()) {
            fail(errno);
        }
    }
    void commit() {
        // file_ is cleared before closing because a FILE must not be closed twice, even when
        // fclose reports an error. After this call put must not be used, as there is no file left.
        std::FILE* file = std::exchange(file_, nullptr);
        if (std::fclose(file) != 0) {
            fail(errno);
        }
        // Reached only after a successful close, so the target is not replaced by a text whose
        // last buffer failed to reach the file.
        pending_.commit();
    }

  private:
    // Names the target and not the pending file, since that is the path the caller asked for.
    [[noreturn]] void fail(int why) const {
        throw RuntimeError("Cannot write file: " + pending_.target().string() + " (" +
                           std::generic_category().message(why) + ")");
    }
    PendingFile pending_;
    std::FILE* file_ = nullptr;
};

}  // namespace

// Entries already recorded in memory are moved to the file first, so switching in the middle of a
// run keeps them and their order. The path is stored before the write, so the destructor also
// removes a file that was only partly written.
void RunTracer::keep_chunk_log_in(const fs::path& folder) {
    chunk_log_file_ = folder / kChunkLogFileName;
    std::string lines;
    for (const Json& entry : chunk_log_) {
        // An indent of -1 prints without line breaks, which put_chunk_log relies on to read one
        // entry per line. Bytes that are not valid UTF-8 become replacement characters; the
        // default handler would throw.
        lines += entry.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    }
    append_text(chunk_log_file_, lines, "wb");
    chunk_log_ = Json::array();
}

void RunTracer::record_chunk_log(const Json& entry) {
    // Works on a copy, so the caller's entry stays as it was while the stored one is made safe for
    // JSON.
    Json safe = entry;
    make_json_safe(safe);
    ++chunk_log_count_;
    if (chunk_log_file_.empty()) {
        chunk_log_.push_back(std::move(safe));
        return;
    }
    // A write error is thrown at the chunk whose entry could not be stored, not at the end of the
    // run.
    append_text(chunk_log_file_, safe.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n",
                "ab");
}

void RunTracer::record_prompting(const TracePrompting& prompting) {
    doc_["prompting"] = prompting_json(prompting);
}

void RunTracer::record_audio_postprocess(const TracePostprocess& postprocess) {
    doc_["audio"]["postprocess"] = postprocess_json(postprocess);
}

// merge_into replaces "runtime" whole, so the wall clock duration is gone from it until finalize
// sets it again; "stage_timings_ms" is left alone. The returned object holds only what was
// recorded here, without the timings.
Json RunTracer::record_metrics(const TraceMetrics& metrics) {
    static const std::vector<ProsodyAnalysis> no_plans;
    const auto& plans = metrics.plans != nullptr ? *metrics.plans : no_plans;

    Json recorded = Json::object();
    recorded["runtime"] =
        runtime_json(metrics.audio_duration_sec, metrics.chunk_count, metrics.bytes);
    Json voice = Json::object();
    voice["profile_name"] = metrics.profile.name;
    voice["profile_version"] = metrics.profile.version;
    voice["profile_hash"] = metrics.profile.hash;
    voice["voice_name"] = metrics.voice_name;
    voice["fingerprint"] = metrics.voice_fingerprint;
    voice["consistency_score"] = 1.0;
    recorded["voice_consistency"] = voice;
    Json prosody = Json::object();
    prosody["analysis_count"] = plans.size();
    prosody["avg_recommended_pace"] = average_recommended_pace(plans);
    recorded["prosody"] = prosody;
    merge_into(doc_["metrics"], recorded);
    return recorded;
}

// Changes one key of "resolution". The typed record_resolution rebuilds the section, so it must
// come first or it discards what was set here; the same goes for record_pacing.
void RunTracer::record_profile(const std::string& name, const std::string& version,
                               const std::string& profile_hash) {
    doc_["resolution"]["profile"] = name_version_hash_json({name, version, profile_hash});
}

void RunTracer::record_pacing(const std::string& name, const std::string& version,
                              const std::string& pacing_hash) {
    doc_["resolution"]["pacing"] = name_version_hash_json({name, version, pacing_hash});
}

// The mapping overloads add to a section and the typed ones replace it. A caller with extra keys
// has to merge them after the typed record, or they are lost.
void RunTracer::record_request(const Json& mapping) {
    merge_into(doc_["request"], mapping);
}

void RunTracer::record_resolution(const Json& mapping) {
    merge_into(doc_["resolution"], mapping);
}

void RunTracer::record_chapters(const Json& chapters) {
    // The constructor makes no such key, so the first call appends it after the fixed sections and
    // a run without chapters has no trace of it. The value is stored as given; write_document
    // makes the whole document safe before printing.
    doc_["chapters"] = chapters;
}

void RunTracer::record_import_report(const Json& report) {
    doc_["import_report"] = report;
}

void RunTracer::record_processing(const Json& mapping) {
    merge_into(doc_["processing"], mapping);
}

void RunTracer::record_prompting(const Json& mapping) {
    merge_into(doc_["prompting"], mapping);
}

void RunTracer::record_audio_postprocess(const Json& mapping) {
    merge_into(doc_["audio"]["postprocess"], mapping);
}

// Reaches the "audio" section itself, so a mapping with "provider", "postprocess" or "chunks"
// replaces that part whole. record_output sets "chunks" again when it is called later.
void RunTracer::record_audio(const Json& mapping) {
    merge_into(doc_["audio"], mapping);
}

// A "stage_timings_ms" key given here does not last: write_document overwrites it from timings_.
// Timings belong in record_stage_timing.
void RunTracer::record_metrics(const Json& mapping) {
    merge_into(doc_["metrics"], mapping);
}

// A plain search suffices for a handful of stages and keeps the order of first recording: resolve
// 12, chunking 5, resolve 9 leaves resolve 9, chunking 5. Raising negative values to 0 also means
// that no recorded stage can hold kUntimedWrite.
void RunTracer::record_stage_timing(std::string_view stage, long long elapsed_ms) {
    const long long value = std::max(0LL, elapsed_ms);
    for (auto& [name, ms] : timings_) {
        if (name == stage) {
            ms = value;
            return;
        }
    }
    timings_.emplace_back(std::string(stage), value);
}

void RunTracer::record_text_stats(const std::string& text, int chunks,
                                  const std::optional<std::string>& original_text,
                                  const std::optional<std::string>& normalized_text,
                                  const std::optional<std::string>& tts_ready_text) {
    record_text({.original = original_text ? *original_text : text,
                 .normalized = normalized_text ? *normalized_text : text,
                 .tts_ready = tts_ready_text ? *tts_ready_text : text,
                 .chunk_count = chunks});
}

// Describes the files as they are on disk, so call it once the chunk files and the final file are
// complete. Called after record_metrics, it overrides the duration, chunk count and size recorded
// there.
void RunTracer::record_output(const fs::path& output_dir, const fs::path& final_path,
                              int chunk_count,
                              const std::map<std::string, std::string>& known_digests,
                              const std::optional<std::string>& final_digest) {
    std::vector<std::string> names;
    std::error_code error;
    // A missing folder or a listing error does not throw; the chunk list then holds only the names
    // found so far, perhaps none.
    if (fs::is_directory(output_dir, error)) {
        for (fs::directory_iterator it(output_dir, error), end; !error && it != end;
             it.increment(error)) {
            const std::string name = it->path().filename().string();
            // 10 is the length of "chunk_" plus ".wav", 6 + 4, so "chunk_.wav" is the shortest
            // name taken.
            if (name.size() >= 10 && utf8::starts_with(name, "chunk_") &&
                utf8::ends_with(name, ".wav")) {
                names.push_back(name);
            }
        }
    }
    // A directory is listed in no fixed order. Names are compared as text, which puts chunk_10.wav
    // before chunk_2.wav, so they follow chunk order only when their numbers are padded with
    // zeros.
    std::sort(names.begin(), names.end());

    Json chunks = Json::array();
    Json chunk_files = Json::array();
    int index = 0;
    for (const auto& name : names) {
        const fs::path path = output_dir / name;
        Json entry = Json::object();
        // The position in the sorted list, counted from 1, and not the number in the name:
        // chunk_001.wav and chunk_003.wav get 1 and 2.
        entry["index"] = ++index;
        entry["file"] = name;
        entry["size_bytes"] = file_size_or_zero(path);
        entry["duration_sec"] = wav_duration_sec(path);
        // A digest the run already took is used without comparing it with the file, so it must
        // belong to the file's present content. Any other chunk is read in full.
        const auto known = known_digests.find(name);
        entry["sha256"] = known != known_digests.end() ? known->second : file_sha256(path);
        chunks.push_back(entry);
        chunk_files.push_back(name);
    }
    doc_["audio"]["chunks"] = chunks;

    Json artifacts = Json::object();
    artifacts["output_dir"] = output_dir.string();
    artifacts["final_file"] = final_path.string();
    artifacts["trace_file"] = trace_path().string();
    artifacts["chunk_files"] = chunk_files;
    doc_["artifacts"] = artifacts;

    const auto final_size = file_size_or_zero(final_path);
    Json integrity = Json::object();
    integrity["final_size_bytes"] = final_size;
    integrity["final_sha256"] = final_digest ? *final_digest : file_sha256(final_path);
    doc_["integrity"] = integrity;

    // Updated in place, unlike the sections above, so other keys such as the wall clock duration
    // survive. The guard is needed because a merged mapping may have put any value under
    // "runtime", and a number or text cannot take keys.
    Json& runtime = doc_["metrics"]["runtime"];
    if (!runtime.is_object()) {
        runtime = Json::object();
    }
    runtime["audio_duration_sec"] = wav_duration_sec(final_path);
    // The caller's count is stored as given; it is not compared with the number of files listed
    // above.
    runtime["chunk_count"] = chunk_count;
    runtime["bytes"] = final_size;
}

// Prints the whole document to text first, then sends it out in up to three parts: the text before
// the chunk log's marker, the log entry by entry, and the rest. The write time is patched into the
// rest, so "stage_timings_ms" has to come after the log in the document, as the constructor's
// order of "processing" before "metrics" ensures.
void RunTracer::write_document(const fs::path& path, bool measure_write) {
    const auto write_started = std::chrono::steady_clock::now();
    Json timings = Json::object();
    for (const auto& [name, ms] : timings_) {
        timings[name] = ms;
    }
    if (measure_write) {
        // The time is not known until most of the text is out, so a placeholder holds its place in
        // the printed text.
        timings["trace_write"] = kUntimedWrite;
    }
    doc_["metrics"]["stage_timings_ms"] = timings;
    make_json_safe(doc_);
    std::string text = dump_json(doc_);

    PieceWriter out(path);
    std::size_t rest = 0;
    if (!chunk_log_file_.empty()) {
        // Printed as JSON to get the form it has in the text: in quotes and with its control
        // character escaped. If no recorded section refers to the log, nothing is found, `rest`
        // stays 0 and the document goes out in one part without the log.
        const std::string marker = Json(kChunkLogMarker).dump();
        if (const std::size_t at = text.find(marker); at != std::string::npos) {
            // Counts the spaces in front of the key on the marker's line, which tells
            // put_chunk_log how deep the array sits. On a first line rfind gives npos, and adding
            // 1 wraps it to 0, the start of the text.
            const std::size_t line_start = text.rfind('\n', at) + 1;
            const std::size_t indent = text.find_first_not_of(' ', line_start) - line_start;
            out.put(std::string_view(text).substr(0, at));
            put_chunk_log(chunk_log_file_, indent,
                          [&out](std::string_view piece) { out.put(piece); });
            // Skips the marker with its quotes, so the array takes the place of the whole string
            // value.
            rest = at + marker.size();
        }
    }
    if (measure_write) {
        // What the document took to write so far: its text, the chunk log, every section before
        // the stage timings; put in its place in the text still to come.
        const long long elapsed =
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - write_started)
                                       .count());
        // Stored in timings_ and in doc_ as well as in the text, so stage_timings() and document()
        // agree with the file.
        record_stage_timing("trace_write", elapsed);
        doc_["metrics"]["stage_timings_ms"]["trace_write"] = elapsed;
        const std::string untimed = "\"trace_write\": " + std::to_string(kUntimedWrite);
        // Searches from the end for the section, then forward from there for the placeholder. A
        // position before `rest` has already been written and cannot be changed, so it is treated
        // as not found. With 42 ms elapsed, "trace_write": -1 becomes "trace_write": 42.
        const std::size_t timings_at = text.rfind("\"stage_timings_ms\"");
        const std::size_t at = timings_at == std::string::npos || timings_at < rest
                                   ? std::string::npos
                                   : text.find(untimed, timings_at);
        if (at != std::string::npos) {
            text.replace(at, untimed.size(), "\"trace_write\": " + std::to_string(elapsed));
        }
    }
    out.put(std::string_view(text).substr(rest));
    // The last step: an exception in any put above skips it, and the target is then not replaced.
    out.commit();
}

// Takes the outcome as given: `success` and `status` are stored separately and are not checked
// against each other or against `errors`. The caller has to keep them consistent.
fs::path RunTracer::finalize(bool success, const std::vector<std::string>& warnings,
                             const std::vector<std::string>& errors, const std::string& status) {
    const double finished_at = wall_clock_seconds();
    const double duration = round_decimal(finished_at - started_at_, 3);

    Json& run = doc_["run"];
    run["finished_at_unix"] = whole_seconds(finished_at);
    run["finished_at_iso"] = utc_iso(finished_at);
    run["wall_clock_duration_sec"] = duration;
    run["status"] = status;

    Json& metrics = doc_["metrics"];
    if (!metrics.is_object()) {
        metrics = Json::object();
    }
    // A mapping merged into "metrics" may have left something other than an object here, and
    // setting a key on it would throw.
    if (!metrics["runtime"].is_object()) {
        metrics["runtime"] = Json::object();
    }
    metrics["runtime"]["wall_clock_duration_sec"] = duration;

    Json status_section = Json::object();
    status_section["success"] = success;
    status_section["warnings"] = warnings;
    status_section["errors"] = errors;
    doc_["status"] = status_section;

    const fs::path path = trace_path();
    if (!doc_["artifacts"].is_object()) {
        doc_["artifacts"] = Json::object();
    }
    // Set here too, because a run that failed early may not have reached record_output, and the
    // trace should still name its own file.
    doc_["artifacts"]["trace_file"] = path.string();

    // Must be asked before the loop below, which adds a 0 for "trace_write" that would look like
    // the caller's own. On a repeated finalize the value from the first one is found here, so it
    // is kept and the new write is not measured.
    const bool caller_timed_write =
        std::any_of(timings_.begin(), timings_.end(),
                    [](const auto& timing) { return timing.first == "trace_write"; });
    // Stages that were not recorded are appended with 0 in the list's order, after those that
    // were, so the order in the file is not always that of REQUIRED_STAGE_TIMINGS.
    for (const auto stage : REQUIRED_STAGE_TIMINGS) {
        const bool present = std::any_of(timings_.begin(), timings_.end(),
                                         [&](const auto& timing) { return timing.first == stage; });
        if (!present) {
            timings_.emplace_back(std::string(stage), 0);
        }
    }

    // The file is written once, with its final state: a second write that failed (a full disk)
    // would leave the first, complete one claiming a run that then failed. The write's own time
    // is measured as it goes and put in its place in the text.
    if (!caller_timed_write) {
        record_stage_timing("trace_write", 0);
    }
    write_document(path, !caller_timed_write);
    return path;
}

}  // namespace quillsong
