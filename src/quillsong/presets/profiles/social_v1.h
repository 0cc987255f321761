#pragma once

// Delivery profile "social" version 1.0. Its instruction text ends with one space after its last
// full stop; the space is part of the text and of its fingerprint.

#include "quillsong/presets/profiles/voice_profile.h"

namespace quillsong::presets::profiles {

inline constexpr VoiceProfile social_v1{
    .name = "social",
    .version = "1.0",
    .description = "Social profile. Casual, friendly, and conversational for social media content.",
    .instructions =
        "Speak in a casual, friendly, and conversational tone. Keep the energy upbeat and "
        "approachable. Use natural, relaxed pacing as if talking to a friend. Pause briefly "
        "between key points for clarity. Avoid overly formal or stiff delivery. Do not improvise "
        "or add extra words beyond the script. Pronounce trending terms, hashtags, and names "
        "naturally. Keep the delivery style suitable for social media videos, podcasts, and casual "
        "content. ",
};

}  // namespace quillsong::presets::profiles
