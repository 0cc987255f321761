/*
 * Compares a written text with what a listener heard of it and checks the verdict.
 * listening_tokens brings spellings to a common form, and compare_heard turns two texts into a
 * ListenVerdict that holds the differing spans, the failures, an error rate and the repair
 * instruction made from them. Spans and failures are separate results: a small difference can be
 * listed without failing the text. The two parsers at the end read the listening mode and the
 * largest tolerated error rate from setting text. The tests share just the two constant texts and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillsong/application/services/listening_check.h"
#include "quillsong/common/errors.h"

namespace quillsong {
namespace {

using R = RetryReason;

// Spellings that are read aloud alike must end as equal tokens, or a correct reading would be
// reported as a difference. Khmer digits and the word "three" become ASCII digits, and letters
// spoken one by one join, so "A-P-I" gives "api".
TEST(ListeningTokens, NormaliseCasePunctuationAccentsDigitsAndSpelledOutTerms) {
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    };
    const std::vector<Case> cases = {
        {"The River, it's HIGH!", {"the", "river", "its", "high"}},
        // NFC and NFD spellings of the same word compare equal.
        {"caf\u00e9", {"cafe"}},
        {"cafe\u0301", {"cafe"}},
        {"Page \u17e2\u17e0\u17e2\u17e7 and 2027", {"page", "2027", "and", "2027"}},
        {"three", {"3"}},
        {"A P I and A-P-I", {"api", "and", "api"}},
        // Khmer: grapheme clusters (base, subscript consonants, vowel signs), never code points;
        // the Khmer full stop and zero-width spaces separate nothing that matters.
        {"\u1781\u17d2\u1798\u17c2\u179a\u200b\u17d4", {"\u1781\u17d2\u1798\u17c2", "\u179a"}},
        {"\u179f\u17bd\u179f\u17d2\u178a\u17b8", {"\u179f\u17bd", "\u179f\u17d2\u178a\u17b8"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(listening_tokens(c.text), c.tokens) << c.text;
    }
}

// Without spaces and stops this text has 89 letters: 44 in the first sentence, 25 in "Warm air
// lifts the water up and" and 20 in the rest. The error rate checked further down rests on these
// counts.
const std::string kEnglish =
    "Rivers carry water from the high hills down to the sea. Warm air lifts the water up and the "
    "clouds carry it back.";
// Khmer without spaces inside its phrases, as it is written.
const std::string kKhmer =
    "\u1780\u17d2\u1798\u17c1\u1784\u17d7\u1791\u17c5\u179f\u17b6\u179b\u17b6\u179a\u17c0\u1793"
    "\u179a\u17c0\u1784\u179a\u17b6\u179b\u17cb\u1790\u17d2\u1784\u17c3 "
    "\u1796\u17bd\u1780\u1782\u17c1\u17a2\u17b6\u1793\u179f\u17c0\u179c\u1797\u17c5\u1793\u17b7"
    "\u1784\u179f\u179a\u179f\u17c1\u179a\u17d4";

TEST(CompareHeard, FindsTheSpansAndTheFailures) {
    struct Case {
        std::string label;
        std::string written;
        std::string heard;
        std::vector<RetryReason> failures;
        std::vector<HeardSpanKind> kinds;
    };
    // In UTF-8 the space takes one byte and the final Khmer full stop three. The case without them
    // therefore takes size - find - 1 - 3 bytes for the second phrase, which is where its 4 comes
    // from.
    const std::string khmer_half = kKhmer.substr(0, kKhmer.find(' '));
    // Neighbouring cases mark where tolerance ends: the ten letters of "the water up" may be
    // missing, the 25 letters of seven words may not. "clowds" for "clouds" is a replaced span
    // without a failure, while "elephant" for "sea" fails. Added words count as misread unless
    // they repeat the text.
    const std::vector<Case> cases = {
        {"same text", kEnglish, kEnglish, {}, {}},
        {"case and punctuation only",
         kEnglish,
         "rivers carry water from the high hills down to the sea warm air lifts the water up and "
         "the clouds carry it back",
         {},
         {}},
        {"one misheard letter",
         kEnglish,
         "Rivers carry water from the high hills down to the sea. Warm air lifts the water up and "
         "the clowds carry it back.",
         {},
         {HeardSpanKind::REPLACED}},
        {"one word read as another",
         kEnglish,
         "Rivers carry water from the high hills down to the elephant. Warm air lifts the water up "
         "and the clouds carry it back.",
         {R::WORDS_MISREAD},
         {HeardSpanKind::REPLACED}},
        {"a line left out",
         kEnglish,
         "Rivers carry water from the high hills down to the sea. The clouds carry it back.",
         {R::WORDS_MISSING},
         {HeardSpanKind::MISSING}},
        {"three words left out are tolerated",
         kEnglish,
         "Rivers carry water from the high hills down to the sea. Warm air lifts and the clouds "
         "carry it back.",
         {},
         {HeardSpanKind::MISSING}},
        {"the text read twice",
         kEnglish,
         kEnglish + " " + kEnglish,
         {R::WORDS_REPEATED},
         {HeardSpanKind::REPEATED}},
        {"instructions read aloud",
         kEnglish,
         "Speak in a calm teaching voice. " + kEnglish,
         {R::WORDS_MISREAD},
         {HeardSpanKind::INSERTED}},
        {"Khmer heard the same", kKhmer, kKhmer, {}, {}},
        {"Khmer heard without its spaces and full stop",
         kKhmer,
         kKhmer.substr(0, kKhmer.find(' ')) +
             kKhmer.substr(kKhmer.find(' ') + 1, kKhmer.size() - kKhmer.find(' ') - 4),
         {},
         {}},
        {"Khmer second phrase left out",
         kKhmer,
         khmer_half,
         {R::WORDS_MISSING},
         {HeardSpanKind::MISSING}},
        {"Khmer read twice",
         kKhmer,
         kKhmer + " " + kKhmer,
         {R::WORDS_REPEATED},
         {HeardSpanKind::REPEATED}},
    };
    for (const Case& c : cases) {
        // The order of the arguments matters: swapped, words left out would look like words added.
        // The default options set the limits here.
        const ListenVerdict v = compare_heard(c.written, c.heard);
        EXPECT_EQ(v.failures, c.failures) << c.label << " error rate " << v.error_rate;
        std::vector<HeardSpanKind> kinds;
        for (const HeardSpan& span : v.spans) {
            kinds.push_back(span.kind);
        }
        EXPECT_EQ(kinds, c.kinds) << c.label;
    }
}

TEST(CompareHeard, SpansCarryTheTextAsWrittenAndTheRepairNamesIt) {
    const ListenVerdict missing = compare_heard(
        kEnglish,
        "Rivers carry water from the high hills down to the sea. The clouds carry it back.");
    // Stops the test on a wrong count, since the next line indexes the first span.
    ASSERT_EQ(missing.failing_spans.size(), 1u);
    // The span keeps the capital W of the written text, although the comparison ignores case.
    EXPECT_EQ(missing.failing_spans[0].written, "Warm air lifts the water up and");
    EXPECT_EQ(missing.repair_text(),
              " Read the whole text exactly once; the part 'Warm air lifts the water up and' was "
              "left out.");
    // The seven missing words have 4 + 3 + 5 + 3 + 5 + 2 + 3 = 25 letters, so the rate is about
    // 0.28. Spaces do not count.
    EXPECT_NEAR(missing.error_rate, 25.0 / 89.0, 0.001);

    const ListenVerdict misread = compare_heard(
        kEnglish,
        "Rivers carry water from the high hills down to the elephant. Warm air lifts the water "
        "up and the clouds carry it back.");
    EXPECT_EQ(misread.repair_text(),
              " Read every word exactly as written; the part 'sea' was heard as 'elephant'.");
    // A failure appears in the JSON under its lower-case name and not as an enum number.
    const Json json = misread.to_json();
    EXPECT_FALSE(json["passed"].get<bool>());
    EXPECT_EQ(json["failures"][0], "words_misread");
    EXPECT_EQ(json["spans"][0]["written"], "sea");
    EXPECT_EQ(json["spans"][0]["heard"], "elephant");
}

TEST(CompareHeard, ErrorRateAboveTheLimitFails) {
    // Every other word garbled by one letter: no span reads a different word, but a quarter of
    // the characters are wrong.
    const std::string written = "alpha bravo delta gamma kappa sigma omega theta";
    // Eight words of five letters have one letter changed each, which gives 8 / 40 = 0.2. That
    // lies between the two limits tried below, so max_error alone decides.
    const std::string heard = "alpxa brxvo dxlta gxmma kxppa sxgma oxega txeta";
    EXPECT_EQ(compare_heard(written, heard, {.max_error = 0.5}).failures,
              std::vector<RetryReason>{});
    // The rate has no reason of its own: going over the limit is reported as misread words.
    EXPECT_EQ(compare_heard(written, heard, {.max_error = 0.15}).failures,
              std::vector<RetryReason>{R::WORDS_MISREAD});
}

TEST(ListeningSettings, ParsedAndValidated) {
    EXPECT_EQ(parse_listen_mode(""), ListenMode::REPAIR);
    // Letter case and surrounding spaces do not matter, but an unknown word is refused instead of
    // falling back to a default.
    EXPECT_EQ(parse_listen_mode(" Flag "), ListenMode::FLAG);
    EXPECT_EQ(parse_listen_mode("off"), ListenMode::OFF);
    EXPECT_THROW(parse_listen_mode("maybe"), InvalidArgumentError);
    EXPECT_DOUBLE_EQ(parse_listen_max_error(""), 0.15);
    EXPECT_DOUBLE_EQ(parse_listen_max_error("0.2"), 0.2);
    // The hexadecimal 0x1p-3 equals 0.125 and would be within the range, so it is refused for its
    // form. "0.2 %" is refused for what follows the number, which a parser that stops at the first
    // foreign character would let through.
    for (const char* bad : {"0", "-0.1", "1.5", "abc", "nan", "0x1p-3", "0.2 %"}) {
        EXPECT_THROW(parse_listen_max_error(bad), InvalidArgumentError) << bad;
    }
}

}  // namespace
}  // namespace quillsong
