/*
 * Holds the voice character of a run and derives two texts from it: a hash for comparing
 * identities and readable constraint lines. The constructor settles profile_id first, so the hash
 * sees the filled-in value.
 */
#include "quillsong/domain/value_objects/voice_identity.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/sha256.h"
#include "quillsong/common/utf8.h"

namespace quillsong {

VoiceIdentity::VoiceIdentity(VoiceIdentityFields fields) : f_(std::move(fields)) {
    if (utf8::trim(f_.model).empty()) {
        throw InvalidArgumentError("model is required");
    }
    if (utf8::trim(f_.voice_name).empty()) {
        throw InvalidArgumentError("voice_name is required");
    }
    // An explicit profile_id wins, even an empty one; only an absent one is filled.
    if (!f_.profile_id && f_.profile_name && !f_.profile_name->empty()) {
        f_.profile_id = f_.profile_name;
    }
}

std::string VoiceIdentity::lock_fingerprint() const {
    // Order and count are part of the hash, so moving or adding an entry changes every
    // fingerprint. Absent values keep their place: model "m" and voice "v" alone give
    // "m|v|||||||".
    const std::vector<std::string> parts = {
        f_.model,
        f_.voice_name,
        f_.profile_id.value_or(""),
        f_.profile_version.value_or(""),
        f_.profile_hash.value_or(""),
        f_.fingerprint_seed.value_or(""),
        utf8::join(f_.timbre_lock_hints, ";"),
        utf8::join(f_.tone_constraints, ";"),
        utf8::join(f_.style_constraints, ";"),
    };
    return sha256_hex(utf8::join(parts, "|"));
}

std::string VoiceIdentity::constraints_text() const {
    std::vector<std::string> lines;
    if (!f_.timbre_lock_hints.empty()) {
        // The " | " here is separate from the ";" used for hashing, so changing this layout leaves
        // fingerprints alone.
        lines.push_back("TIMBRE_LOCK_HINTS: " + utf8::join(f_.timbre_lock_hints, " | "));
    }
    if (!f_.tone_constraints.empty()) {
        lines.push_back("TONE_CONSTRAINTS: " + utf8::join(f_.tone_constraints, " | "));
    }
    if (!f_.style_constraints.empty()) {
        lines.push_back("STYLE_CONSTRAINTS: " + utf8::join(f_.style_constraints, " | "));
    }
    return utf8::join(lines, "\n");
}

}  // namespace quillsong
