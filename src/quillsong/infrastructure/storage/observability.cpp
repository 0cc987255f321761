/*
 * Gathers the facts of one workflow run in a JSON document and writes it to a file at the end;
 * separately, it condenses a trace payload read back into hashes and version texts. The RunTracer
 * constructor lays out the sections of doc_ with defaults, the recording methods replace or merge
 * into them, and stage timings collect in timings_ until document_text() copies them in.
 * finalize() comes last: it sets the end state and writes the file. The file helpers answer with
 * an empty text or zero when a file is missing or malformed, so an absent artifact does not stop
 * the recording. Nothing here takes a lock around the tracer's state.
 */
#include "quillsong/infrastructure/storage/observability.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/process.h"
#include "quillsong/common/sha256.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/storage/json_safe.h"

namespace quillsong {
namespace {

namespace fs = std::filesystem;

// system_clock counts from the Unix epoch, so one reading serves as a time stamp and, by
// subtraction, as the run's duration.
double wall_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The cast cuts the fraction off, so 1700000000.9 becomes 1700000000. utc_iso() uses the same cut,
// which keeps the numeric and the text time stamps on the same second.
long long whole_seconds(double seconds) {
    return static_cast<long long>(seconds);
}

std::string utc_iso(double seconds) {
    const std::time_t t = static_cast<std::time_t>(whole_seconds(seconds));
    std::tm parts{};
    // gmtime_r fills the caller's structure instead of a static one shared between threads.
    gmtime_r(&t, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return buffer;
}

// The constructor's defaults and the later recordings both use this, so profile and pacing keep
// the same three keys throughout.
Json name_version_hash(const std::string& name, const std::string& version,
                       const std::string& hash) {
    Json out = Json::object();
    out["name"] = name;
    out["version"] = version;
    out["hash"] = hash;
    return out;
}

// Python's notion of an empty value: null, false, zero, "", [] and {} are all "not there".
bool truthy(const Json& value) {
    // Emptiness depends on the type: the number 0 counts as absent, while the text "0" and the
    // array [0] count as present.
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<long long>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<unsigned long long>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary:
            return !value.empty();
    }
    return false;
}

// Text form of a JSON value read back from a trace: text stays, other values as JSON.
std::string text_of(const Json& value) {
    // Text is returned directly because dump() would put quotes around it. For other values the
    // replace handler turns invalid UTF-8 into the replacement character instead of throwing.
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Traces are a few levels deep. Copying and hashing a document follow its nesting on the stack,
// so one nested deeper than this is turned away first.
constexpr std::size_t kMaxTraceDepth = 256;

// Whether the value is nested deeper than `limit` levels (a scalar is one level), measured
// without recursion for the same reason.
bool nested_deeper_than(const Json& value, std::size_t limit) {
    // Each entry pairs a node with its level, starting at 1 for the root, and the work list lives
    // on the heap. With a limit of 256, a value at level 256 passes and one at level 257 is
    // reported.
    std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        const auto [item, depth] = pending.back();
        pending.pop_back();
        if (depth > limit) {
            return true;
        }
        if (item->is_structured()) {
            for (const Json& child : *item) {
                pending.emplace_back(&child, depth + 1);
            }
        }
    }
    return false;
}

// Null means that the value is not an object or lacks the key; a key holding JSON null still gives
// a pointer. The pointer leads into `object` and must not outlive it.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Treats a missing key and a value of another kind alike, so callers need one null test before
// they look inside.
const Json* object_member(const Json& object, const char* key) {
    const Json* value = member(object, key);
    return value != nullptr && value->is_object() ? value : nullptr;
}

// Gives equal content equal text whatever the order of the keys: {"b":1,"a":[2,3]} becomes {"a":
// [2, 3], "b": 1}. The separators, with their spaces, are part of what object_hash() digests, so
// changing them changes the hash of any value with more than one element.
void write_canonical(const Json& value, std::string& out) {
    if (value.is_object()) {
        std::vector<std::string> keys;
        for (const auto& [key, item] : value.items()) {
            keys.push_back(key);
        }
        // Byte order of UTF-8 is code-point order, which is how the keys are sorted.
        std::sort(keys.begin(), keys.end());
        out += '{';
        bool first = true;
        for (const auto& key : keys) {
            if (!first) {
                out += ", ";
            }
            first = false;
            // The key goes through dump() so that quotes and control characters in it are escaped.
            out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
            out += ": ";
            write_canonical(value.at(key), out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) {
                out += ", ";
            }
            first = false;
            write_canonical(item, out);
        }
        out += ']';
    } else if (value.is_binary()) {
        // JSON cannot hold raw bytes; they are described the way the trace describes them.
        write_canonical(safe_dict(Json{{"v", value}})["v"], out);
    } else if (value.is_discarded()) {
        out += "null";
    } else {
        // Non-ASCII text stays as UTF-8 here, since the third argument turns ASCII escaping off;
        // the hash depends on that choice too.
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

// WAV headers are little-endian. Putting the bytes together one by one gives the same number on
// any host: 44 AC 00 00 reads as 44100.
std::uint32_t read_u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint16_t read_u16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Zero stands for a missing path, a directory, a failed query and a truly empty file alike.
std::uintmax_t file_size_or_zero(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        return 0;
    }
    const auto size = fs::file_size(path, error);
    // On failure fs::file_size returns the largest possible number, which must not end up in the
    // trace as a size.
    return error ? 0 : size;
}

}  // namespace

// Hashes the file in blocks, so its size does not matter for memory. An empty result means that
// there is no digest; an empty file still gets a regular one.
std::string file_sha256(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    Sha256 digest;
    char block[8192];
    while (in) {
        in.read(block, sizeof block);
        // The last read usually comes up short and sets the fail state, yet its bytes still count:
        // a file of 10000 bytes arrives as 8192 and then 1808.
        const auto got = in.gcount();
        if (got > 0) {
            digest.update(block, static_cast<std::size_t>(got));
        }
    }
    // Reaching the end of the file does not set this flag, a read error does; the digest would
    // then cover only part of the file.
    if (in.bad()) {
        return {};
    }
    return digest.hex_digest();
}

double wav_duration_sec(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return 0.0;
    }
    unsigned char header[12];
    if (!in.read(reinterpret_cast<char*>(header), sizeof header) ||
        std::string_view(reinterpret_cast<char*>(header), 4) != "RIFF" ||
        std::string_view(reinterpret_cast<char*>(header) + 8, 4) != "WAVE") {
        return 0.0;
    }
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
    bool have_format = false;
    for (;;) {
        unsigned char chunk[8];
        // A file that ends before a "data" chunk leaves the loop here.
        if (!in.read(reinterpret_cast<char*>(chunk), sizeof chunk)) {
            return 0.0;
        }
        const std::string_view id(reinterpret_cast<char*>(chunk), 4);
        const std::uint32_t size = read_u32(chunk + 4);
        if (id == "fmt ") {
            // The fields read below lie within the first 16 bytes, so a shorter format chunk
            // cannot supply them.
            if (size < 16) {
                return 0.0;
            }
            unsigned char format[16];
            if (!in.read(reinterpret_cast<char*>(format), sizeof format)) {
                return 0.0;
            }
            if (read_u16(format) != 1) {  // PCM only
                return 0.0;
            }
            channels = read_u16(format + 2);
            rate = read_u32(format + 4);
            bits = read_u16(format + 14);
            have_format = true;
            // Skips what remains of the format chunk. RIFF pads chunks to an even length: size 18
            // skips 2 bytes, and size 17 skips 1 plus 1 byte of padding.
            in.seekg(static_cast<std::streamoff>(size - 16 + (size & 1U)), std::ios::cur);
        } else if (id == "data") {
            // Sample bits are rounded up to whole bytes: 12 bits take 2 bytes, so a stereo frame
            // takes 4.
            const std::uint32_t frame_bytes = channels * ((bits + 7U) / 8U);
            // The format chunk must come before the data, and the zero tests guard the two
            // divisions below.
            if (!have_format || frame_bytes == 0 || rate == 0) {
                return 0.0;
            }
            // The inner division is on integers and drops an incomplete last frame. The size is
            // the one declared in the chunk header.
            return static_cast<double>(size / frame_bytes) / static_cast<double>(rate);
        } else {
            // The size is widened before the padding is added, because 0xFFFFFFFF + 1 would wrap
            // to 0 in 32 bits.
            in.seekg(static_cast<std::streamoff>(size) + (size & 1U), std::ios::cur);
        }
        if (!in) {
            return 0.0;
        }
    }
}

// The writer calls itself for each level of nesting, so a value from outside needs its depth
// bounded first, as from_payload() does.
std::string canonical_json(const Json& value) {
    std::string out;
    write_canonical(value, out);
    return out;
}

std::string object_hash(const Json& value) {
    return sha256_hex(canonical_json(value));
}

// Asks git for the commit and the branch separately, so one can be filled while the other stays
// empty. A folder that is no repository, or a machine without git, gives empty texts and no error.
SourceControlInfo lookup_source_control(const fs::path& folder) {
    auto ask = [&](std::vector<std::string> argv) -> std::string {
        ProcessOptions options;
        options.timeout = std::chrono::seconds(2);
        options.working_dir = folder.string();
        const ProcessResult result = run_process(argv, options);
        if (!result.started || result.timed_out || result.exit_code != 0) {
            return {};
        }
        return utf8::trim(result.out);
    };
    std::error_code error;
    // The folder is checked first because it becomes the working directory of the child process.
    if (folder.empty() || !fs::is_directory(folder, error)) {
        return {};
    }
    SourceControlInfo info;
    info.commit = ask({"git", "rev-parse", "HEAD"});
    // With a detached HEAD git answers this with the word "HEAD" instead of a branch name.
    info.branch = ask({"git", "rev-parse", "--abbrev-ref", "HEAD"});
    return info;
}

// The default directory is built from the member project_root_, because the parameter of nearly
// the same name has already been moved from. This relies on project_root_ being declared before
// traces_dir_ in the class.
RunTracer::RunTracer(fs::path project_root, std::string run_id, std::string workflow,
                     std::optional<fs::path> traces_dir)
    : project_root_(std::move(project_root)),
      run_id_(std::move(run_id)),
      traces_dir_(traces_dir ? *traces_dir : project_root_ / "traces") {
    // This overload throws when the directory cannot be created, so a tracer without a place for
    // its file is not constructed.
    fs::create_directories(traces_dir_);
    // The clock starts before the git queries, so their time is part of the run's duration.
    started_at_ = wall_clock_seconds();
    const SourceControlInfo source = lookup_source_control(project_root_);

    // The sections are laid out in advance so that a run that stops early still yields a document
    // with the expected keys and value types.
    doc_ = Json::object();
    doc_["schema"] = {{"name", "quillsong_trace"}, {"version", "2.0"}};
    Json run = Json::object();
    run["run_id"] = run_id_;
    run["workflow"] = workflow;
    run["started_at_unix"] = whole_seconds(started_at_);
    run["started_at_iso"] = utc_iso(started_at_);
    // These finish values hold until finalize() replaces them.
    run["finished_at_unix"] = 0;
    run["finished_at_iso"] = "";
    run["wall_clock_duration_sec"] = 0.0;
    run["status"] = "running";
    // The assignment copies the section, so changing the local object afterwards would not reach
    // doc_.
    doc_["run"] = run;
    doc_["source_control"] = {{"git_commit", source.commit}, {"git_branch", source.branch}};

    Json request = Json::object();
    request["preset_name"] = "";
    request["language"] = "auto";
    request["deterministic_mode"] = true;
    request["enable_postprocess"] = true;
    request["output_filename"] = "";
    request["input_mode"] = "text";
    request["requested_by"] = "unknown";
    doc_["request"] = request;

    Json resolution = Json::object();
    resolution["voice_name"] = "";
    resolution["language_key"] = "";
    // record_profile() and record_pacing() replace these two blocks as a whole, whereas
    // record_resolution() merges into the section around them.
    resolution["profile"] = name_version_hash("", "", "");
    resolution["pacing"] = name_version_hash("", "", "");
    Json merge_trace = Json::object();
    merge_trace["preset"] = "";
    merge_trace["overrides_applied"] = false;
    merge_trace["deterministic_policy"] = "unknown";
    resolution["merge_trace"] = merge_trace;
    resolution["final_options"] = Json::object();
    doc_["resolution"] = resolution;

    Json input_text = Json::object();
    input_text["original_length"] = 0;
    input_text["normalized_length"] = 0;
    input_text["tts_ready_length"] = 0;
    input_text["chunk_count"] = 0;
    input_text["preview"] = "";
    doc_["input_text"] = input_text;

    Json processing = Json::object();
    processing["normalization"] = {{"applied", false}, {"normalizer_version", ""}};
    Json pronunciation = Json::object();
    pronunciation["preset"] = "none";
    pronunciation["rules_applied"] = Json::array();
    pronunciation["hint_count"] = 0;
    pronunciation["phonetic_hints"] = Json::object();
    // Inner blocks are copied into their parent, so they have to be complete before this point,
    // and the parent before it goes into doc_.
    processing["pronunciation"] = pronunciation;
    Json prosody = Json::object();
    prosody["chunk_count"] = 0;
    prosody["avg_recommended_pace"] = 0.0;
    prosody["rhythm_types"] = Json::array();
    processing["prosody"] = prosody;
    Json chunking = Json::object();
    chunking["strategy"] = "semantic";
    chunking["adaptive"] = true;
    chunking["chunks"] = Json::array();
    processing["chunking"] = chunking;
    doc_["processing"] = processing;

    Json prompting = Json::object();
    prompting["template_header"] = "";
    prompting["template_version"] = "";
    prompting["prompt_hash"] = "";
    prompting["first_prompt_preview"] = "";
    prompting["prompt_count"] = 0;
    doc_["prompting"] = prompting;

    Json audio = Json::object();
    Json provider = Json::object();
    provider["model"] = "";
    provider["voice_name"] = "";
    provider["sample_rate"] = 0;
    provider["channels"] = 0;
    provider["sample_width"] = 0;
    audio["provider"] = provider;
    Json postprocess = Json::object();
    postprocess["enabled"] = true;
    postprocess["crossfade_ms"] = 0;
    postprocess["target_rms"] = 0;
    postprocess["output_rms"] = 0;
    postprocess["output_peak"] = 0;
    postprocess["audio_duration_sec"] = 0.0;
    audio["postprocess"] = postprocess;
    audio["chunks"] = Json::array();
    doc_["audio"] = audio;

    Json metrics = Json::object();
    Json runtime = Json::object();
    runtime["wall_clock_duration_sec"] = 0.0;
    runtime["audio_duration_sec"] = 0.0;
    runtime["chunk_count"] = 0;
    runtime["bytes"] = 0;
    metrics["runtime"] = runtime;
    // document_text() overwrites this from timings_ each time, so values merged in under this key
    // do not survive.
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
    // Success is assumed until finalize() states the outcome.
    status["success"] = true;
    status["warnings"] = Json::array();
    status["errors"] = Json::array();
    doc_["status"] = status;
}

// Appending the suffix keeps dots in the id: "run.1" becomes "run.1.json". The id serves as a file
// name unchanged, and two runs in one directory need different ids to have separate files.
fs::path RunTracer::trace_path() const {
    return traces_dir_ / (run_id_ + ".json");
}

// Merges one level deep: keys absent from the mapping keep their values, but a nested object
// replaces the old one entirely. Passing {"prosody": {"chunk_count": 3}} to record_processing()
// thus drops the other prosody fields. A mapping that is not an object changes nothing, since
// safe_dict() makes it empty.
void RunTracer::merge_into(Json& section, const Json& mapping) {
    if (!section.is_object()) {
        section = Json::object();
    }
    const Json safe = safe_dict(mapping);
    for (const auto& [key, value] : safe.items()) {
        section[key] = value;
    }
}

// Replaces the provider block instead of merging, so nothing of an earlier configuration remains
// in it.
void RunTracer::record_config(const config::TTSConfig& cfg) {
    Json provider = Json::object();
    provider["model"] = cfg.model;
    provider["voice_name"] = cfg.voice_name;
    provider["sample_rate"] = cfg.sample_rate;
    provider["channels"] = cfg.channels;
    provider["sample_width"] = cfg.sample_width;
    doc_["audio"]["provider"] = provider;
}

void RunTracer::record_profile(const std::string& name, const std::string& version,
                               const std::string& profile_hash) {
    doc_["resolution"]["profile"] = name_version_hash(name, version, profile_hash);
}

void RunTracer::record_pacing(const std::string& name, const std::string& version,
                              const std::string& pacing_hash) {
    doc_["resolution"]["pacing"] = name_version_hash(name, version, pacing_hash);
}

void RunTracer::record_request(const Json& mapping) {
    merge_into(doc_["request"], mapping);
}

void RunTracer::record_resolution(const Json& mapping) {
    merge_into(doc_["resolution"], mapping);
}

void RunTracer::record_processing(const Json& mapping) {
    merge_into(doc_["processing"], mapping);
}

void RunTracer::record_prompting(const Json& mapping) {
    merge_into(doc_["prompting"], mapping);
}

void RunTracer::record_audio_postprocess(const Json& mapping) {
    // The merge happens one level below "audio", which leaves its provider block and chunk list
    // untouched.
    merge_into(doc_["audio"]["postprocess"], mapping);
}

void RunTracer::record_metrics(const Json& mapping) {
    // A "runtime" object in the mapping replaces the whole runtime block; record_output() and
    // finalize() later add their own fields to whatever is there.
    merge_into(doc_["metrics"], mapping);
}

// Keeps one entry per stage in order of first appearance. Repeating a stage overwrites instead of
// adding: 40 followed by 25 leaves 25. Negative times are stored as 0.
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
    // Each stage of the text that was not supplied falls back to `text`. Both branches are
    // existing strings, so the references bind without a copy.
    const std::string& original = original_text ? *original_text : text;
    const std::string& normalized = normalized_text ? *normalized_text : text;
    const std::string& ready = tts_ready_text ? *tts_ready_text : text;
    Json input_text = Json::object();
    input_text["original_length"] = utf8::length(original);
    input_text["normalized_length"] = utf8::length(normalized);
    input_text["tts_ready_length"] = utf8::length(ready);
    input_text["chunk_count"] = chunks;
    input_text["preview"] = utf8::left(ready, 120);
    doc_["input_text"] = input_text;
}

