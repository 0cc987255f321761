#pragma once

// The voice character locked for one run and kept equal across all chunks. Its lock fingerprint
// folds in the model, the voice and the preset hashes, so a change of any instruction text gives
// a different fingerprint.
//
//   VoiceIdentity identity({.model = "gemini-2.5-flash-preview-tts",
//                           .voice_name = "Charon",
//                           .profile_name = "teacher_strict",      // becomes profile_id too
//                           .profile_version = "2.0",
//                           .profile_hash = profile.fingerprint(),
//                           .tone_constraints = {"calm", "neutral"}});
//   identity.lock_fingerprint();   // 64 hex digits
//   identity.constraints_text();   // "TONE_CONSTRAINTS: calm | neutral"
//
// Validation (InvalidArgumentError), in this order: model blank after trimming ->
// "model is required"; voice_name blank -> "voice_name is required". Then, when profile_id is
// absent and profile_name is present and not empty, profile_id takes profile_name's value.

#include <optional>
#include <string>
#include <vector>

namespace quillsong {

struct VoiceIdentityFields {
    std::string model;       // required, not blank
    std::string voice_name;  // required, not blank
    std::optional<std::string> profile_id;
    std::optional<std::string> profile_name;
    std::optional<std::string> profile_version;
    std::optional<std::string> profile_hash;
    std::optional<std::string> fingerprint_seed;
    std::vector<std::string> timbre_lock_hints;
    std::vector<std::string> tone_constraints;
    std::vector<std::string> style_constraints;

    bool operator==(const VoiceIdentityFields&) const = default;
};

class VoiceIdentity {
  public:
    explicit VoiceIdentity(VoiceIdentityFields fields);

    const std::string& model() const { return f_.model; }
    const std::string& voice_name() const { return f_.voice_name; }
    const std::optional<std::string>& profile_id() const { return f_.profile_id; }
    const std::optional<std::string>& profile_name() const { return f_.profile_name; }
    const std::optional<std::string>& profile_version() const { return f_.profile_version; }
    const std::optional<std::string>& profile_hash() const { return f_.profile_hash; }
    const std::optional<std::string>& fingerprint_seed() const { return f_.fingerprint_seed; }
    const std::vector<std::string>& timbre_lock_hints() const { return f_.timbre_lock_hints; }
    const std::vector<std::string>& tone_constraints() const { return f_.tone_constraints; }
    const std::vector<std::string>& style_constraints() const { return f_.style_constraints; }

    // SHA-256 (64 lower-case hex digits) of model | voice_name | profile_id | profile_version |
    // profile_hash | fingerprint_seed | timbre hints ";"-joined | tone constraints ";"-joined |
    // style constraints ";"-joined (absent values as empty text). profile_name is not part of it.
    std::string lock_fingerprint() const;

    // Up to three lines without a trailing line break: "TIMBRE_LOCK_HINTS: a | b",
    // "TONE_CONSTRAINTS: ...", "STYLE_CONSTRAINTS: ...", each only when its list is not empty.
    // Empty text when all three are empty.
    std::string constraints_text() const;

    const VoiceIdentityFields& fields() const { return f_; }
    bool operator==(const VoiceIdentity&) const = default;

  private:
    VoiceIdentityFields f_;
};

}  // namespace quillsong
