/*
 * Builds the options of one run in layers, each overwriting the one before: preset defaults, the
 * request's overrides, then the clamping policy. resolve_for_run works on a plain record of fields
 * and constructs a throwaway options object from it before clamping, so an out-of-range override
 * fails even when the policy would have pulled it into range. The merged voice and language then
 * pass through resolve, and its answers are written back so that the final options and the
 * result's own names agree. The small helpers turn JSON overrides into texts, numbers or enum
 * values.
 */
#include "quillsong/application/services/parameter_resolver.h"

#include <algorithm>
#include <charconv>

#include "quillsong/common/errors.h"
#include "quillsong/common/utf8.h"
#include "quillsong/presets/languages.h"
#include "quillsong/presets/voices.h"

namespace quillsong {

// Keys must be lower case, because the lookup lower-cases the request's name. Fields not named in
// an entry keep the defaults of SynthesisOptionsFields. The numbers of both entries already lie
// inside the default policy's bands (0.2 and 0.15 within 0.0 to 0.35), so a default deterministic
// run leaves them as they are.
const std::map<std::string, SynthesisOptionsFields, std::less<>> PRESET_DEFAULTS = {
    {"khmer_narrator",
     {.temperature = 0.2,
      .speaking_rate = 1.0,
      .pause_policy = PausePolicy::STRICT_PUNCTUATION,
      .style_strength = 0.65,
      .consistency_mode = ConsistencyMode::STRICT}},
    {"teacher_strict",
     {.temperature = 0.15,
      .speaking_rate = 0.98,
      .pause_policy = PausePolicy::STRICT_PUNCTUATION,
      .style_strength = 0.7,
      .consistency_mode = ConsistencyMode::HARD_LOCK}},
};

namespace {

// The text form of an override: texts as they are, null as empty, anything else as JSON.
std::string text_of(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_null()) {
        return {};
    }
    return value.dump();
}

// Keeps null apart from an empty text: a null override clears the field, while text_of alone would
// set it to "".
std::optional<std::string> optional_text_of(const Json& value) {
    if (value.is_null()) {
        return std::nullopt;
    }
    return text_of(value);
}

// JSON numbers, or texts that are a whole decimal number (surrounding whitespace and a leading
// "+" allowed); booleans, null and anything else are refused.
double number_of(std::string_view option, const Json& value) {
    if (value.is_number()) {
        return value.get<double>();
    }
    if (value.is_string()) {
        std::string text = utf8::trim(value.get<std::string>());
        std::string_view digits = text;
        if (!digits.empty() && digits.front() == '+') {
            // std::from_chars reads a leading minus but not a plus, so the plus is taken off
            // first.
            digits.remove_prefix(1);
        }
        double parsed = 0.0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
        // The end must be the last character: "0.5x" parses as 0.5 but stops at the "x" and is
        // refused. A number too large for a double sets the error and is refused too.
        if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size()) {
            return parsed;
        }
    }
    throw InvalidArgumentError(std::string(option) + " must be a number, got " + value.dump());
}

template <typename E>
E enum_of(const Json& value, E fallback) {
    const std::string text = utf8::to_lower(utf8::trim(text_of(value)));
    return try_from_text<E>(text).value_or(fallback);
}

// Needs low <= high; if they were swapped, high would win. Example: 0.5 into 0.0 to 0.35 gives
// 0.35.
double clamp_into(double value, double low, double high) {
    return std::min(high, std::max(low, value));
}

}  // namespace

ParameterResolver::ParameterResolver(DeterministicPolicy policy) : policy_(policy) {}