// Describes the files as they are on disk at this moment, so it has to run after the chunks and
// the final file are complete. The given chunk_count goes into the runtime metrics as it is,
// independent of how many chunk files the scan finds.
void RunTracer::record_output(const fs::path& output_dir, const fs::path& final_path,
                              int chunk_count) {
    std::vector<std::string> names;
    std::error_code error;
    if (fs::is_directory(output_dir, error)) {
        // The error_code forms end the scan on a failure instead of throwing; names found up to
        // then are kept.
        for (fs::directory_iterator it(output_dir, error), end; !error && it != end;
             it.increment(error)) {
            const std::string name = it->path().filename().string();
            // The prefix has 6 characters and the suffix 4, so 10 is the shortest name that holds
            // both; "chunk_.wav" just passes.
            if (name.size() >= 10 && utf8::starts_with(name, "chunk_") &&
                utf8::ends_with(name, ".wav")) {
                names.push_back(name);
            }
        }
    }
    // The directory order is unspecified, and the index below follows this sorting. It compares
    // characters, not numbers: "chunk_10.wav" comes before "chunk_2.wav", so numbers need leading
    // zeros for index and name to agree.
    std::sort(names.begin(), names.end());

    Json chunks = Json::array();
    Json chunk_files = Json::array();
    int index = 0;
    for (const auto& name : names) {
        const fs::path path = output_dir / name;
        Json entry = Json::object();
        entry["index"] = ++index;
        entry["file"] = name;
        entry["size_bytes"] = file_size_or_zero(path);
        entry["duration_sec"] = wav_duration_sec(path);
        entry["sha256"] = file_sha256(path);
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
    integrity["final_sha256"] = file_sha256(final_path);
    doc_["integrity"] = integrity;

    // Works through a reference so that the other runtime fields, such as the wall-clock duration,
    // stay in place.
    Json& runtime = doc_["metrics"]["runtime"];
    if (!runtime.is_object()) {
        runtime = Json::object();
    }
    runtime["audio_duration_sec"] = wav_duration_sec(final_path);
    runtime["chunk_count"] = chunk_count;
    runtime["bytes"] = final_size;
}

// Copies the timings into doc_ before turning it into text, which is why it is not const. The
// block is rebuilt from scratch, so calling it again is harmless. The final safe_dict() pass
// replaces binary values by their description.
std::string RunTracer::document_text() {
    Json timings = Json::object();
    for (const auto& [name, ms] : timings_) {
        timings[name] = ms;
    }
    doc_["metrics"]["stage_timings_ms"] = timings;
    return dump_json(safe_dict(doc_));
}

void RunTracer::write_document() {
    write_file_atomic(trace_path(), document_text());
}

fs::path RunTracer::finalize(bool success, const std::vector<std::string>& warnings,
                             const std::vector<std::string>& errors, const std::string& status) {
    // Taken first, so the time spent on building and writing the trace is not part of the run's
    // duration.
    const double finished_at = wall_clock_seconds();
    // Three places keep milliseconds: 12.34567 becomes 12.346.
    const double duration = round_decimal(finished_at - started_at_, 3);

    Json& run = doc_["run"];
    run["finished_at_unix"] = whole_seconds(finished_at);
    run["finished_at_iso"] = utc_iso(finished_at);
    run["wall_clock_duration_sec"] = duration;
    // This text and the success flag below are stored independently; neither is derived from the
    // other, so the caller has to keep them consistent.
    run["status"] = status;

    Json& metrics = doc_["metrics"];
    if (!metrics.is_object()) {
        metrics = Json::object();
    }
    // record_metrics() can put any kind of value under "runtime", and indexing a number or text by
    // key would throw.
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
    // Set here as well because a run that failed early may not have reached record_output().
    doc_["artifacts"]["trace_file"] = path.string();

    // This must be known before the loop below, which adds zero entries for stages without a
    // timing and could hide whether the caller measured the write.
    const bool caller_timed_write =
        std::any_of(timings_.begin(), timings_.end(),
                    [](const auto& timing) { return timing.first == "trace_write"; });
    // Adds the required stages that were not recorded, with a time of 0, after those already
    // present; recorded values are left alone.
    for (const auto stage : REQUIRED_STAGE_TIMINGS) {
        const bool present = std::any_of(timings_.begin(), timings_.end(),
                                         [&](const auto& timing) { return timing.first == stage; });
        if (!present) {
            timings_.emplace_back(std::string(stage), 0);
        }
    }

    // The file is written once, with its final state: a second write that failed (a full disk)
    // would leave the first, complete one claiming a run that then failed. The write's own
    // time is taken from a rehearsal that builds the same text without writing it.
    if (!caller_timed_write) {
        // The steady clock is not affected by adjustments of the system time, so the difference
        // cannot be negative.
        const auto write_started = std::chrono::steady_clock::now();
        // The entry exists during the rehearsal so that its text has the same keys as the final
        // one; the measured time then overwrites the zero.
        record_stage_timing("trace_write", 0);
        (void)document_text();
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - write_started)
                                 .count();
        record_stage_timing("trace_write", elapsed);
    }
    // No exception is caught here, so the path is returned only when the write has come back
    // normally.
    write_document();
    return path;
}

