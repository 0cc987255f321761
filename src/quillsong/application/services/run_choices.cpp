/*
 * Checks the keys a run was given and compares a text's script with its language.
 * run_choice_problem tests language, pacing, profile, pronunciation and voice in that order and
 * reports only the first failure; check_run_choices turns the report into an exception. Trimmed
 * and lower-cased forms serve the comparison only, so the RunChoices passed in keep their original
 * spelling. script_mismatch stands apart from these checks: it returns a warning and rejects
 * nothing.
 */
#include "quillsong/application/services/run_choices.h"

#include <algorithm>

#include "quillsong/common/errors.h"
#include "quillsong/common/utf8.h"
#include "quillsong/presets/languages.h"
#include "quillsong/presets/pacing.h"
#include "quillsong/presets/profiles/profiles.h"
#include "quillsong/presets/pronunciations/policies.h"
#include "quillsong/presets/voices.h"

namespace quillsong {

namespace {

bool contains(const std::vector<std::string>& keys, const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// `more` lands between the list and the closing full stop, for accepted values that the list
// itself cannot show.
std::string unknown(std::string_view choice, std::string_view plural, std::string_view key,
                    const std::vector<std::string>& valid, std::string_view more = "") {
    return "Unknown " + std::string(choice) + " '" + std::string(key) + "'. Valid " +
           std::string(plural) + ": " + utf8::join(valid, ", ") + std::string(more) + ".";
}

}  // namespace

std::vector<std::string> language_keys() {
    std::vector<std::string> keys = {"auto"};
    for (const auto& preset : presets::languages::PRESETS) {
        keys.emplace_back(preset.name);
    }
    return keys;
}

std::vector<std::string> pacing_keys() {
    std::vector<std::string> keys;
    for (const auto& preset : presets::pacing::PRESETS) {
        keys.emplace_back(preset.name);
    }
    return keys;
}

std::vector<std::string> profile_keys() {
    std::vector<std::string> keys;
    for (const auto& [key, profile] : presets::profiles::PROFILE_KEYS) {
        keys.emplace_back(key);
    }
    return keys;
}

// Written out by hand, while run_choice_problem asks policy_for_key whether a key exists. A new
// policy has to be added here as well to appear in the error message.
std::vector<std::string> pronunciation_keys() {
    return {"km_translit", "tech_spellout", "km_teacher", "km_teacher_v1"};
}

std::vector<std::string> voice_keys() {
    std::vector<std::string> keys;
    for (const auto& preset : presets::voices::PRESETS) {
        keys.emplace_back(preset.name);
    }
    return keys;
}

bool is_designed_voice_id(std::string_view voice) {
    constexpr std::string_view kPrefix = "voice_";
    // Refusing a bare "voice_" has to happen here, because all_of is true for an empty range and
    // would accept it.
    if (voice.size() <= kPrefix.size() || voice.substr(0, kPrefix.size()) != kPrefix) {
        return false;
    }
    // The ranges are spelled out so that the result does not depend on the locale and bytes of
    // non-ASCII characters are refused.
    return std::all_of(voice.begin() + static_cast<std::ptrdiff_t>(kPrefix.size()), voice.end(),
                       [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '_' || c == '-';
                       });
}

std::optional<std::string> run_choice_problem(const RunChoices& choices) {
    const std::string language = utf8::to_lower(utf8::trim(choices.language));
    if (!contains(language_keys(), language)) {
        return unknown("language", "languages", choices.language, language_keys());
    }
    // Compared as given, without trimming or lower-casing, so a key with a trailing space or a
    // capital letter is refused.
    if (!contains(pacing_keys(), choices.pacing)) {
        return unknown("pacing", "pacings", choices.pacing, pacing_keys());
    }
    const std::string profile = utf8::to_lower(utf8::trim(choices.profile));
    // An empty profile is let through before the lookup. The lookup decides, not profile_keys,
    // which only fills the message here.
    if (!profile.empty() && presets::profiles::profile_for_key(profile) == nullptr) {
        return unknown("profile", "profiles", choices.profile, profile_keys());
    }
    // Only the case is evened out; surrounding spaces stay in the key that is looked up.
    if (choices.pronunciation && !choices.pronunciation->empty() &&
        presets::pronunciations::policy_for_key(utf8::to_lower(*choices.pronunciation)) ==
            nullptr) {
        return unknown("pronunciation", "pronunciations", *choices.pronunciation,
                       pronunciation_keys(), " (or none)");
    }
    const std::string voice = utf8::trim(choices.voice);
    const std::string lowered = utf8::to_lower(voice);
    // The designed id is tested on the trimmed but not lower-cased voice, so "Voice_ab" does not
    // count as one. Only its form is checked, not whether such a voice exists. Catalogue and
    // prebuilt names are lower-cased on both sides where needed, so "PUCK" and "puck" are treated
    // alike.
    const bool known_voice =
        voice.empty() || is_designed_voice_id(voice) ||
        std::any_of(presets::voices::PRESETS.begin(), presets::voices::PRESETS.end(),
                    [&](const auto& preset) {
                        return preset.name == lowered ||
                               utf8::to_lower(preset.voice_name) == lowered;
                    }) ||
        std::any_of(presets::voices::PREBUILT_VOICE_NAMES.begin(),
                    presets::voices::PREBUILT_VOICE_NAMES.end(),
                    [&](std::string_view name) { return utf8::to_lower(name) == lowered; });
    if (!known_voice) {
        return unknown("voice", "voices", choices.voice, voice_keys(),
                       ", a prebuilt voice name of the speech model, or a designed voice id "
                       "voice_...");
    }
    return std::nullopt;
}

void check_run_choices(const RunChoices& choices) {
    if (const auto problem = run_choice_problem(choices)) {
        throw InvalidArgumentError(*problem);
    }
}

std::optional<ScriptMismatch> script_mismatch(std::string_view text, std::string_view language) {
    const std::string key = utf8::to_lower(utf8::trim(language));
    const auto* preset =
        std::find_if(presets::languages::PRESETS.begin(), presets::languages::PRESETS.end(),
                     [&](const auto& p) { return p.name == key; });
    // The end test must come first, since `preset` may not be dereferenced there. A key that
    // matches no preset gets no warning; refusing it is left to run_choice_problem.
    if (preset == presets::languages::PRESETS.end() || preset->primary == "mixed") {
        return std::nullopt;
    }
    std::size_t letters = 0;
    std::size_t khmer = 0;
    std::size_t latin = 0;
    for (const char32_t c : utf8::decode(text)) {
        // This range holds the Khmer consonants and independent vowels. Dependent vowel signs,
        // other marks and Khmer digits lie above it and are not counted, so a syllable with
        // several signs does not weigh more than its letters.
        if (c >= U'\u1780' && c <= U'\u17B3') {
            ++khmer;
            ++letters;
        } else if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z')) {
            ++latin;
            ++letters;
        }
    }
    // Text made only of digits, punctuation or other scripts has nothing to judge, and the shares
    // below would divide by zero.
    if (letters == 0) {
        return std::nullopt;
    }
    const double latin_share = static_cast<double>(latin) / static_cast<double>(letters);
    const double khmer_share = static_cast<double>(khmer) / static_cast<double>(letters);
    // A single Khmer letter is enough to hold this warning back, however much Latin surrounds it,
    // so Khmer text full of English terms passes.
    if (preset->primary == "km" && khmer == 0 && latin_share >= 0.7) {
        return ScriptMismatch{
            "The text is written in Latin letters with no Khmer, but the "
            "language is " +
                key +
                " (Khmer rules: Khmer digits and full stops, Khmer "
                "transliteration). en_neutral suits it.",
            "en_neutral"};
    }
    // Unlike the case above, some letters of the other script are tolerated: 8 Khmer letters of 10
    // give 0.8 and warn, 6 of 10 do not.
    if (preset->primary == "en" && khmer_share >= 0.7) {
        return ScriptMismatch{"The text is mostly Khmer, but the language is " + key +
                                  " (English rules). km_teaching suits it.",
                              "km_teaching"};
    }
    return std::nullopt;
}

}  // namespace quillsong
