/*
 * Describes a synthesis job as a plain bundle of fields wrapped in a class that offers only const
 * access. Callers fill the bundle, and the job takes it over at construction. A change of state
 * yields another job, so a holder of the earlier one keeps seeing its old status.
 */
#pragma once

// One workload from input text to output file.
//
//   SynthesisJob job({.run_id = new_run_id(),
//                     .source_text = text,
//                     .created_at = std::chrono::system_clock::now()});
//   SynthesisJob done = job.with_status(SynthesisJobStatus::COMPLETED);   // copy
//
// No validation beyond that of the records it holds.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quillsong/domain/entities/chunk.h"
#include "quillsong/domain/value_objects/enum_text.h"
#include "quillsong/domain/value_objects/synthesis_options.h"

namespace quillsong {

enum class SynthesisJobStatus { PENDING, PROCESSING, COMPLETED, FAILED, CANCELLED };

template <>
struct EnumTags<SynthesisJobStatus> {
    static constexpr std::string_view name = "SynthesisJobStatus";
    // Keep one row per enumerator and the size in step: a missing row would leave a zero-filled
    // entry, which reads as PENDING with an empty tag.
    static constexpr std::array<std::pair<SynthesisJobStatus, std::string_view>, 5> tags{{
        {SynthesisJobStatus::PENDING, "pending"},
        {SynthesisJobStatus::PROCESSING, "processing"},
        {SynthesisJobStatus::COMPLETED, "completed"},
        {SynthesisJobStatus::FAILED, "failed"},
        {SynthesisJobStatus::CANCELLED, "cancelled"},
    }};
};

// Stays an aggregate so that callers can name the members they set. Designated initialisers must
// follow declaration order, so moving a member breaks such callers.
struct SynthesisJobFields {
    std::string run_id;
    std::string source_text;
    std::chrono::system_clock::time_point created_at{};  // UTC when built by the synthesis run
    std::string normalized_text;
    std::string selected_preset = "default";
    std::vector<Chunk> chunk_list;
    SynthesisOptions synthesis_parameters{};
    std::optional<std::filesystem::path> output_path;
    SynthesisJobStatus status = SynthesisJobStatus::PENDING;

    bool operator==(const SynthesisJobFields&) const = default;
};

class SynthesisJob {
  public:
    // Takes the fields by value: a caller can move them in and spare a copy of the texts and
    // chunks.
    explicit SynthesisJob(SynthesisJobFields fields);

    const std::string& run_id() const { return f_.run_id; }
    const std::string& source_text() const { return f_.source_text; }
    // Same text as source_text(), not the normalized one.
    const std::string& text() const { return f_.source_text; }
    std::chrono::system_clock::time_point created_at() const { return f_.created_at; }
    const std::string& normalized_text() const { return f_.normalized_text; }
    const std::string& selected_preset() const { return f_.selected_preset; }
    const std::vector<Chunk>& chunk_list() const { return f_.chunk_list; }
    const SynthesisOptions& synthesis_parameters() const { return f_.synthesis_parameters; }
    // Another name for synthesis_parameters(); both return the same object.
    const SynthesisOptions& options() const { return f_.synthesis_parameters; }
    const std::optional<std::filesystem::path>& output_path() const { return f_.output_path; }
    SynthesisJobStatus status() const { return f_.status; }

    // A copy that differs only in `status`.
    SynthesisJob with_status(SynthesisJobStatus status) const;

    // Copy this to build a job that differs in more than its status. The reference lives only as
    // long as the job.
    const SynthesisJobFields& fields() const { return f_; }
    // Compares the fields in full, chunks and creation time included, so two jobs with the same
    // run_id can still differ.
    bool operator==(const SynthesisJob&) const = default;

  private:
    SynthesisJobFields f_;
};

}  // namespace quillsong