RunTrace RunTrace::from_payload(const fs::path& trace_path, const Json& payload) {
    // This has to come before the copy and the hashes below, which recurse with the nesting and
    // could exhaust the stack.
    if (nested_deeper_than(payload, kMaxTraceDepth)) {
        throw InvalidArgumentError("The run trace " + trace_path.string() +
                                   " is nested deeper than " + std::to_string(kMaxTraceDepth) +
                                   " levels");
    }
    RunTrace trace;
    trace.trace_path = trace_path;
    // The trace keeps its own copy, while the pointers below lead into the caller's payload and
    // are used only within this call.
    trace.payload = payload;

    const Json* run_id = member(payload, "run_id");
    // Without a usable top-level id the file name supplies it: "run7.json" gives "run7". RunTracer
    // stores its id under "run", so its documents take this route and get the same id back from
    // the name trace_path() built.
    trace.trace_id =
        run_id != nullptr && truthy(*run_id) ? text_of(*run_id) : trace_path.stem().string();

    const Json* request = member(payload, "request");
    const Json* text = member(payload, "text");
    // An empty request falls through to the text, and without either the hash of an empty object
    // is used, so request_hash is filled in each case.
    if (request != nullptr && truthy(*request)) {
        trace.request_hash = object_hash(*request);
    } else if (text != nullptr && truthy(*text)) {
        trace.request_hash = object_hash(*text);
    } else {
        trace.request_hash = object_hash(Json::object());
    }

    const Json* profile = object_member(payload, "profile");
    const Json* profile_hash = profile != nullptr ? member(*profile, "hash") : nullptr;
    const Json* voice_preset = object_member(payload, "voice_preset");
    const Json* voice_hash = voice_preset != nullptr ? member(*voice_preset, "hash") : nullptr;
    // The profile's hash comes before the voice preset's. A profile whose hash is empty does not
    // block the second choice; without either the field keeps its initial value.
    if (profile_hash != nullptr && truthy(*profile_hash)) {
        trace.preset_hash = text_of(*profile_hash);
    } else if (voice_hash != nullptr && truthy(*voice_hash)) {
        trace.preset_hash = text_of(*voice_hash);
    }

    const Json* prompt = object_member(payload, "prompt");
    const Json* prompt_object_hash = prompt != nullptr ? member(*prompt, "hash") : nullptr;
    const Json* prompt_hash = member(payload, "prompt_hash");
    // The hash inside the "prompt" object takes precedence over the top-level "prompt_hash".
    if (prompt_object_hash != nullptr && truthy(*prompt_object_hash)) {
        trace.prompt_hash = text_of(*prompt_object_hash);
    } else if (prompt_hash != nullptr && truthy(*prompt_hash)) {
        trace.prompt_hash = text_of(*prompt_hash);
    }

    trace.pronunciation_dict_version = "unknown";
    if (const Json* pronunciation = object_member(payload, "pronunciation")) {
        const Json* version = member(*pronunciation, "version");
        const Json* name = member(*pronunciation, "name");
        // A version is preferred to a name; when both are absent or empty, "unknown" stays.
        if (version != nullptr && truthy(*version)) {
            trace.pronunciation_dict_version = text_of(*version);
        } else if (name != nullptr && truthy(*name)) {
            trace.pronunciation_dict_version = text_of(*name);
        }
    }

    trace.provider_version = "unknown";
    const Json* provider = object_member(payload, "provider");
    const Json* provider_version = provider != nullptr ? member(*provider, "version") : nullptr;
    // The model from the configuration stands in only when the provider names no version; a
    // configuration without a model leaves "unknown".
    if (provider_version != nullptr && truthy(*provider_version)) {
        trace.provider_version = text_of(*provider_version);
    } else if (const Json* config = object_member(payload, "config")) {
        const Json* model = member(*config, "model");
        if (model != nullptr && truthy(*model)) {
            trace.provider_version = text_of(*model);
        }
    }

    // Here only the kind of value counts, not whether it has content: an empty chunk_settings
    // object still wins over adaptive_chunk_policy.
    if (const Json* chunk_settings = object_member(payload, "chunk_settings")) {
        trace.chunk_settings = *chunk_settings;
    } else if (const Json* policy = object_member(payload, "adaptive_chunk_policy")) {
        trace.chunk_settings = *policy;
    }
    if (const Json* postprocess = object_member(payload, "postprocess")) {
        trace.postprocess_settings = *postprocess;
    }
    return trace;
}

}  // namespace quillsong