ResolvedRunParameters ParameterResolver::resolve_for_run(
    const SynthesisRequest& request, const std::optional<DeterministicPolicy>& policy) const {
    // A reference to the caller's policy or the member; both outlive the call.
    const DeterministicPolicy& rules = policy ? *policy : policy_;

    // Base options of the preset.
    SynthesisOptionsFields merged;
    const auto preset = PRESET_DEFAULTS.find(utf8::to_lower(utf8::trim(request.preset_name())));
    if (preset != PRESET_DEFAULTS.end()) {
        merged = preset->second;
    }

    // Overrides by exact key, present even when null.
    const Json& overrides = request.optional_overrides();
    const auto has = [&](const char* key) { return overrides.contains(key); };
    if (has("voice")) {
        merged.voice = text_of(overrides["voice"]);
    }
    if (has("pacing")) {
        merged.pacing = text_of(overrides["pacing"]);
    }
    if (has("profile")) {
        merged.profile = text_of(overrides["profile"]);
    }
    if (has("pronunciation")) {
        merged.pronunciation = optional_text_of(overrides["pronunciation"]);
    }
    if (has("style")) {
        merged.style = optional_text_of(overrides["style"]);
    }
    // Null does not mean "keep the preset's value" here: number_of throws on it. The same holds
    // for the other two numbers.
    if (has("temperature")) {
        merged.temperature = number_of("temperature", overrides["temperature"]);
    }
    if (has("speaking_rate")) {
        merged.speaking_rate = number_of("speaking_rate", overrides["speaking_rate"]);
    }
    // An unrecognised text gives NATURAL, not the preset's own policy: "khmer_narrator" with an
    // unknown value ends up NATURAL, although its entry says STRICT_PUNCTUATION.
    if (has("pause_policy")) {
        merged.pause_policy = enum_of(overrides["pause_policy"], PausePolicy::NATURAL);
    }
    if (has("style_strength")) {
        merged.style_strength = number_of("style_strength", overrides["style_strength"]);
    }
    if (has("consistency_mode")) {
        merged.consistency_mode = enum_of(overrides["consistency_mode"], ConsistencyMode::STRICT);
    }
    // The override wins over the request's language field. A null override counts as present and
    // leaves the language empty.
    if (has("language")) {
        merged.language = text_of(overrides["language"]);
    } else if (!request.language().empty()) {
        merged.language = request.language();
    }
    // The range checks apply to the merged values, before any clamping.
    SynthesisOptions checked(merged);
    (void)checked;

    // The deterministic policy.
    if (request.deterministic_mode()) {
        merged.temperature =
            clamp_into(merged.temperature, rules.min_temperature, rules.max_temperature);
        merged.speaking_rate =
            clamp_into(merged.speaking_rate, rules.min_speaking_rate, rules.max_speaking_rate);
        merged.style_strength =
            clamp_into(merged.style_strength, rules.min_style_strength, rules.max_style_strength);
        // These two are replaced outright, whatever the preset or the overrides chose.
        merged.pause_policy = rules.force_pause_policy;
        merged.consistency_mode = rules.force_consistency_mode;
    }

    // 4.-6. Language key, voice name, final options.
    const ResolvedParameters names = resolve(request.input_text(), merged.voice, merged.language);
    merged.voice = names.voice_name;
    merged.language = names.language_key;

    ResolvedRunParameters result;
    result.voice_name = names.voice_name;
    result.language_key = names.language_key;
    // Constructing the options again repeats the range checks on the clamped values, so a policy
    // whose band reaches outside those ranges can still fail here.
    result.final_options = SynthesisOptions(std::move(merged));
    result.merge_trace["preset"] = request.preset_name();
    // "yes" means the request carried at least one key, even one that none of the lookups above
    // reads.
    result.merge_trace["overrides_applied"] = overrides.empty() ? "no" : "yes";
    result.merge_trace["deterministic_policy"] =
        request.deterministic_mode() ? "applied" : "skipped";
    return result;
}

// The text matters only for "auto". Any other language comes back exactly as given, neither
// trimmed nor lower-cased: " KM " stays " KM ".
ResolvedParameters ParameterResolver::resolve(std::string_view text, std::string_view voice,
                                              std::string_view language) const {
    ResolvedParameters result;
    result.voice_name = presets::voices::resolve_voice_name(voice);
    // "auto" in any case and with any spaces around is the one automatic key.
    result.language_key = utf8::to_lower(utf8::trim(language)) == "auto"
                              ? std::string(presets::languages::pick_language(text).name)
                              : std::string(language);
    return result;
}

}  // namespace quillsong
