#pragma once

// Pronunciation policies: named, versioned rule lists that rewrite English technical terms for
// the speech model, either spelled out letter by letter ("tech_spellout"), read the way a Khmer
// teacher reads code and version numbers ("km_teacher_v1"), or transliterated into Khmer script
// ("km_translit").
//
// A rule is a regular expression (Unicode semantics: \b is a word boundary where word characters
// are letters and digits of every script and "_", \d any decimal digit) matched without regard to
// case, and a replacement template in which \1, \2, \3 stand for captured groups. Rules run in
// order, each on the text the earlier ones produced, replacing every match.
//
// The three built-in policies are built once on first use and shared; they are immutable and safe
// to use from any thread.
//
//   using namespace quillsong::presets::pronunciations;
//   get_pronunciation("km_translit").apply("Docker and API");   // "ដុកកើ and អេ ភី អាយ"
//   policy_for_key(" KM_Teacher ")   // nullptr: keys are lower-cased, not trimmed
//   policy_for_key("km_teacher")->name();   // "km_teacher_v1"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillsong::presets::pronunciations {

class PronunciationPreset {
  public:
    using Rules = std::vector<std::pair<std::string, std::string>>;  // pattern -> template

    // Compiles every rule; an invalid pattern throws InvalidArgumentError.
    PronunciationPreset(std::string name, std::string version, Rules rules);

    const std::string& name() const { return name_; }
    const std::string& version() const { return version_; }
    const Rules& rules() const { return rules_; }
    // True when a replacement holds Khmer script (U+1780..U+17FF): such a policy belongs to
    // Khmer text only.
    bool writes_khmer_script() const { return writes_khmer_script_; }

    // Every rule in order, each replacing all of its matches.
    std::string apply(std::string_view text) const;

    // SHA-256 (64 lower-case hex digits) of the rules sorted by pattern (code point order), each
    // written "pattern->replacement", joined with "|".
    std::string fingerprint() const;

  private:
    struct Compiled;
    std::string name_;
    std::string version_;
    Rules rules_;
    bool writes_khmer_script_ = false;
    std::shared_ptr<const Compiled> compiled_;
};

const PronunciationPreset& tech_spellout();
const PronunciationPreset& km_teacher_v1();
const PronunciationPreset& km_translit();

// The registry by each policy's own name: "km_translit", "tech_spellout", "km_teacher_v1".
const std::vector<std::pair<std::string, const PronunciationPreset*>>& PRESETS();

// The policy with exactly this name; NotFoundError "Unknown pronunciation preset: <name>".
const PronunciationPreset& get_pronunciation(std::string_view name);

// The policy a run's pronunciation key selects, compared after lower-casing: "tech_spellout",
// "km_translit", "km_teacher" and "km_teacher_v1" (the last two select "km_teacher_v1"). An absent
// or empty key, or any other key, selects nothing (nullptr); this is not an error.
const PronunciationPreset* policy_for_key(const std::optional<std::string>& key);

}  // namespace quillsong::presets::pronunciations
