#pragma once

// Turns one SynthesisRequest into the final, deterministic options of a synthesis run: preset
// defaults, then the request's overrides, then (in deterministic mode) a policy that clamps the
// numbers into narrow bands and forces the pause policy and consistency mode. Resolves the voice
// key to the speech model's voice name and the language key ("auto" picks one from the text),
// and reports how the result came about in a small merge trace for the run trace.
//
// Pure computation: no input or output, no state beyond the default policy; any thread.
//
//   ParameterResolver resolver;
//   SynthesisRequest request({.input_text = text, .preset_name = "teacher_strict",
//                             .language = "km_teaching",
//                             .optional_overrides = {{"voice", "charon"}}});
//   ResolvedRunParameters run = resolver.resolve_for_run(request);
//   run.voice_name;                        // "Charon"
//   run.final_options.temperature();       // 0.15
//   run.merge_trace;                       // {"preset":..., "overrides_applied":"yes", ...}
//
// Errors (InvalidArgumentError): a temperature, speaking_rate or style_strength override that is
// not a number (JSON numbers and numeric texts are numbers) -> "<option> must be a number, got
// <JSON value>"; merged values outside the SynthesisOptions ranges -> that record's message
// (checked before any clamping). Unknown preset names, voice keys, pause policies and
// consistency modes never fail.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quillsong/common/json.h"
#include "quillsong/domain/value_objects/synthesis_options.h"
#include "quillsong/domain/value_objects/synthesis_request.h"

namespace quillsong {

// Guard rails of a deterministic run.
struct DeterministicPolicy {
    double min_temperature = 0.0;
    double max_temperature = 0.35;
    double min_speaking_rate = 0.85;
    double max_speaking_rate = 1.15;
    double min_style_strength = 0.4;
    double max_style_strength = 0.9;
    PausePolicy force_pause_policy = PausePolicy::STRICT_PUNCTUATION;
    ConsistencyMode force_consistency_mode = ConsistencyMode::HARD_LOCK;

    bool operator==(const DeterministicPolicy&) const = default;
};

struct ResolvedRunParameters {
    std::string voice_name;          // the speech model's prebuilt voice name
    std::string language_key;        // a language preset key, or the request's own language text
    SynthesisOptions final_options;  // voice == voice_name, language == language_key
    // Exactly "preset" (the request's preset name unchanged), "overrides_applied" ("yes"/"no")
    // and "deterministic_policy" ("applied"/"skipped"), all texts, in that order.
    Json merge_trace = Json::object();
};

struct ResolvedParameters {
    std::string voice_name;
    std::string language_key;
};

// Base options by preset name (looked up trimmed and lower-cased): "khmer_narrator" and
// "teacher_strict". Any other name uses the default SynthesisOptions.
extern const std::map<std::string, SynthesisOptionsFields, std::less<>> PRESET_DEFAULTS;

class ParameterResolver {
  public:
    explicit ParameterResolver(DeterministicPolicy policy = {});

    // The full resolution of a run; `policy`, when given, replaces the resolver's own for this
    // call.
    ResolvedRunParameters resolve_for_run(
        const SynthesisRequest& request,
        const std::optional<DeterministicPolicy>& policy = std::nullopt) const;

    // voice_name = resolve_voice_name(voice); language_key = pick_language(text) when language
    // is exactly "auto", else language unchanged.
    ResolvedParameters resolve(std::string_view text, std::string_view voice,
                               std::string_view language) const;

    const DeterministicPolicy& policy() const { return policy_; }

  private:
    DeterministicPolicy policy_;
};

}  // namespace quillsong
