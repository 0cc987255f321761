#pragma once

// Caller-facing summary of a run.
//
//   SynthesisResult summary = SynthesisResult::from_tts_result(tts_result);
//   summary.failed();     // false
//   summary.trace_id();   // trace file name without extension
//
// No validation.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quillsong/common/json.h"
#include "quillsong/domain/value_objects/tts_result.h"

namespace quillsong {

struct SynthesisResultFields {
    bool success = false;
    std::filesystem::path output_file_path;
    int chunk_count = 0;
    std::optional<double> duration;  // seconds
    std::string voice_profile_used;
    std::vector<std::string> warnings;
    std::string trace_id;
    std::filesystem::path trace_path;
    Json metrics = Json::object();

    bool operator==(const SynthesisResultFields&) const = default;
};

class SynthesisResult {
  public:
    explicit SynthesisResult(SynthesisResultFields fields);

    // success true; output_file_path = final_path; chunk_count = chunks; metrics (an empty object
    // when null); voice_profile_used = metrics["voice_consistency"]["profile_name"] when that is
    // a non-empty text, else "unknown"; duration = metrics["runtime"]["duration_sec"] when it is a
    // number, else absent; warnings empty; trace_path and trace_id = the trace file's stem.
    static SynthesisResult from_tts_result(const TTSResult& value);

    bool success() const { return f_.success; }
    bool failed() const { return !f_.success; }
    const std::filesystem::path& output_file_path() const { return f_.output_file_path; }
    const std::filesystem::path& final_path() const { return f_.output_file_path; }
    int chunk_count() const { return f_.chunk_count; }
    int chunks() const { return f_.chunk_count; }
    const std::optional<double>& duration() const { return f_.duration; }
    const std::string& voice_profile_used() const { return f_.voice_profile_used; }
    const std::vector<std::string>& warnings() const { return f_.warnings; }
    const std::string& trace_id() const { return f_.trace_id; }
    const std::filesystem::path& trace_path() const { return f_.trace_path; }
    const Json& metrics() const { return f_.metrics; }

    const SynthesisResultFields& fields() const { return f_; }
    bool operator==(const SynthesisResult&) const = default;

  private:
    SynthesisResultFields f_;
};

}  // namespace quillsong
