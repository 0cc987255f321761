/*
 * Checks a caller's request once at construction and then answers lookups in its override mapping.
 * The lookups depend on the constructor having turned a null mapping into an object.
 */
#include "quillsong/domain/value_objects/synthesis_request.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/utf8.h"

namespace quillsong {

SynthesisRequest::SynthesisRequest(SynthesisRequestFields fields) : f_(std::move(fields)) {
    // The trimmed text serves only this test; the stored input keeps its surrounding blanks.
    if (utf8::trim(f_.input_text).empty()) {
        throw InvalidArgumentError("input_text is required");
    }
    if (utf8::trim(f_.preset_name).empty()) {
        throw InvalidArgumentError("preset_name is required");
    }
    if (utf8::trim(f_.output_filename).empty()) {
        throw InvalidArgumentError("output_filename is required");
    }
    if (f_.optional_overrides.is_null()) {
        f_.optional_overrides = Json::object();
    } else if (!f_.optional_overrides.is_object()) {
        throw InvalidArgumentError("optional_overrides must be a mapping");
    }
}

bool SynthesisRequest::has_override(std::string_view key) const {
    return f_.optional_overrides.contains(key);
}

Json SynthesisRequest::get_override(std::string_view key, const Json& fallback) const {
    const auto found = f_.optional_overrides.find(key);
    // Only a missing key yields the fallback: with {"voice": null} stored, asking for "voice" with
    // fallback "puck" returns null.
    if (found == f_.optional_overrides.end()) {
        return fallback;
    }
    return *found;
}

}  // namespace quillsong
