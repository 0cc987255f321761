#pragma once

// The voice panel's boxes as people read them: each item shows a human name ("Charon - male,
// calm, informative", "Teacher, medium pace", "Khmer teaching") with the catalogue's description
// as its tooltip, while the item's data is the preset key, the value a run receives and the
// stores keep. Every key is one a run accepts (run_choices.h); the ones the catalogues do not
// describe (the profile alias "teacher_v1", the language "auto", the pronunciation "(default)",
// which passes none) get a name and a description here.
//
//   fill_choices(pacing_combo, pacing_choices());
//   std::string key = choice_key(pacing_combo);      // "teacher_medium"
//   select_choice(pacing_combo, "narration_medium");  // a box without it keeps its selection
//
// Threads: user-interface thread only.

#include <QString>

#include <string>
#include <string_view>
#include <vector>

class QComboBox;

namespace quillsong::presets::voices {
struct VoicePreset;
}

namespace quillsong::desktop {

struct PresetChoice {
    QString key;          // the preset key: the item's data
    QString label;        // the item's text
    QString description;  // the item's tooltip
};

// The items of each box, in the panel's order.
std::vector<PresetChoice> pacing_choices();
std::vector<PresetChoice> profile_choices();
std::vector<PresetChoice> language_choices();
std::vector<PresetChoice> pronunciation_choices();
// One voice: "Charon - male, calm, informative" (the speech model's voice name, gender, tone).
PresetChoice voice_choice(const presets::voices::VoicePreset& voice);

// Replaces the box's items with these choices.
void fill_choices(QComboBox* box, const std::vector<PresetChoice>& choices);
// Appends one choice.
void add_choice(QComboBox* box, const PresetChoice& choice);
// The selected item's key; empty when the box is empty.
std::string choice_key(const QComboBox* box);
// Selects the item with this key; a box without it keeps its selection. True when found.
bool select_choice(QComboBox* box, std::string_view key);
// Keeps the box's own tooltip on the selected item's description.
void show_choice_tooltip(QComboBox* box);

// A heading item of a grouped box ("Your voices", "Prebuilt voices"): shown in bold, never
// picked, carrying no key.
void add_group_heading(QComboBox* box, const QString& text);

}  // namespace quillsong::desktop
