#pragma once

// Delivery profile "teacher" version 1.0. Its instruction text has no trailing space;
// the space is part of the text and of its fingerprint.

#include "quillsong/presets/profiles/voice_profile.h"

namespace quillsong::presets::profiles {

inline constexpr VoiceProfile teacher_v1{
    .name = "teacher",
    .version = "1.0",
    .description = "Professional Cambodian educational instructor tone.",
    .instructions =
        "Speak in the persona of a professional and kind Cambodian teacher. Use a steady, "
        "educational pace. Maintain a clear, instructional, and encouraging tone throughout the "
        "entire text. Ensure the pronunciation of technical terms is formal and consistent. Do not "
        "improvise. Do not change speaking style mid-way. Maintain consistent tone, rhythm, and "
        "pacing across all chunks.",
};

}  // namespace quillsong::presets::profiles
