#pragma once

// PronunciationService: the second text stage of a synthesis run. Rewrites words the speech model
// tends to misread: the user's own overrides, brand and person names, a few English words with two
// readings and, through one selected pronunciation policy, English technical terms. It can also
// collect phonetic hints for tricky English words (the text is then left as it is).
//
// Matching: every match ignores case; a term, brand or word matches only as a whole word (a word
// boundary before its first and after its last character, word characters being letters and
// digits of every script and "_"); every occurrence is replaced, and a rule is logged once, only
// when it matched. Replacements of overrides and of the service's tables are inserted literally.
//
// Language (text_language.h): a policy whose replacements are Khmer script (km_translit) rewrites
// Khmer text only; in English text, and in the English sentences of a mixed text, it changes
// nothing. The other policies also apply to English text, where they leave numbers as written.
//
// Protected tokens (protected_tokens.h): no rule changes a URL, an e-mail address, a file name or
// a dotted abbreviation.
//
// The wrong-reading corrections fire only in the contexts that fix the reading (for "read": after
// have/has/had/was/were/been/is/are and the like, so "has read" becomes "has red" and "will read"
// stays); a correction without a context entry fires wherever its word stands.
//
// The service is immutable (its tables are compiled at construction), never fails on text and may
// be used from any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillsong/application/services/protected_tokens.h"
#include "quillsong/application/services/text_language.h"

namespace quillsong {

// Ordered pairs; used for the tables, the user's overrides and the hints found.
using TermTable = std::vector<std::pair<std::string, std::string>>;

struct PronunciationResult {
    std::string text;                        // the rewritten text
    std::vector<std::string> applied_rules;  // labels in the order the rules fired
    TermTable phonetic_hints;                // lower-case word -> hint, in hint-table order
};

class PronunciationService {
  public:
    // The default tables (brand -> replacement, person-name pattern -> replacement,
    // word -> corrected reading, word -> phonetic hint).
    static const TermTable& default_brands();
    static const TermTable& default_person_names();
    static const TermTable& default_corrections();
    static const TermTable& default_phonetic_hints();
    // Word -> the pattern of the contexts where its correction applies (any case; group 1 is
    // the word, the rest of the match is kept): "read", "lead" and "live".
    static const TermTable& default_correction_contexts();

    explicit PronunciationService(TermTable brands = default_brands(),
                                  TermTable person_names = default_person_names(),
                                  TermTable corrections = default_corrections(),
                                  TermTable phonetic_hints = default_phonetic_hints(),
                                  TermTable correction_contexts = default_correction_contexts());

    // In this order: user overrides ("override:<term>"; their spoken forms are left alone by
    // every later rule), brands ("brand:<brand>"), person names
    // ("person:<replacement>"), corrections ("correction:<word>-><replacement>"), the policy that
    // `preset_name` selects ("preset:<policy name>", logged when the text changed; an unknown or
    // empty key selects none), then, with `inject_hints`, the hints of whole words found
    // ("phonetic_hints_injected" when at least one). Override terms that are empty are skipped.
    // `language` is the run's (text_language_for_key); without one every text is Khmer.
    PronunciationResult apply(std::string_view text,
                              const std::optional<std::string>& preset_name = std::nullopt,
                              const TermTable& user_overrides = {}, bool inject_hints = false,
                              TextLanguage language = TextLanguage::KHMER) const;

    // The text pass's two halves (text_pass.h), on a masked text (protected_tokens.h), in
    // place. apply_user_entries runs first, before the normaliser: every whole-word occurrence
    // of a term (and a protected token equal to it) becomes the user's spoken form as a
    // protected token, so no built-in rule runs over it; it returns the "override:<term>" labels.
    // apply_masked then runs the built-in rules (brands to hints) and returns the unmasked
    // text with `log_so_far` followed by its own labels.
    std::vector<std::string> apply_user_entries(protected_tokens::MaskedText& masked,
                                                const TermTable& user_entries) const;
    PronunciationResult apply_masked(protected_tokens::MaskedText& masked,
                                     const std::optional<std::string>& preset_name,
                                     bool inject_hints, TextLanguage language,
                                     std::vector<std::string> log_so_far = {}) const;

    // The brand replacement whose brand equals the term ignoring case; else the replacement of
    // the first person-name pattern matching at the start of the term; else the hint of the
    // lower-cased term; else nothing.
    std::optional<std::string> lookup(std::string_view term) const;

  private:
    struct Compiled;
    TermTable brands_;
    TermTable person_names_;
    TermTable corrections_;
    TermTable phonetic_hints_;
    TermTable correction_contexts_;
    std::shared_ptr<const Compiled> compiled_;
};

}  // namespace quillsong
