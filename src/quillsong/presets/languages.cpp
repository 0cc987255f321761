/*
 * Turns a language preset into the instruction text of a run and picks a preset by name or from
 * the text's own characters. The presets are a compile-time array, and lookups return references
 * into it, so results stay valid for the whole program. The instruction text is rebuilt on each
 * call from the preset's fields and is also part of the fingerprint, so rewording a sentence
 * changes the fingerprints of the presets that use it.
 */
#include "quillsong/presets/languages.h"

#include <vector>

#include "quillsong/common/errors.h"
#include "quillsong/common/sha256.h"
#include "quillsong/common/utf8.h"

namespace quillsong::presets::languages {

namespace {

// Exact match only; get_language cleans the name first.
const LanguagePreset* find_language(std::string_view key) {
    for (const auto& preset : PRESETS) {
        if (preset.name == key) {
            return &preset;
        }
    }
    return nullptr;
}

}  // namespace

// The order of the sentences is fixed by the order of these blocks. A `primary` other than "km" or
// "en" gets the mixed-language wording.
std::string LanguagePreset::instructions() const {
    std::vector<std::string> parts;
    if (primary == "km") {
        parts.emplace_back("Primary language is Khmer. Speak Khmer naturally and clearly.");
        parts.emplace_back(
            "For English technical terms inside Khmer, pronounce them clearly and consistently.");
    } else if (primary == "en") {
        parts.emplace_back(
            "Primary language is English. Speak English clearly with a neutral accent.");
    } else {
        parts.emplace_back(
            "This is mixed-language content (Khmer + English). Keep both languages clear and "
            "consistent.");
    }
    if (keep_same_accent) {
        parts.emplace_back(
            "Do not change accent or speaking style mid-way. Keep the same voice identity "
            "throughout.");
    } else {
        parts.emplace_back("Keep overall style consistent.");
    }
    if (spell_english_tech_terms) {
        parts.emplace_back(
            "If an English technical term is ambiguous, spell it letter by letter (only when "
            "necessary).");
    }
    if (read_numbers_as == "digits") {
        parts.emplace_back("Read numbers digit by digit (e.g., 2026 as 2-0-2-6).");
    } else if (read_numbers_as == "words") {
        parts.emplace_back("Read numbers as words naturally.");
    } else {
        parts.emplace_back("Read numbers naturally as commonly spoken.");
    }
    parts.emplace_back(
        "Do not translate, paraphrase, or add explanations. Read exactly as written.");
    return utf8::join(parts, " ");
}

// The accent, spelling and number settings are not listed themselves; they count through the
// sentences they select in instructions().
std::string LanguagePreset::fingerprint() const {
    const std::vector<std::string> parts = {std::string(name), std::string(version),
                                            std::string(primary), std::string(description),
                                            instructions()};
    return sha256_hex(utf8::join(parts, "|"));
}

const LanguagePreset& get_language(std::string_view name) {
    const std::string key = utf8::to_lower(utf8::trim(name));
    if (const LanguagePreset* preset = find_language(key)) {
        return *preset;
    }
    throw NotFoundError("Unknown language preset: " + key);
}

std::string speech_language_code(std::string_view primary_language) {
    if (primary_language == "km") {
        return "km-KH";
    }
    if (primary_language == "en") {
        return "en-US";
    }
    return {};
}

// Punctuation and other scripts count in the total only, so the ratios need not add up to 1. Of
// ten characters with 6 Khmer, 3 Latin and 1 digit, neither script reaches 0.7, and the digit
// ratio of 0.1 selects "mixed_tech_strict".
const LanguagePreset& pick_language(std::string_view text) {
    std::size_t total = 0;
    std::size_t khmer = 0;
    std::size_t latin = 0;
    std::size_t digits = 0;
    for (const char32_t c : utf8::decode(text)) {
        if (utf8::is_space(c)) {
            continue;
        }
        ++total;
        // This block includes the Khmer digits, which therefore count as Khmer and not as digits.
        if (c >= 0x1780 && c <= 0x17FF) {
            ++khmer;
        } else if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) {
            ++latin;
        } else if (c >= U'0' && c <= U'9') {
            ++digits;
        }
    }
    const double n = static_cast<double>(total);
    // Without the test for zero, a blank text would divide 0 by 0.
    const double khmer_ratio = total ? khmer / n : 0.0;
    const double latin_ratio = total ? latin / n : 0.0;
    const double digit_ratio = total ? digits / n : 0.0;

    // The second condition matters only in a narrow band: 72% Khmer with 28% Latin is refused here
    // and ends as mixed. The preset names used below must exist in PRESETS, because the pointer is
    // dereferenced directly.
    if (khmer_ratio >= 0.7 && latin_ratio <= 0.25) {
        return *find_language("km_teaching");
    }
    if (latin_ratio >= 0.7 && khmer_ratio <= 0.25) {
        return *find_language("en_neutral");
    }
    // Reached only when neither script dominates: English text with 10% digits and 85% letters has
    // already become "en_neutral".
    if (digit_ratio >= 0.08) {
        return *find_language("mixed_tech_strict");
    }
    return *find_language("mixed_km_en");
}

}  // namespace quillsong::presets::languages
