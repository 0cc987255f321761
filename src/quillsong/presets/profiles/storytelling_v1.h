#pragma once

// Delivery profile "storytelling" version 1.0. Its instruction text ends with one space after its
// last full stop; the space is part of the text and of its fingerprint.

#include "quillsong/presets/profiles/voice_profile.h"

namespace quillsong::presets::profiles {

inline constexpr VoiceProfile storytelling_v1{
    .name = "storytelling",
    .version = "1.0",
    .description =
        "Storytelling profile. Expressive, warm, and engaging for narrative and dramatic content.",
    .instructions =
        "Speak in a warm, expressive, and engaging tone. Use natural rhythm and varied intonation "
        "to bring the story to life. Pause at dramatic moments for emphasis. Maintain an "
        "immersive, narrative flow throughout. Do not improvise or add extra words beyond the "
        "script. Pronounce names, places, and dialogue clearly. Keep the delivery style suitable "
        "for storytelling, fiction, and dramatic reading. ",
};

}  // namespace quillsong::presets::profiles
