#pragma once

// Caller-facing input of one synthesis, read by ParameterResolver.
//
//   SynthesisRequest request({.input_text = text,
//                             .preset_name = "teacher_strict",
//                             .language = "km_teaching",
//                             .optional_overrides = {{"voice", "charon"},
//                                                    {"temperature", 0.3}}});
//   request.get_override("voice");           // Json "charon"
//   request.get_override("style", "none");   // Json "none" (no such override)
//
// Validation (InvalidArgumentError), in this order: input_text blank after trimming ->
// "input_text is required"; preset_name blank -> "preset_name is required"; output_filename
// blank -> "output_filename is required"; optional_overrides neither an object nor null ->
// "optional_overrides must be a mapping" (null is taken as an empty mapping).

#include <string>
#include <string_view>

#include "quillsong/common/json.h"

namespace quillsong {

struct SynthesisRequestFields {
    std::string input_text;
    std::string preset_name = "khmer_narrator";
    std::string output_filename = "final.wav";
    std::string language = "auto";
    bool deterministic_mode = true;
    bool enable_postprocess = true;
    Json optional_overrides = Json::object();  // option name -> value (numbers, texts, null)

    bool operator==(const SynthesisRequestFields&) const = default;
};

class SynthesisRequest {
  public:
    explicit SynthesisRequest(SynthesisRequestFields fields);

    const std::string& input_text() const { return f_.input_text; }
    const std::string& text() const { return f_.input_text; }
    const std::string& preset_name() const { return f_.preset_name; }
    const std::string& output_filename() const { return f_.output_filename; }
    const std::string& language() const { return f_.language; }
    bool deterministic_mode() const { return f_.deterministic_mode; }
    bool enable_postprocess() const { return f_.enable_postprocess; }
    const Json& optional_overrides() const { return f_.optional_overrides; }  // always an object

    // True when the mapping holds `key` (even with a null value).
    bool has_override(std::string_view key) const;
    // The override stored under `key`, or `fallback` when there is none.
    Json get_override(std::string_view key, const Json& fallback = nullptr) const;

    const SynthesisRequestFields& fields() const { return f_; }
    bool operator==(const SynthesisRequest&) const = default;

  private:
    SynthesisRequestFields f_;
};

}  // namespace quillsong
