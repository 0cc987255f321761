/*
 * Rewrites terms in a text by running an ordered list of case-insensitive regular expressions over
 * it, and offers three ready-made lists. The constructor compiles the patterns once, and apply
 * pairs each compiled pattern with the replacement at the same index, so the two lists must keep
 * the same length and order. The presets are function-local statics; the registry and both lookups
 * hand out references or pointers to those same objects, which callers must not delete. An
 * unmatched name throws in one lookup and gives nullptr in the other.
 */
#include "quillsong/presets/pronunciations/policies.h"

#include <algorithm>

#include "quillsong/common/errors.h"
#include "quillsong/common/regex.h"
#include "quillsong/common/sha256.h"
#include "quillsong/common/utf8.h"

namespace quillsong::presets::pronunciations {

// patterns[i] belongs to rules_[i]. Copies of a preset share one Compiled through the shared_ptr
// to const, so copying does not compile again.
struct PronunciationPreset::Compiled {
    std::vector<Regex> patterns;
};

PronunciationPreset::PronunciationPreset(std::string name, std::string version, Rules rules)
    : name_(std::move(name)), version_(std::move(version)), rules_(std::move(rules)) {
    auto compiled = std::make_shared<Compiled>();
    // Reads rules_, not the parameter, which was moved from in the initialiser list.
    compiled->patterns.reserve(rules_.size());
    for (const auto& rule : rules_) {
        compiled->patterns.emplace_back(rule.first, Regex::kCaseless);
        // Decoding to code points is what makes the range test possible, as a Khmer character
        // takes three bytes in UTF-8. One hit in one replacement sets the flag for the whole
        // preset; patterns are not examined.
        for (const char32_t c : utf8::decode(rule.second)) {
            writes_khmer_script_ = writes_khmer_script_ || (c >= U'\u1780' && c <= U'\u17FF');
        }
    }
    compiled_ = std::move(compiled);
}

std::string PronunciationPreset::apply(std::string_view text) const {
    std::string out(text);
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        // Feeding out back in makes rule order matter. In km_teacher_v1, "v1.2.3" becomes "version
        // 1 dot 2 dot 3" because the three-number rule runs first; the two-number rule would have
        // turned it into "v1.2 dot 3", which the version rule no longer matches.
        out = compiled_->patterns[i].replace(out, rules_[i].second);
    }
    return out;
}

std::string PronunciationPreset::fingerprint() const {
    // Sorts a copy, since apply depends on the order of rules_. Reordering rules therefore leaves
    // the digest unchanged, and so does a new name or version.
    Rules sorted = rules_;
    // UTF-8 byte order is code point order.
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> parts;
    parts.reserve(sorted.size());
    for (const auto& [pattern, replacement] : sorted) {
        // Rules {b, 2} and {a, 1} end up hashed as "a->1|b->2".
        parts.push_back(pattern + "->" + replacement);
    }
    return sha256_hex(utf8::join(parts, "|"));
}

const PronunciationPreset& tech_spellout() {
    // HTTP and HTTPS can stand in either order: the closing \b fails between the P and the S, so
    // the shorter pattern leaves "HTTPS" alone.
    static const PronunciationPreset preset("tech_spellout", "1.0",
                                            {
                                                {"\\bAPI\\b", "A P I"},
                                                {"\\bJSON\\b", "J S O N"},
                                                {"\\bSSR\\b", "S S R"},
                                                {"\\bSEO\\b", "S E O"},
                                                {"\\bAI\\b", "A I"},
                                                {"\\bML\\b", "M L"},
                                                {"\\bNLP\\b", "N L P"},
                                                {"\\bSQL\\b", "S Q L"},
                                                {"\\bHTTP\\b", "H T T P"},
                                                {"\\bHTTPS\\b", "H T T P S"},
                                                {"\\bURL\\b", "U R L"},
                                                {"\\bGPU\\b", "G P U"},
                                                {"\\bCPU\\b", "C P U"},
                                                {"\\bDevOps\\b", "Dev Ops"},
                                                {"\\bJavaScript\\b", "Java Script"},
                                                {"\\bTypeScript\\b", "Type Script"},
                                                {"\\bBig\\s+Data\\b", "Big Data"},
                                            });
    return preset;
}

const PronunciationPreset& km_teacher_v1() {
    static const PronunciationPreset preset(
        "km_teacher_v1", "1.0",
        {
            {"\\bpython\\b", "Python"},
            {"\\bapi\\b", "A P I"},
            {"\\bjson\\b", "J S O N"},
            {"\\bhtml\\b", "H T M L"},
            {"\\bcss\\b", "C S S"},
            {"\\bjavascript\\b", "Java Script"},
            {"\\btypescript\\b", "Type Script"},
            {"\\bLibraries\\b", "li-bra-ries"},
            {"\\bv(\\d+)\\.(\\d+)\\.(\\d+)\\b", "version \\1 dot \\2 dot \\3"},
            {"\\b(\\d+)\\.(\\d+)\\b", "\\1 dot \\2"},
            {"\\bai\\b", "A I"},
        });
    return preset;
}

