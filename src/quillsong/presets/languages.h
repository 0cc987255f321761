#pragma once

// Language presets: the language instruction text of a run and the automatic choice of a preset
// from the raw input text. Entries are compile-time constants (string views into static text),
// safe to read from any thread and at any time.
//
//   using namespace quillsong::presets;
//   languages::pick_language("សួស្តី").name;        // "km_teaching"
//   languages::get_language(" EN_Neutral ").instructions();

#include <array>
#include <string>
#include <string_view>

namespace quillsong::presets::languages {

struct LanguagePreset {
    std::string_view name;  // the key
    std::string_view version;
    std::string_view primary;  // "km", "en" or "mixed"
    std::string_view description = "";
    bool keep_same_accent = true;
    bool spell_english_tech_terms = false;
    std::string_view read_numbers_as = "natural";  // "natural", "digits" or "words"

    // Sentences joined with single spaces: primary language, accent, optional spelling rule,
    // numbers, and "Do not translate, paraphrase, or add explanations. Read exactly as written."
    std::string instructions() const;
    // SHA-256 of name|version|primary|description|instructions().
    std::string fingerprint() const;
};

inline constexpr std::array<LanguagePreset, 4> PRESETS{{
    {"km_teaching", "1.0", "km",
     "Khmer-first teaching voice; stable English term pronunciation inside Khmer text.", true,
     false, "natural"},
    {"en_neutral", "1.0", "en", "English-only neutral narration/teaching.", true, false, "natural"},
    {"mixed_km_en", "1.0", "mixed",
     "Mixed Khmer/English; keep accent stable; pronounce English terms consistently.", true, false,
     "natural"},
    {"mixed_tech_strict", "1.0", "mixed",
     "Mixed content with stricter handling of English technical terms and numbers.", true, false,
     "digits"},
}};

// The entry for the name trimmed and lower-cased;
// NotFoundError "Unknown language preset: <cleaned key>" otherwise.
const LanguagePreset& get_language(std::string_view name);

// Chooses a preset from the characters of the text that are not whitespace (n of them):
// Khmer ratio (U+1780..U+17FF) >= 0.7 and Latin ratio (ASCII letters) <= 0.25 -> "km_teaching";
// else Latin >= 0.7 and Khmer <= 0.25 -> "en_neutral"; else digit ratio (ASCII digits) >= 0.08
// -> "mixed_tech_strict"; else "mixed_km_en". An empty or blank text has all ratios 0.
// Never fails.
const LanguagePreset& pick_language(std::string_view text);

// The BCP-47 code a speech request names for a fixed language ("km" -> "km-KH", "en" ->
// "en-US"); empty for "mixed" and anything else, whose language is left to the model.
std::string speech_language_code(std::string_view primary_language);

}  // namespace quillsong::presets::languages
