#pragma once

// Delivery profile "documentary" version 1.0. Its instruction text ends with one space after its
// last full stop; the space is part of the text and of its fingerprint.

#include "quillsong/presets/profiles/voice_profile.h"

namespace quillsong::presets::profiles {

inline constexpr VoiceProfile documentary_v1{
    .name = "documentary",
    .version = "1.0",
    .description =
        "Documentary profile. Calm, measured, and clear for factual narration, interviews, and "
        "educational content.",
    .instructions =
        "Speak in a calm, measured, and neutral tone. Prioritize clarity and accuracy. Pause "
        "naturally at sentence and clause boundaries. Avoid dramatic or emotional delivery. Do not "
        "improvise or add extra words. Pronounce names, places, and technical terms clearly. Keep "
        "the narration style suitable for factual, documentary, or interview content. ",
};

}  // namespace quillsong::presets::profiles
