#include "quillsong/application/services/pronunciation_service.h"

#include <algorithm>

#include "quillsong/application/services/protected_tokens.h"
#include "quillsong/application/services/text_patterns.h"
#include "quillsong/common/regex.h"
#include "quillsong/common/utf8.h"
#include "quillsong/presets/pronunciations/policies.h"

namespace quillsong {

struct PronunciationService::Compiled {
    std::vector<Regex> brands;
    std::vector<Regex> person_names;
    // One per correction: its context pattern (group 1 is the word), or the whole word when the
    // word has no context.
    std::vector<Regex> corrections;
    std::vector<bool> correction_in_context;
    std::vector<Regex> phonetic_hints;
};

namespace {

std::vector<Regex> compile_whole_words(const TermTable& table) {
    std::vector<Regex> out;
    out.reserve(table.size());
    for (const auto& entry : table) {
        out.emplace_back(text_patterns::whole_word(entry.first), Regex::kCaseless);
    }
    return out;
}

// Replaces every match with `replacement` taken literally; true when anything matched.
bool replace_literal(const Regex& pattern, std::string& text, const std::string& replacement) {
    // The flag records a match, not a change: "Google" replaced by "Google" leaves the text equal
    // but still returns true, so the rule is logged.
    bool matched = false;
    std::string out = pattern.replace(text, [&](const Match&) {
        matched = true;
        return replacement;
    });
    if (matched) {
        text = std::move(out);
    }
    return matched;
}

// Replaces group 1 of every match with `replacement` taken literally, keeping the rest of the
// match; true when anything matched.
bool replace_group_literal(const Regex& pattern, std::string& text,
                           const std::string& replacement) {
    bool matched = false;
    std::string out = pattern.replace(text, [&](const Match& m) {
        matched = true;
        const std::string whole = m.str();
        const std::size_t from = m.start(1) - m.start();
        const std::size_t to = m.end(1) - m.start();
        return whole.substr(0, from) + replacement + whole.substr(to);
    });
    if (matched) {
        text = std::move(out);
    }
    return matched;
}

}  // namespace

// A row that maps a name to itself still normalises case: "google" becomes "Google". The static
// table is built on the first call and outlives every service that copies it.
const TermTable& PronunciationService::default_brands() {
    static const TermTable table = {
        {"Google", "Google"},
        {"Apple", "Apple"},
        {"Microsoft", "Microsoft"},
        {"Amazon", "Amazon"},
        {"Facebook", "Facebook"},
        {"Twitter", "Twitter"},
        {"Netflix", "Netflix"},
        {"Spotify", "Spotify"},
        {"GitHub", "Git Hub"},
        {"Docker", "Docker"},
        {"Kubernetes", "Kubernetes"},
        {"NVIDIA", "N V I D I A"},
        {"Intel", "Intel"},
        {"Metfone", "Metfone"},
        {"Smart", "Smart"},
        {"Cellcard", "Cellcard"},
        {"VietinBank", "Viet in Bank"},
        {"ABA Bank", "A B A Bank"},
        {"Canadia", "Canadia"},
    };
    return table;
}

// Keys here are regular expressions carrying their own word boundaries, unlike the plain terms of
// the other tables, so the constructor compiles them as they stand.
const TermTable& PronunciationService::default_person_names() {
    static const TermTable table = {
        {"\\bJohn\\b", "John"},     {"\\bJames\\b", "James"},     {"\\bMary\\b", "Mary"},
        {"\\bRobert\\b", "Robert"}, {"\\bMichael\\b", "Michael"}, {"\\bDavid\\b", "David"},
    };
    return table;
}

const TermTable& PronunciationService::default_corrections() {
    static const TermTable table = {{"read", "red"}, {"lead", "led"}, {"live", "liv"}};
    return table;
}

const TermTable& PronunciationService::default_correction_contexts() {
    // Only where the words around fix the reading; everywhere else the word is left to the
    // speech model. "(?|...)" numbers the word 1 in every branch.
    static const TermTable table = {
        // The past participle: "has read", "was read", "have you ever read", "I've read";
        // "will read" and "to read" stay, and so do compounds ("is read-only").
        {"read",
         "(?:\\b(?:ha(?:ve|s|d|ving)|was|were|been|being|be|is|are|am)(?:n['\u2019]t)?|"
         "['\u2019]ve)\\s+(?:(?:I|you|he|she|it|we|they|not|never|already|just|ever|also|all|"
         "recently|once|widely|well)\\s+){0,2}(read)\\b(?![-\u2010\u2011])"},
        // The metal: "made of lead", "lead pipes", "lead-acid".
        {"lead",
         "(?|\\b(?:made|full|traces?|levels?|amounts?)\\s+of\\s+(lead)\\b|"
         "\\b(lead)(?:(?=\\s+(?:poisoning|pipes?|paint|levels?|exposure|content|contamination|"
         "pencils?|bullets?|weights?|oxide|ore|mines?|shot|crystal|solder|apron)\\b)|"
         "(?=-acid\\b)))"},
        // The verb after a subject, a modal or "to": "we live here", "where do you live",
        // "long live"; not the adjective before a noun ("to live music", "you live stream"),
        // in a compound ("live-streamed") or before a past participle ("we live streamed it").
        {"live",
         "\\b(?:I|we|you|they|to|will|would|can|could|should|must|may|might|shall|cannot|"
         "can['\u2019]t|won['\u2019]t|don['\u2019]t|didn['\u2019]t|do|did|who|long|still)"
         "\\s+(live)\\b(?![-\u2010\u2011])(?!\\s+\\w+ed\\b)"
         "(?!\\s+(?:music|shows?|streams?|streaming|broadcasts?|events?|"
         "performances?|concerts?|feeds?|coverage|audience|tv|television|radio|updates?|"
         "sessions?|demos?|chat|recordings?|version|site|wire|ammunition|rounds|bait|action|"
         "albums?|mode|data|preview|webinars?|blog|coding|video)\\b)"},
    };
    return table;
}

// Keys must be lower case, since lookup compares them unchanged with the lower-cased term.
const TermTable& PronunciationService::default_phonetic_hints() {
    static const TermTable table = {
        {"algorithm", "AL-go-RITH-um"},
        {"debris", "duh-BREE"},
        {"facade", "fuh-SAHD"},
        {"genre", "ZHAHN-ruh"},
        {"lingerie", "LAHN-zhuh-RAY"},
        {"mischievous", "MIS-chuh-vus"},
        {"niche", "NEESH"},
        {"plaque", "PLAK"},
        {"queue", "KYOO"},
        {"subtle", "SUT-ul"},
    };
    return table;
}

PronunciationService::PronunciationService(TermTable brands, TermTable person_names,
                                           TermTable corrections, TermTable phonetic_hints,
                                           TermTable correction_contexts)
    : brands_(std::move(brands)),
      person_names_(std::move(person_names)),
      corrections_(std::move(corrections)),
      phonetic_hints_(std::move(phonetic_hints)),
      correction_contexts_(std::move(correction_contexts)) {
    auto compiled = std::make_shared<Compiled>();
    compiled->brands = compile_whole_words(brands_);
    for (const auto& entry : person_names_) {
        compiled->person_names.emplace_back(entry.first, Regex::kCaseless);
    }
    for (const auto& [word, replacement] : corrections_) {
        const std::string lowered = utf8::to_lower(word);
        const auto context =
            std::find_if(correction_contexts_.begin(), correction_contexts_.end(),
                         [&](const auto& entry) { return utf8::to_lower(entry.first) == lowered; });
        const bool in_context = context != correction_contexts_.end();
        compiled->corrections.emplace_back(
            in_context ? context->second : text_patterns::whole_word(word), Regex::kCaseless);
        compiled->correction_in_context.push_back(in_context);
    }
    compiled->phonetic_hints = compile_whole_words(phonetic_hints_);
    compiled_ = std::move(compiled);
}

PronunciationResult PronunciationService::apply(std::string_view input,
                                                const std::optional<std::string>& preset_name,
                                                const TermTable& user_overrides, bool inject_hints,
                                                TextLanguage language) const {
    // No rule reaches into an address, a file name or a dotted abbreviation.
    protected_tokens::MaskedText masked = protected_tokens::mask(input);
    std::vector<std::string> log = apply_user_entries(masked, user_overrides);
    return apply_masked(masked, preset_name, inject_hints, language, std::move(log));
}

std::vector<std::string> PronunciationService::apply_user_entries(
    protected_tokens::MaskedText& masked, const TermTable& user_entries) const {
    std::vector<std::string> log;
    for (const auto& entry : user_entries) {
        // Named copies, not bindings: a lambda below uses the spoken form.
        const std::string& term = entry.first;
        const std::string& spoken = entry.second;
        // An empty term would match at every word boundary and scatter its replacement.
        if (utf8::trim(term).empty()) {
            continue;
        }
        bool replaced = false;
        // A term that is a protected token itself ("README.md") is spoken as the user says.
        const std::string lowered = utf8::to_lower(term);
        for (std::string& original : masked.originals) {
            if (utf8::to_lower(original) == lowered) {
                original = spoken;
                replaced = true;
            }
        }
        // The spoken form is a token of its own: no later rule (abbreviations, brands, the
        // policy, Khmer digits) changes what the user asked for.
        const Regex pattern(text_patterns::whole_word(term), Regex::kCaseless);
        std::string placeholder;
        std::string out = pattern.replace(masked.text, [&](const Match&) {
            if (placeholder.empty()) {
                placeholder = protected_tokens::protect(masked, spoken);
            }
            return placeholder;
        });
        if (!placeholder.empty()) {
            masked.text = std::move(out);
            replaced = true;
        }
        if (replaced) {
            log.push_back("override:" + term);
        }
    }
    return log;
}

PronunciationResult PronunciationService::apply_masked(
    protected_tokens::MaskedText& masked, const std::optional<std::string>& preset_name,
    bool inject_hints, TextLanguage language, std::vector<std::string> log_so_far) const {
    const Compiled& c = *compiled_;
    PronunciationResult result;
    result.applied_rules = std::move(log_so_far);
    std::string& text = masked.text;
    std::vector<std::string>& log = result.applied_rules;

    for (std::size_t i = 0; i < brands_.size(); ++i) {
        if (replace_literal(c.brands[i], text, brands_[i].second)) {
            log.push_back("brand:" + brands_[i].first);
        }
    }
    for (std::size_t i = 0; i < person_names_.size(); ++i) {
        if (replace_literal(c.person_names[i], text, person_names_[i].second)) {
            log.push_back("person:" + person_names_[i].second);
        }
    }
    for (std::size_t i = 0; i < corrections_.size(); ++i) {
        const bool replaced =
            c.correction_in_context[i]
                ? replace_group_literal(c.corrections[i], text, corrections_[i].second)
                : replace_literal(c.corrections[i], text, corrections_[i].second);
        if (replaced) {
            log.push_back("correction:" + corrections_[i].first + "->" + corrections_[i].second);
        }
    }
    if (const auto* policy = presets::pronunciations::policy_for_key(preset_name)) {
        std::vector<std::string>& originals = masked.originals;
        std::string rewritten =
            rewrite_by_language(text, language, [&](std::string_view sentence, TextLanguage rules) {
                if (rules == TextLanguage::KHMER) {
                    return policy->apply(sentence);
                }
                // English text gets no Khmer script, and its numbers are read as written.
                if (policy->writes_khmer_script()) {
                    return std::string(sentence);
                }
                const std::size_t first = originals.size();
                protected_tokens::MaskedText numbers = protected_tokens::mask(
                    sentence, protected_tokens::TokenSet::ALL, std::move(originals));
                originals = std::move(numbers.originals);
                return protected_tokens::unmask(policy->apply(numbers.text), originals, first);
            });
        if (rewritten != text) {
            text = std::move(rewritten);
            log.push_back("preset:" + policy->name());
        }
    }
    if (inject_hints) {
        for (std::size_t i = 0; i < phonetic_hints_.size(); ++i) {
            if (c.phonetic_hints[i].contains(text)) {
                result.phonetic_hints.emplace_back(utf8::to_lower(phonetic_hints_[i].first),
                                                   phonetic_hints_[i].second);
            }
        }
        if (!result.phonetic_hints.empty()) {
            log.push_back("phonetic_hints_injected");
        }
    }
    result.text = protected_tokens::unmask(text, masked.originals);
    return result;
}

// Tables are tried in a fixed order and the first matching row wins. With the default tables
// "read" gives nothing, since corrections are not consulted.
std::optional<std::string> PronunciationService::lookup(std::string_view term) const {
    const std::string lowered = utf8::to_lower(term);
    for (const auto& [brand, replacement] : brands_) {
        if (utf8::to_lower(brand) == lowered) {
            return replacement;
        }
    }
    for (std::size_t i = 0; i < person_names_.size(); ++i) {
        // The pattern needs to match only at the start, so "john smith" gives "John".
        if (compiled_->person_names[i].match(term)) {
            return person_names_[i].second;
        }
    }
    for (const auto& [word, hint] : phonetic_hints_) {
        if (word == lowered) {
            return hint;
        }
    }
    return std::nullopt;
}

}  // namespace quillsong
