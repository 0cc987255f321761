#pragma once

// The language rules of the text stages. The script-specific rewrites (Khmer digits, the Khmer
// full stop "។" for ".", transliteration of English terms into Khmer script) belong to Khmer
// text only. A run's language preset decides which text is Khmer:
//
//   KHMER    the whole text (the "km" presets, and any key outside the catalogue: the studio is
//            Khmer-first)
//   ENGLISH  none of it (the "en" presets): Latin digits and "." stay, nothing becomes Khmer
//   MIXED    each sentence by itself (the "mixed" presets): a sentence with a Khmer letter
//            (U+1780..U+17B3) is Khmer, any other is English
//
// Sentences here are the pieces between sentence gaps: a run of whitespace after ".", "!", "?",
// "…", "។" or "៕", or a run of whitespace that holds a blank line (a paragraph break). Callers
// mask protected tokens first, so that the full stops of "e.g." or "README.md" end nothing.
//
// Stateless and safe from any thread.

#include <functional>
#include <string>
#include <string_view>

namespace quillsong {

enum class TextLanguage { KHMER, ENGLISH, MIXED };

// "km", "en", "mixed".
std::string_view to_text(TextLanguage language);

// The rules for a run's language preset key (trimmed, any case): the preset's primary language;
// "auto" and the empty key, not yet resolved to a preset, decide per sentence (MIXED); any other
// key gives KHMER.
TextLanguage text_language_for_key(std::string_view language_key);

// True when the text holds a Khmer consonant or independent vowel (U+1780..U+17B3).
bool has_khmer_letter(std::string_view text);

// The text with `rewrite` applied under `language`'s rules: to the whole text for KHMER and
// ENGLISH, and for MIXED to each sentence alone, called with KHMER or ENGLISH as the sentence
// decides; the gaps between sentences are kept as they are.
std::string rewrite_by_language(
    std::string_view text, TextLanguage language,
    const std::function<std::string(std::string_view, TextLanguage)>& rewrite);

}  // namespace quillsong
