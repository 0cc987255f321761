#pragma once

// The delivery profile of one run as the prompt builder reads it (built by the synthesis run from
// a profile preset of presets::profiles, which is a different, smaller record).
//
//   VoiceProfile profile({.name = "teacher_strict",
//                         .version = "2.0",
//                         .voice_name = "Charon",
//                         .instructions = preset.instructions,
//                         .narration_tone = NarrationTone::TEACHER,
//                         .emotional_range = EmotionalRange(10, 30),
//                         .language_profile = {.primary_language = "mixed",
//                                              .secondary_languages = {"en"}}});
//   profile.voice_id();   // "Charon" (taken from voice_name when not given)
//
// Validation (InvalidArgumentError):
//   EmotionalRange: minimum or maximum outside 0..100 -> "emotional range must be within 0..100";
//                   then minimum > maximum -> "emotional range minimum must be <= maximum".
//   VoiceProfile:   default_pace <= 0 (or NaN) -> "default_pace must be > 0".

#include <optional>
#include <string>
#include <vector>

#include "quillsong/domain/value_objects/enum_text.h"

namespace quillsong {

enum class GenderStyle { MALE, FEMALE, NEUTRAL };

template <>
struct EnumTags<GenderStyle> {
    static constexpr std::string_view name = "GenderStyle";
    static constexpr std::array<std::pair<GenderStyle, std::string_view>, 3> tags{{
        {GenderStyle::MALE, "male"},
        {GenderStyle::FEMALE, "female"},
        {GenderStyle::NEUTRAL, "neutral"},
    }};
};

enum class NarrationTone { NEUTRAL, WARM, TEACHER, FORMAL, FRIENDLY };

template <>
struct EnumTags<NarrationTone> {
    static constexpr std::string_view name = "NarrationTone";
    static constexpr std::array<std::pair<NarrationTone, std::string_view>, 5> tags{{
        {NarrationTone::NEUTRAL, "neutral"},
        {NarrationTone::WARM, "warm"},
        {NarrationTone::TEACHER, "teacher"},
        {NarrationTone::FORMAL, "formal"},
        {NarrationTone::FRIENDLY, "friendly"},
    }};
};

// Allowed band of emotional dynamics on a 0..100 scale.
class EmotionalRange {
  public:
    explicit EmotionalRange(int minimum = 20, int maximum = 40);

    int minimum() const { return minimum_; }
    int maximum() const { return maximum_; }
    bool operator==(const EmotionalRange&) const = default;

  private:
    int minimum_;
    int maximum_;
};

// Languages of the text: short codes such as "km" and "en"; the synthesis run also uses the
// primary value "mixed". No validation.
struct LanguageProfile {
    std::string primary_language = "km";
    std::string accent = "neutral";
    std::vector<std::string> secondary_languages;

    bool operator==(const LanguageProfile&) const = default;
};

struct VoiceProfileFields {
    std::string name;                     // profile preset name
    std::string version;                  // profile preset version
    std::string voice_name;               // speech model voice
    std::string instructions;             // the profile's instruction text
    std::optional<std::string> voice_id;  // absent: voice_name
    GenderStyle gender_style = GenderStyle::NEUTRAL;
    NarrationTone narration_tone = NarrationTone::NEUTRAL;
    double default_pace = 1.0;
    EmotionalRange emotional_range{};
    LanguageProfile language_profile{};
    std::vector<std::string> tags;

    bool operator==(const VoiceProfileFields&) const = default;
};

class VoiceProfile {
  public:
    explicit VoiceProfile(VoiceProfileFields fields);

    const std::string& name() const { return f_.name; }
    const std::string& version() const { return f_.version; }
    const std::string& voice_name() const { return f_.voice_name; }
    const std::string& instructions() const { return f_.instructions; }
    const std::string& voice_id() const { return *f_.voice_id; }  // always present
    GenderStyle gender_style() const { return f_.gender_style; }
    NarrationTone narration_tone() const { return f_.narration_tone; }
    double default_pace() const { return f_.default_pace; }
    const EmotionalRange& emotional_range() const { return f_.emotional_range; }
    const LanguageProfile& language_profile() const { return f_.language_profile; }
    const std::vector<std::string>& tags() const { return f_.tags; }

    const VoiceProfileFields& fields() const { return f_; }
    bool operator==(const VoiceProfile&) const = default;

  private:
    VoiceProfileFields f_;
};

}  // namespace quillsong
