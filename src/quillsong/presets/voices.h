#pragma once

// The prebuilt voices of the speech model, grouped into six categories for the voice panel, and
// the preview sentence the panel synthesises. Entries are compile-time constants (string views
// into static text), safe to read from any thread and at any time.
//
//   using namespace quillsong::presets;
//   voices::resolve_voice_name(" CHARON ");          // "Charon"
//   voices::resolve_voice_name("Zubenelgenubi");     // not a key: passed through trimmed
//   for (const auto& v : voices::voices_by_category(voices::VoiceCategory::NARRATION)) {...}
//   voices::get_voice("aoede_story").voice_name;     // "Aoede"
//   voices::preview_sample(voices::VoiceCategory::NEWS);

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillsong/domain/value_objects/enum_text.h"

namespace quillsong::presets::voices {

enum class VoiceCategory { EDUCATION, NARRATION, DOCUMENTARY, NEWS, STORYTELLING, SOCIAL };

}  // namespace quillsong::presets::voices

namespace quillsong {

template <>
struct EnumTags<presets::voices::VoiceCategory> {
    using C = presets::voices::VoiceCategory;
    static constexpr std::string_view name = "VoiceCategory";
    static constexpr std::array<std::pair<C, std::string_view>, 6> tags{{
        {C::EDUCATION, "education"},
        {C::NARRATION, "narration"},
        {C::DOCUMENTARY, "documentary"},
        {C::NEWS, "news"},
        {C::STORYTELLING, "storytelling"},
        {C::SOCIAL, "social"},
    }};
};

}  // namespace quillsong

namespace quillsong::presets::voices {

// The categories in display order.
inline constexpr std::array<VoiceCategory, 6> CATEGORIES{
    VoiceCategory::EDUCATION, VoiceCategory::NARRATION,    VoiceCategory::DOCUMENTARY,
    VoiceCategory::NEWS,      VoiceCategory::STORYTELLING, VoiceCategory::SOCIAL,
};

struct VoicePreset {
    std::string_view name;  // the key
    std::string_view version;
    std::string_view voice_name;  // prebuilt voice name given to the speech model
    VoiceCategory category = VoiceCategory::NARRATION;
    std::string_view description = "";
    std::string_view locale = "";
    std::string_view notes = "";
    // How the voice sounds, for people choosing one (not part of the fingerprint): "female" or
    // "male", and a word or two of tone.
    std::string_view gender = "";
    std::string_view tone = "";

