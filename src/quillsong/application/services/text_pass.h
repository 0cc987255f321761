#pragma once

// The text pass of a run: from the user's text to the TTS-ready text, under one mask of protected
// tokens (protected_tokens.h) from start to end, so that a token found at any stage keeps its own
// place and no stage reaches into one.
//
//   1. clean_text (whitespace, line ends) and mask the tokens;
//   2. the user's pronunciation entries (the desktop's pronunciation list, --say), before and
//      over every built-in rule: their spoken forms become protected tokens;
//   3. the normaliser's stages (punctuation, abbreviations, numbers, Khmer forms, Khmer sentence
//      breaking), masking the tokens the spacing reveals on top of the known ones;
//   4. the built-in pronunciation rules (brands, names, corrections, the policy, hints).
//
//   TextPassResult pass = run_text_pass(
//       normalizer, pronunciation, text,
//       {.language = TextLanguage::KHMER, .policy = "km_translit",
//        .user_entries = {{"AI", "ei ai"}}});
//   pass.normalized;          // after step 3, tokens in place ("normalized_text")
//   pass.pronunciation.text;  // the TTS-ready text
//
// Never fails on text; stateless; any thread (the services are immutable).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quillsong/application/services/pronunciation_service.h"
#include "quillsong/application/services/text_language.h"
#include "quillsong/application/services/text_normalizer.h"

namespace quillsong {

struct TextPassChoices {
    TextLanguage language = TextLanguage::KHMER;
    std::optional<std::string> policy;  // the pronunciation policy key; absent or empty: none
    TermTable user_entries;             // term -> spoken form, in order
    bool inject_hints = false;
};

struct TextPassResult {
    std::string normalized;             // trimmed
    PronunciationResult pronunciation;  // .text is the TTS-ready text, trimmed
};

// Told how long a stage took ("normalize", "pronunciation"), in whole milliseconds.
using TextPassTiming = std::function<void(std::string_view stage, long long elapsed_ms)>;

TextPassResult run_text_pass(const TextNormalizer& normalizer,
                             const PronunciationService& pronunciation, std::string_view text,
                             const TextPassChoices& choices, const TextPassTiming& timing = {});

}  // namespace quillsong
