/*
 * Checks how terms in a text are replaced by spoken forms, from the rule presets up to the service
 * that runs them. The service tests pass text through `apply`, where overrides, brand and person
 * names and then the chosen preset rewrite it in turn, and compare both the text and the log of
 * rules that changed it. The policy tests call the presets directly. The repository test works on
 * a dictionary file in a temporary folder, and its steps depend on their order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quillsong/application/services/pronunciation_service.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/sha256.h"
#include "quillsong/infrastructure/repositories/pronunciation_repository.h"
#include "quillsong/presets/pronunciations/policies.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

using Log = std::vector<std::string>;
namespace policies = presets::pronunciations;

TEST(PronunciationService, ApplyTable) {
    struct Case {
        std::string input;
        std::optional<std::string> key;
        std::string output;
        Log log;
    };
    // A log entry stands for a rule that changed the text, not for each match: "Docker and docker"
    // has two hits but logs `brand:Docker` once. Brands run before the preset, so the preset
    // already sees "Docker" twice. Keys ignore case, and `km_teacher` is logged under the full
    // name `km_teacher_v1`. An unknown or empty key is no error; it just applies no preset.
    const std::vector<Case> cases = {
        {"Docker and docker",
         "km_translit",
         "ដុកកើ and ដុកកើ",
         {"brand:Docker", "preset:km_translit"}},
        {"Big   Data", "km_translit", "ប៊ីក ដេតា", {"preset:km_translit"}},
        {"Big\nData", "km_translit", "ប៊ីក ដេតា", {"preset:km_translit"}},
        {"Machine  Learning", "km_translit", "Machine  Learning", {}},
        {"JavaScript", "km_translit", "ចាវា ស្គ្រីប", {"preset:km_translit"}},
        {"HTTPS and HTTP", "km_translit", "អេច ធី ធី ភី អេស and អេច ធី ធី ភី", {"preset:km_translit"}},
        // Without a context that fixes their reading, the words stay as written.
        {"Read the lead", std::nullopt, "Read the lead", {}},
        {"GITHUB", std::nullopt, "Git Hub", {"brand:GitHub"}},
        {"V2.10.3 and 3.5",
         "km_teacher",
         "version 2 dot 10 dot 3 and 3 dot 5",
         {"preset:km_teacher_v1"}},
        {"API", "KM_TRANSLIT", "អេ ភី អាយ", {"preset:km_translit"}},
        {"API", "khmer", "API", {}},
        {"API", "", "API", {}},
        // Version numbers written with Khmer digits (as the normaliser leaves them) still match.
        {"v២.១០.៣", "km_teacher_v1", "version ២ dot ១០ dot ៣", {"preset:km_teacher_v1"}},
        {"aba bank and john",
         std::nullopt,
         "A B A Bank and John",
         {"brand:ABA Bank", "person:John"}},
        // Khmer letters are word characters, so a term glued to them is not a whole word.
        {"ប្រើAPIនេះ", "tech_spellout", "ប្រើAPIនេះ", {}},
        {"ប្រើ API នេះ", "tech_spellout", "ប្រើ A P I នេះ", {"preset:tech_spellout"}},
        {"nothing to see", "km_translit", "nothing to see", {}},
    };
    const PronunciationService service;
    for (const auto& c : cases) {
        const auto result = service.apply(c.input, c.key);
        EXPECT_EQ(result.text, c.output) << c.input;
        EXPECT_EQ(result.applied_rules, c.log) << c.input;
        EXPECT_TRUE(result.phonetic_hints.empty());
    }
}

TEST(PronunciationService, OverridesComeFirstAndAreLiteral) {
    const PronunciationService service;
    // After the override no "docker" is left for the brand step, so `brand:Docker` must not show
    // up in the log. The replacement holds a real backslash and a 1, which would be read as a
    // group reference if it were used as a regex format. The empty term is skipped, and a term
    // that isn't found leaves no log entry.
    const auto result = service.apply("use C++ and docker", std::nullopt,
                                      {{"docker", "\\1 dock"}, {"", "x"}, {"absent", "y"}});
    EXPECT_EQ(result.text, "use C++ and \\1 dock");
    EXPECT_EQ(result.applied_rules, (Log{"override:docker"}));
}

TEST(PronunciationService, PhoneticHints) {
    const PronunciationService service;
    auto result = service.apply("Join the Queue, then the niche.", std::nullopt, {}, true);
    EXPECT_EQ(result.text, "Join the Queue, then the niche.");
    // Hints go beside the text and don't alter it. Their keys are lower case although the text has
    // "Queue", and two hints still give one log entry.
    EXPECT_EQ(result.phonetic_hints, (TermTable{{"niche", "NEESH"}, {"queue", "KYOO"}}));
    EXPECT_EQ(result.applied_rules, (Log{"phonetic_hints_injected"}));
    // "queues" only contains the term, so it gets no hint, and the log stays empty when no hint is
    // found.
    result = service.apply("queues", std::nullopt, {}, true);
    EXPECT_TRUE(result.phonetic_hints.empty());
    EXPECT_TRUE(result.applied_rules.empty());
    // Without the flag nothing is collected.
    EXPECT_TRUE(service.apply("queue").phonetic_hints.empty());
}

TEST(PronunciationService, Lookup) {
    const PronunciationService service;
    EXPECT_EQ(service.lookup("github"), "Git Hub");
    EXPECT_EQ(service.lookup("Johnny"), std::nullopt);  // the pattern needs a word boundary
    // A match at the start of a longer term is enough, and the result is the replacement alone,
    // without "smith".
    EXPECT_EQ(service.lookup("john smith"), "John");
    // Respellings that `apply` reports as hints can be looked up too, in any case.
    EXPECT_EQ(service.lookup("QUEUE"), "KYOO");
    EXPECT_EQ(service.lookup("nothing"), std::nullopt);
}

TEST(PronunciationPolicies, RegistriesAndFingerprint) {
    EXPECT_EQ(policies::get_pronunciation("km_teacher_v1").name(), "km_teacher_v1");
    // `get_pronunciation` wants the exact name and throws otherwise, while `policy_for_key` below
    // accepts the short alias and any case, and returns null when there is no key.
    EXPECT_THROW(policies::get_pronunciation("km_teacher"), NotFoundError);
    EXPECT_THROW(policies::get_pronunciation("KM_TRANSLIT"), NotFoundError);
    EXPECT_EQ(policies::PRESETS().size(), 3u);
    // Pointers are compared, so a key must lead to the one shared preset object and not to an
    // equal copy.
    EXPECT_EQ(policies::policy_for_key("Tech_Spellout"), &policies::tech_spellout());
    EXPECT_EQ(policies::policy_for_key("km_teacher"), &policies::km_teacher_v1());
    EXPECT_EQ(policies::policy_for_key(std::nullopt), nullptr);
    EXPECT_EQ(policies::km_translit().rules().size(), 34u);
    EXPECT_EQ(policies::tech_spellout().rules().size(), 17u);
    EXPECT_EQ(policies::km_teacher_v1().rules().size(), 11u);

    const policies::PronunciationPreset small("p", "1.0", {{"\\bb\\b", "B"}, {"\\ba\\b", "A"}});
    // The rules are given with b first but hashed with a first, so the fingerprint doesn't depend
    // on the order in which they are listed. Each rule is written as pattern, "->" and
    // replacement, joined by "|".
    EXPECT_EQ(small.fingerprint(), sha256_hex("\\ba\\b->A|\\bb\\b->B"));
    EXPECT_EQ(small.apply("a b ab"), "A B ab");
    EXPECT_EQ(policies::km_translit().fingerprint().size(), 64u);
}

TEST(PronunciationPolicies, LaterRulesSeeEarlierResults) {
    // "\bJava\b" leaves JavaScript alone; "\bHTTP\b" leaves HTTPS alone.
    EXPECT_EQ(policies::km_translit().apply("Java JavaScript"), "ចាវា ចាវា ស្គ្រីប");
    EXPECT_EQ(policies::tech_spellout().apply("https HTTP"), "H T T P S H T T P");
    EXPECT_EQ(policies::km_teacher_v1().apply("Python 3.12 api"), "Python 3 dot 12 A P I");
}

TEST(PronunciationRepository, ReadsTheDictionary) {
    testing::TempFolder root;
    const infrastructure::PronunciationRepository repo(root.path());
    EXPECT_EQ(repo.path(),
              root.path() / "infrastructure" / "resources" / "pronunciation_dictionary.json");
    try {
        // This has to run before the file is written further down. A missing file is a
        // `RuntimeError`, while bad content is an `InvalidArgumentError`.
        repo.load_dictionary();
        FAIL() << "expected a missing-file error";
    } catch (const RuntimeError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Pronunciation dictionary not found: " + repo.path().string());
    }
    EXPECT_EQ(repo.lookup("  "), std::nullopt);  // an empty term never reads the file

    std::filesystem::create_directories(repo.path().parent_path());
    testing::write_text(repo.path(), "[1, 2]");
    try {
        repo.load_dictionary();
        FAIL() << "expected a not-an-object error";
    } catch (const InvalidArgumentError& error) {
        EXPECT_STREQ(error.what(), "Pronunciation dictionary must be a JSON object");
    }
    // Broken JSON raises the same error type as valid JSON of the wrong shape. The same `repo` is
    // used throughout, so a failed load must not block the next one.
    testing::write_text(repo.path(), "{broken");
    EXPECT_THROW(repo.load_dictionary(), InvalidArgumentError);

    testing::write_text(repo.path(),
                        R"({" API ": " A P I ", "empty": "  ", "": "x", "n": 5, "Git": "Git"})");
    // Keys and values are trimmed, so " API " becomes "API". Entries whose key or value is then
    // empty are dropped, and the number 5 is kept as the string "5".
    const auto dictionary = repo.load_dictionary();
    EXPECT_EQ(dictionary, (infrastructure::PronunciationRepository::Dictionary{
                              {"API", "A P I"}, {"n", "5"}, {"Git", "Git"}}));
    // Lookup trims the term and ignores case, but returns the value as it is stored.
    EXPECT_EQ(repo.lookup(" api "), "A P I");
    EXPECT_EQ(repo.lookup("git"), "Git");
    EXPECT_EQ(repo.lookup("none"), std::nullopt);
}

}  // namespace
}  // namespace quillsong
