#pragma once

// Delivery profile "news" version 1.0. Its instruction text ends with one space after its last full
// stop; the space is part of the text and of its fingerprint.

#include "quillsong/presets/profiles/voice_profile.h"

namespace quillsong::presets::profiles {

inline constexpr VoiceProfile news_v1{
    .name = "news",
    .version = "1.0",
    .description =
        "News profile. Clear, authoritative, and professional for news reading and reporting.",
    .instructions =
        "Speak in a clear, authoritative, and professional tone. Prioritize clarity and precise "
        "enunciation. Maintain a steady, confident pace suitable for news delivery. Pause briefly "
        "at sentence boundaries for emphasis. Avoid dramatic or overly emotional delivery. Do not "
        "improvise or add extra words. Pronounce names, places, numbers, and technical terms "
        "accurately. Keep the delivery style suitable for news broadcasts and current affairs "
        "reporting. ",
};

}  // namespace quillsong::presets::profiles
