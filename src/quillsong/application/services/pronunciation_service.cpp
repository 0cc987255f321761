/*
 * Rewrites a text in ordered passes over term tables, each pass reading what the previous one
 * left, and records a label for the rules that fired. The constructor compiles one pattern per
 * table row, and the rewriting passes pair pattern and row by index, so both must keep the same
 * order and length. After construction nothing changes. A separate lookup answers for a single
 * term without rewriting anything, using the brand, name and hint tables but not the corrections.
 */
#include "quillsong/application/services/pronunciation_service.h"

#include "quillsong/application/services/text_patterns.h"
#include "quillsong/common/regex.h"
#include "quillsong/common/utf8.h"
#include "quillsong/presets/pronunciations/policies.h"

namespace quillsong {

// Element i of each list is compiled from row i of the matching table; dropping or reordering one
// side alone would pair a match with the wrong replacement.
struct PronunciationService::Compiled {
    std::vector<Regex> brands;
    std::vector<Regex> person_names;
    std::vector<Regex> corrections;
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
                                           TermTable corrections, TermTable phonetic_hints)
    : brands_(std::move(brands)),
      person_names_(std::move(person_names)),
      corrections_(std::move(corrections)),
      phonetic_hints_(std::move(phonetic_hints)) {
    auto compiled = std::make_shared<Compiled>();
    // Compiles from the members, because the parameters have already been moved from.
    compiled->brands = compile_whole_words(brands_);
    for (const auto& entry : person_names_) {
        compiled->person_names.emplace_back(entry.first, Regex::kCaseless);
    }
    compiled->corrections = compile_whole_words(corrections_);
    compiled->phonetic_hints = compile_whole_words(phonetic_hints_);
    // From here on the patterns are reachable only as const; copies of the service share this one
    // set.
    compiled_ = std::move(compiled);
}

// Because passes are chained, an override's output can be rewritten again: with the override
// "Docker" to "GitHub", the brand pass then turns "GitHub" into "Git Hub", and the log holds
// "override:Docker" and "brand:GitHub".
PronunciationResult PronunciationService::apply(std::string_view input,
                                                const std::optional<std::string>& preset_name,
                                                const TermTable& user_overrides,
                                                bool inject_hints) const {
    const Compiled& c = *compiled_;
    PronunciationResult result;
    // Text and log are references into the result, so the passes edit the returned object
    // directly.
    std::string& text = result.text;
    text = std::string(input);
    std::vector<std::string>& log = result.applied_rules;

    for (const auto& [term, replacement] : user_overrides) {
        // An empty term would match at every word boundary and scatter its replacement.
        if (term.empty()) {
            continue;
        }
        // Overrides arrive with the call, so their patterns are compiled anew each time.
        const Regex pattern(text_patterns::whole_word(term), Regex::kCaseless);
        if (replace_literal(pattern, text, replacement)) {
            log.push_back("override:" + term);
        }
    }
    for (std::size_t i = 0; i < brands_.size(); ++i) {
        if (replace_literal(c.brands[i], text, brands_[i].second)) {
            log.push_back("brand:" + brands_[i].first);
        }
    }
    for (std::size_t i = 0; i < person_names_.size(); ++i) {
        if (replace_literal(c.person_names[i], text, person_names_[i].second)) {
            // Logs the replacement because the first column is a pattern, which would make an
            // unreadable label.
            log.push_back("person:" + person_names_[i].second);
        }
    }
    for (std::size_t i = 0; i < corrections_.size(); ++i) {
        if (replace_literal(c.corrections[i], text, corrections_[i].second)) {
            log.push_back("correction:" + corrections_[i].first + "->" + corrections_[i].second);
        }
    }
    if (const auto* policy = presets::pronunciations::policy_for_key(preset_name)) {
        std::string rewritten = policy->apply(text);
        // Unlike the table passes, a policy that returns the same text leaves no label.
        if (rewritten != text) {
            text = std::move(rewritten);
            log.push_back("preset:" + policy->name());
        }
    }
    if (inject_hints) {
        for (std::size_t i = 0; i < phonetic_hints_.size(); ++i) {
            // Searches the rewritten text, so a word replaced by an earlier pass gives no hint:
            // with an override from "queue" to "line", "queue" is not reported.
            if (c.phonetic_hints[i].contains(text)) {
                result.phonetic_hints.emplace_back(utf8::to_lower(phonetic_hints_[i].first),
                                                   phonetic_hints_[i].second);
            }
        }
        if (!result.phonetic_hints.empty()) {
            log.push_back("phonetic_hints_injected");
        }
    }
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