    // SHA-256 of name|version|voice_name|locale|description|notes.
    std::string fingerprint() const;
};

// The registry; the order is the order in which the voices of a category are listed.
inline constexpr std::array<VoicePreset, 15> PRESETS{{
    {"puck", "1.0", "Puck", VoiceCategory::NARRATION,
     "Stable, clear voice. Ideal for instructional and teaching content.", "", "", "male",
     "clear, stable"},
    {"kore", "1.0", "Kore", VoiceCategory::EDUCATION,
     "Warm, steady voice. Friendly educational delivery.", "", "", "female", "warm, steady"},
    {"charon", "1.0", "Charon", VoiceCategory::EDUCATION,
     "Calm, informative voice. Stable cadence ideal for teaching and e-learning.", "", "", "male",
     "calm, informative"},
    {"fenris", "1.0", "Fenris", VoiceCategory::NARRATION, "Smooth, neutral narration voice.", "",
     "", "male", "smooth, neutral"},
    {"algenib", "1.0", "Algenib", VoiceCategory::DOCUMENTARY,
     "Versatile, balanced voice for general narration.", "", "", "male", "balanced"},
    {"aoede", "1.0", "Aoede", VoiceCategory::NARRATION,
     "Expressive voice suited for storytelling and dramatic reading.", "", "", "female",
     "expressive"},
    {"charli", "1.0", "Charli", VoiceCategory::NARRATION,
     "Lively, engaging voice for dialogue and stories.", "", "", "female", "lively"},
    {"achelous", "1.0", "Achelous", VoiceCategory::DOCUMENTARY,
     "Calm, measured voice for documentary narration.", "", "", "male", "calm, measured"},
    {"pegasus", "1.0", "Pegasus", VoiceCategory::DOCUMENTARY,
     "Clear, neutral voice for factual content.", "", "", "male", "clear, neutral"},
    {"zephyr", "1.0", "Zephyr", VoiceCategory::NEWS,
     "Clear, authoritative voice for news delivery.", "", "", "female", "clear, authoritative"},
    {"orion", "1.0", "Orion", VoiceCategory::NEWS, "Professional, steady voice for news reporting.",
     "", "", "male", "professional, steady"},
    {"aoede_story", "1.0", "Aoede", VoiceCategory::STORYTELLING,
     "Expressive, warm voice suited for storytelling and dramatic reading.", "", "", "female",
     "expressive, warm"},
    {"charli_story", "1.0", "Charli", VoiceCategory::STORYTELLING,
     "Lively, engaging voice for dialogue and narrative content.", "", "", "female",
     "lively, engaging"},
    {"leda", "1.0", "Leda", VoiceCategory::SOCIAL,
     "Casual, friendly voice for social media content.", "", "", "female", "casual, friendly"},
    {"elara", "1.0", "Elara", VoiceCategory::SOCIAL,
     "Upbeat, conversational voice for casual and social content.", "", "", "female",
     "upbeat, conversational"},
}};

// The prebuilt voices of the speech model, which a run may name directly.
inline constexpr std::array<std::string_view, 30> PREBUILT_VOICE_NAMES{
    "Zephyr",    "Puck",          "Charon",       "Kore",      "Fenrir",     "Leda",
    "Orus",      "Aoede",         "Callirrhoe",   "Autonoe",   "Enceladus",  "Iapetus",
    "Umbriel",   "Algieba",       "Despina",      "Erinome",   "Algenib",    "Rasalgethi",
    "Laomedeia", "Achernar",      "Alnilam",      "Schedar",   "Gacrux",     "Pulcherrima",
    "Achird",    "Zubenelgenubi", "Vindemiatrix", "Sadachbia", "Sadaltager", "Sulafat",
};

// One Khmer sentence (about a hundred characters) that the voice panel synthesises as a preview:
// a teacher greets the listeners and introduces themself as a teacher of AI.
inline constexpr std::string_view PREVIEW_SENTENCE =
    "សួស្តីអ្នកទាំងអស់គ្នា ខ្ញុំឈ្មោះ សុខា ជាគ្រូបង្រៀន AI នៅសាលាជំនាញ AI ទំនើប "
    "ថ្ងៃនេះយើងនឹងរៀន AI ជាមួយគ្នា។";

// The preview text of each category (all six share the sentence above).
inline constexpr std::array<std::pair<VoiceCategory, std::string_view>, 6> PREVIEW_SAMPLES{{
    {VoiceCategory::EDUCATION, PREVIEW_SENTENCE},
    {VoiceCategory::NARRATION, PREVIEW_SENTENCE},
    {VoiceCategory::DOCUMENTARY, PREVIEW_SENTENCE},
    {VoiceCategory::NEWS, PREVIEW_SENTENCE},
    {VoiceCategory::STORYTELLING, PREVIEW_SENTENCE},
    {VoiceCategory::SOCIAL, PREVIEW_SENTENCE},
}};

// The preview text of a category.
std::string_view preview_sample(VoiceCategory category);

// The voices of a category in registry order. The text form must be a category's tag, else
// InvalidArgumentError "'<text>' is not a valid VoiceCategory".
std::vector<VoicePreset> voices_by_category(VoiceCategory category);
std::vector<VoicePreset> voices_by_category(std::string_view category);

// The entry for the alias trimmed and lower-cased; NotFoundError "Unknown voice preset: <key>".
const VoicePreset& get_voice(std::string_view alias);

// Trimmed value: empty -> "Puck"; a registry key (any case) -> its voice_name; anything else is
// returned trimmed in its own case (a prebuilt voice name can be given directly). Never fails.
std::string resolve_voice_name(std::string_view value);

}  // namespace quillsong::presets::voices
