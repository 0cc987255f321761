#pragma once

// All seven delivery profiles. Which keys and aliases select a profile is decided by the
// synthesis run; this header only gathers the entries.
//
//   for (const auto* profile : quillsong::presets::profiles::ALL_PROFILES) { ... }

#include <array>

#include "quillsong/presets/profiles/documentary_v1.h"
#include "quillsong/presets/profiles/general_narration_v1.h"
#include "quillsong/presets/profiles/news_v1.h"
#include "quillsong/presets/profiles/social_v1.h"
#include "quillsong/presets/profiles/storytelling_v1.h"
#include "quillsong/presets/profiles/teacher_strict_v2.h"
#include "quillsong/presets/profiles/teacher_v1.h"
#include "quillsong/presets/profiles/voice_profile.h"

namespace quillsong::presets::profiles {

inline constexpr std::array<const VoiceProfile*, 7> ALL_PROFILES{
    &teacher_strict_v2, &teacher_v1, &general_narration_v1, &documentary_v1, &news_v1,
    &storytelling_v1,   &social_v1,
};

}  // namespace quillsong::presets::profiles
