#pragma once

// All seven delivery profiles and the keys that select them.
//
//   for (const auto* profile : quillsong::presets::profiles::ALL_PROFILES) { ... }
//   profile_for_key(" Narration ");   // &general_narration_v1; nullptr for an unknown key

#include <array>
#include <string_view>
#include <utility>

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

// The keys a run's profile choice may take (compared trimmed and lower-cased), each with its
// profile, in the order they are listed to the user.
inline constexpr std::array<std::pair<std::string_view, const VoiceProfile*>, 16> PROFILE_KEYS{{
    {"teacher_strict", &teacher_strict_v2},
    {"khmer_narrator", &teacher_strict_v2},
    {"teacher", &teacher_v1},
    {"v1_teacher", &teacher_v1},
    {"teacher_v1", &teacher_v1},
    {"general_narration", &general_narration_v1},
    {"narration", &general_narration_v1},
    {"v1_general_narration", &general_narration_v1},
    {"documentary", &documentary_v1},
    {"v1_documentary", &documentary_v1},
    {"news", &news_v1},
    {"v1_news", &news_v1},
    {"storytelling", &storytelling_v1},
    {"v1_storytelling", &storytelling_v1},
    {"social", &social_v1},
    {"v1_social", &social_v1},
}};

// The profile of a key already trimmed and lower-cased; nullptr when no key matches.
constexpr const VoiceProfile* profile_for_key(std::string_view key) {
    for (const auto& [name, profile] : PROFILE_KEYS) {
        if (name == key) {
            return profile;
        }
    }
    return nullptr;
}

}  // namespace quillsong::presets::profiles
