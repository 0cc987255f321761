#pragma once

// Delivery profile "general_narration" version 1.0. Its instruction text ends with one space after
// its last full stop; the space is part of the text and of its fingerprint.

#include "quillsong/presets/profiles/voice_profile.h"

namespace quillsong::presets::profiles {

inline constexpr VoiceProfile general_narration_v1{
    .name = "general_narration",
    .version = "1.0",
    .description =
        "General narration profile. Balanced, neutral, and clear for documentaries, explainers, "
        "and non-fiction.",
    .instructions =
        "Speak in a neutral, informative, and steady tone. Avoid dramatic or emotional delivery. "
        "Pause naturally at sentence endings. Maintain consistent pacing throughout. Do not "
        "improvise or add extra words. Pronounce technical and foreign terms clearly. Keep the "
        "narration style suitable for factual, documentary, or explainer content. ",
};

}  // namespace quillsong::presets::profiles
