/*
 * Takes over a set of option fields, rejects out-of-range numbers at construction and writes part
 * of the set out as JSON. The accessors are read-only, so later readers can rely on the ranges.
 */
#include "quillsong/domain/value_objects/synthesis_options.h"

#include "quillsong/common/errors.h"

namespace quillsong {

namespace {

// Written so that NaN falls outside every range.
bool within(double value, double low, double high) {
    // Comparisons with NaN are false, so it fails here; testing for value < low || value > high
    // would let it through.
    return value >= low && value <= high;
}

}  // namespace

// Delegates so that the defaults pass the same checks as given fields.
SynthesisOptions::SynthesisOptions() : SynthesisOptions(SynthesisOptionsFields{}) {}

SynthesisOptions::SynthesisOptions(SynthesisOptionsFields fields) : f_(std::move(fields)) {
    if (!within(f_.temperature, 0.0, 1.0)) {
        throw InvalidArgumentError("temperature must be between 0.0 and 1.0");
    }
    if (!within(f_.speaking_rate, 0.5, 2.0)) {
        throw InvalidArgumentError("speaking_rate must be between 0.5 and 2.0");
    }
    if (!within(f_.style_strength, 0.0, 1.0)) {
        throw InvalidArgumentError("style_strength must be between 0.0 and 1.0");
    }
}

// Voice, pacing, profile, language, pronunciation and style are left out, so runs differing only
// in those give equal objects.
Json SynthesisOptions::deterministic_profile() const {
    Json profile = Json::object();
    profile["temperature"] = f_.temperature;
    profile["speaking_rate"] = f_.speaking_rate;
    profile["pause_policy"] = to_text(f_.pause_policy);
    profile["style_strength"] = f_.style_strength;
    profile["consistency_mode"] = to_text(f_.consistency_mode);
    return profile;
}

}  // namespace quillsong
