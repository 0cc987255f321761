#pragma once

// The resolved options of one synthesis run (built by ParameterResolver from a request).
//
//   SynthesisOptions defaults;                                   // puck, teacher_medium, ...
//   SynthesisOptions opts({.voice = "Charon", .temperature = 0.15,
//                          .pause_policy = PausePolicy::STRICT_PUNCTUATION});
//   opts.deterministic_profile();   // {"temperature":0.15,"speaking_rate":1.0,...}
//
// Validation (InvalidArgumentError), in this order, first failure reported:
//   temperature outside 0.0..1.0    -> "temperature must be between 0.0 and 1.0"
//   speaking_rate outside 0.5..2.0  -> "speaking_rate must be between 0.5 and 2.0"
//   style_strength outside 0.0..1.0 -> "style_strength must be between 0.0 and 1.0"
// (bounds inclusive; NaN is outside every range).

#include <optional>
#include <string>

#include "quillsong/common/json.h"
#include "quillsong/domain/value_objects/enum_text.h"

// Qt's headers on Windows define STRICT (for the system's handle types); here it is a name of
// ours, so the macro is set aside for this header and put back after it.
#if defined(_WIN32) && defined(STRICT)
#pragma push_macro("STRICT")
#undef STRICT
#define QUILLSONG_PUT_BACK_STRICT
#endif

namespace quillsong {

enum class PausePolicy { NATURAL, STRICT_PUNCTUATION, MINIMAL };

template <>
struct EnumTags<PausePolicy> {
    static constexpr std::string_view name = "PausePolicy";
    static constexpr std::array<std::pair<PausePolicy, std::string_view>, 3> tags{{
        {PausePolicy::NATURAL, "natural"},
        {PausePolicy::STRICT_PUNCTUATION, "strict_punctuation"},
        {PausePolicy::MINIMAL, "minimal"},
    }};
};

enum class ConsistencyMode { STANDARD, STRICT, HARD_LOCK };

template <>
struct EnumTags<ConsistencyMode> {
    static constexpr std::string_view name = "ConsistencyMode";
    static constexpr std::array<std::pair<ConsistencyMode, std::string_view>, 3> tags{{
        {ConsistencyMode::STANDARD, "standard"},
        {ConsistencyMode::STRICT, "strict"},
        {ConsistencyMode::HARD_LOCK, "hard_lock"},
    }};
};

struct SynthesisOptionsFields {
    std::string voice = "puck";                // voice key or prebuilt voice name
    std::string pacing = "teacher_medium";     // pacing preset key
    std::string profile = "teacher_strict";    // profile preset key
    std::string language = "auto";             // language preset key, or "auto"
    std::optional<std::string> pronunciation;  // pronunciation policy key
    std::optional<std::string> style;          // free style key
    double temperature = 0.2;
    double speaking_rate = 1.0;
    PausePolicy pause_policy = PausePolicy::NATURAL;
    double style_strength = 0.6;
    ConsistencyMode consistency_mode = ConsistencyMode::STRICT;

    bool operator==(const SynthesisOptionsFields&) const = default;
};

class SynthesisOptions {
  public:
    SynthesisOptions();  // all defaults
    explicit SynthesisOptions(SynthesisOptionsFields fields);

    const std::string& voice() const { return f_.voice; }
    const std::string& pacing() const { return f_.pacing; }
    const std::string& profile() const { return f_.profile; }
    const std::string& language() const { return f_.language; }
    const std::optional<std::string>& pronunciation() const { return f_.pronunciation; }
    const std::optional<std::string>& style() const { return f_.style; }
    double temperature() const { return f_.temperature; }
    double speaking_rate() const { return f_.speaking_rate; }
    PausePolicy pause_policy() const { return f_.pause_policy; }
    double style_strength() const { return f_.style_strength; }
    ConsistencyMode consistency_mode() const { return f_.consistency_mode; }

    // Ordered object: "temperature", "speaking_rate", "pause_policy" (tag), "style_strength",
    // "consistency_mode" (tag).
    Json deterministic_profile() const;

    const SynthesisOptionsFields& fields() const { return f_; }
    bool operator==(const SynthesisOptions&) const = default;

  private:
    SynthesisOptionsFields f_;
};

}  // namespace quillsong

#ifdef QUILLSONG_PUT_BACK_STRICT
#pragma pop_macro("STRICT")
#undef QUILLSONG_PUT_BACK_STRICT
#endif
