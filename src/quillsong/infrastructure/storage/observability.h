#pragma once

// What the run trace is made of and read back as: file digests and WAV durations for its
// artifact lists, the canonical JSON its hashes digest, the program folder's commit, and RunTrace,
// a few identifying values read back from a written trace. RunTracer
// (application/services/run_tracer.h) writes the trace.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillsong/common/json.h"

namespace quillsong {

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