const PronunciationPreset& km_translit() {
    // The replacements hold no Latin letters, so a later pattern cannot match what an earlier rule
    // wrote.
    static const PronunciationPreset preset("km_translit", "1.0",
                                            {
                                                {"\\bPython\\b", "ភាយថុន"},
                                                {"\\bJava\\b", "ចាវា"},
                                                {"\\bJavaScript\\b", "ចាវា ស្គ្រីប"},
                                                {"\\bTypeScript\\b", "ថាយ ស្គ្រីប"},
                                                {"\\bVersion\\b", "វើសិន"},
                                                {"\\bUpdate\\b", "អាប់ដេត"},
                                                {"\\bLibrary\\b", "ឡាយប្រារី"},
                                                {"\\bLibraries\\b", "ឡាយប្រារី"},
                                                {"\\bFramework\\b", "ហ្វ្រេមវើក"},
                                                {"\\bDatabase\\b", "ដាតាបេស"},
                                                {"\\bServer\\b", "សើវើ"},
                                                {"\\bClient\\b", "ក្លាយអិន"},
                                                {"\\bModel\\b", "ម៉ូឌែល"},
                                                {"\\bSystem\\b", "ស៊ីស្ទឹម"},
                                                {"\\bAI\\b", "អេ អាយ"},
                                                {"\\bMachine Learning\\b", "ម៉ាស៊ីន លឺនីង"},
                                                {"\\bDeep Learning\\b", "ឌីប លឺនីង"},
                                                {"\\bBig\\s+Data\\b", "ប៊ីក ដេតា"},
                                                {"\\bAPI\\b", "អេ ភី អាយ"},
                                                {"\\bJSON\\b", "ជេសុន"},
                                                {"\\bHTTP\\b", "អេច ធី ធី ភី"},
                                                {"\\bHTTPS\\b", "អេច ធី ធី ភី អេស"},
                                                {"\\bURL\\b", "យូ អា អែល"},
                                                {"\\bHTML\\b", "អេច ធី អឹម អែល"},
                                                {"\\bCSS\\b", "ស៊ី អេស អេស"},
                                                {"\\bDevOps\\b", "ដេវ អុបស៍"},
                                                {"\\bDocker\\b", "ដុកកើ"},
                                                {"\\bKubernetes\\b", "គូបើណេតេស"},
                                                {"\\bCI\\b", "ស៊ី អាយ"},
                                                {"\\bCD\\b", "ស៊ី ឌី"},
                                                {"\\bCPU\\b", "ស៊ី ភី យូ"},
                                                {"\\bGPU\\b", "ជី ភី យូ"},
                                                {"\\bRAM\\b", "រ៉េម"},
                                                {"\\bSSD\\b", "អេស អេស ឌី"},
                                            });
    return preset;
}

const std::vector<std::pair<std::string, const PronunciationPreset*>>& PRESETS() {
    // Filling the registry constructs all three presets, so they exist before it and are destroyed
    // after it, which keeps the stored pointers valid.
    static const std::vector<std::pair<std::string, const PronunciationPreset*>> registry = {
        {"km_translit", &km_translit()},
        {"tech_spellout", &tech_spellout()},
        {"km_teacher_v1", &km_teacher_v1()},
    };
    return registry;
}

const PronunciationPreset& get_pronunciation(std::string_view name) {
    for (const auto& [key, preset] : PRESETS()) {
        // Exact, case-sensitive comparison: "KM_Translit" and the short key "km_teacher" both
        // throw here, though policy_for_key accepts them.
        if (key == name) {
            return *preset;
        }
    }
    throw NotFoundError("Unknown pronunciation preset: " + std::string(name));
}

const PronunciationPreset* policy_for_key(const std::optional<std::string>& key) {
    if (!key || key->empty()) {
        return nullptr;
    }
    const std::string lowered = utf8::to_lower(*key);
    // Calls the preset functions directly instead of searching the registry, so only the selected
    // preset gets compiled. A preset added to the registry also needs a branch here to be
    // selectable by key.
    if (lowered == "tech_spellout") {
        return &tech_spellout();
    }
    if (lowered == "km_translit") {
        return &km_translit();
    }
    if (lowered == "km_teacher" || lowered == "km_teacher_v1") {
        return &km_teacher_v1();
    }
    return nullptr;
}

}  // namespace quillsong::presets::pronunciations
