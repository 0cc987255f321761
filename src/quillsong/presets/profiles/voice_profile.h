#pragma once

// The profile catalogue's own record: a named, versioned instruction text. It is not the domain
// VoiceProfile (quillsong::VoiceProfile); the synthesis run builds that one from this.
//
// Entries are compile-time constants (string views into static text), one unit per profile:
//
//   #include "quillsong/presets/profiles/teacher_strict_v2.h"
//   const auto& p = quillsong::presets::profiles::teacher_strict_v2;
//   std::string text(p.instructions);   // copy when a std::string is needed
//   p.fingerprint();                    // SHA-256 of the instruction text alone

#include <string>
#include <string_view>

namespace quillsong::presets::profiles {

struct VoiceProfile {
    std::string_view name;
    std::string_view version;
    std::string_view description;
    std::string_view instructions;

    // SHA-256 (64 lower-case hex digits) of `instructions` alone, trailing space included.
    std::string fingerprint() const;
};

}  // namespace quillsong::presets::profiles
