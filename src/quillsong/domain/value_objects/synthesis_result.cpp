/*
 * Flattens the outcome of a synthesis run into the summary given to callers, digging the voice
 * profile name and duration out of the nested metrics.
 */
#include "quillsong/domain/value_objects/synthesis_result.h"

namespace quillsong {

SynthesisResult::SynthesisResult(SynthesisResultFields fields) : f_(std::move(fields)) {}

SynthesisResult SynthesisResult::from_tts_result(const TTSResult& value) {
    SynthesisResultFields fields;
    // The run's status is not consulted, so one that ended as "completed_with_rejected_chunks"
    // also counts as a success here.
    fields.success = true;
    fields.output_file_path = value.final_path;
    fields.chunk_count = value.chunks;
    fields.metrics = value.metrics.is_null() ? Json::object() : value.metrics;

    fields.voice_profile_used = "unknown";
    // Each level's type is tested before it is read, so metrics of another shape leave "unknown"
    // and an absent duration instead of failing the conversion.
    if (fields.metrics.is_object()) {
        const auto consistency = fields.metrics.find("voice_consistency");
        if (consistency != fields.metrics.end() && consistency->is_object()) {
            const auto name = consistency->find("profile_name");
            if (name != consistency->end() && name->is_string() &&
                !name->get<std::string>().empty()) {
                fields.voice_profile_used = name->get<std::string>();
            }
        }
        // The synthesis run records "audio_duration_sec"; only "duration_sec" is read here.
        const auto runtime = fields.metrics.find("runtime");
        if (runtime != fields.metrics.end() && runtime->is_object()) {
            const auto duration = runtime->find("duration_sec");
            if (duration != runtime->end() && duration->is_number()) {
                fields.duration = duration->get<double>();
            }
        }
    }

    fields.trace_path = value.trace_path;
    // stem() drops the folder and the last extension: "traces/tts_1.json" gives "tts_1", and an
    // empty path gives an empty id.
    fields.trace_id = value.trace_path.stem().string();
    return SynthesisResult(std::move(fields));
}

}  // namespace quillsong
