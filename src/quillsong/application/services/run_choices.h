#pragma once

// The keys of a run's choices, checked before anything is sent: a key that names nothing is
// refused with the list of the keys that do, rather than falling back or reaching the API.
//
//   language       "auto" (any case, spaces around) or a language preset ("km_teaching", ...;
//                  trimmed, any case)
//   pacing         a pacing preset, exactly ("teacher_medium", ...)
//   profile        a profile key or alias ("teacher_strict", "narration", ...; trimmed, any
//                  case); empty: "teacher_strict"
//   pronunciation  absent or empty (none), or a policy key ("km_translit", "tech_spellout",
//                  "km_teacher", "km_teacher_v1"; any case)
//   voice          empty ("Puck"), a voice of the catalogue by key or voice name (any case), a
//                  prebuilt voice of the speech model ("Zubenelgenubi"), or one of the user's
//                  designed voices: an id "voice_" + letters, digits, "_" or "-"
//
//   if (auto problem = run_choice_problem({.voice = "nope"})) { ... }  // "Unknown voice 'nope'.
//   ..." check_run_choices(choices);  // throws InvalidArgumentError with that text
//
// And a text whose script disagrees with its language (English text with a Khmer preset, Khmer
// text with the English one) gets a warning that names the preset that suits it.
//
// Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong {

struct RunChoices {
    std::string voice = "charon";
    std::string pacing = "teacher_medium";
    std::string profile = "teacher_strict";
    std::string language = "km_teaching";
    std::optional<std::string> pronunciation = "km_translit";
};

// The valid keys of each choice, in the order they are listed.
std::vector<std::string> language_keys();
std::vector<std::string> pacing_keys();
std::vector<std::string> profile_keys();
std::vector<std::string> pronunciation_keys();
std::vector<std::string> voice_keys();  // the catalogue's keys (designed voices aside)

// True for a well-formed designed-voice id: "voice_" followed by one or more ASCII letters,
// digits, "_" or "-".
bool is_designed_voice_id(std::string_view voice);

// The first unknown key, as "Unknown <choice> '<key>'. Valid <choices>: a, b, c." (voices: "...,
// or a designed voice id voice_..."); nullopt when every key is known.
std::optional<std::string> run_choice_problem(const RunChoices& choices);

// Throws InvalidArgumentError with run_choice_problem's text.
void check_run_choices(const RunChoices& choices);

// A warning when the text's script disagrees with the language key: a text that is mostly Latin
// letters with no Khmer letter under a Khmer preset, or mostly Khmer under the English one. It
// names the preset that suits the text ("en_neutral", "km_teaching"); nullopt otherwise (also for
// "auto" and the mixed presets).
struct ScriptMismatch {
    std::string message;
    std::string suggested_language;
};
std::optional<ScriptMismatch> script_mismatch(std::string_view text, std::string_view language);

}  // namespace quillsong
