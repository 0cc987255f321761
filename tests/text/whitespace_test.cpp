// One definition of whitespace (Unicode White_Space) in every stage: the UTF-8 helpers, the
// patterns, and the text stages built on either, so one text gets the same token counts and the
// same splits everywhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillsong/application/services/prosody_planner.h"
#include "quillsong/application/services/text_normalizer.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/regex.h"
#include "quillsong/common/utf8.h"

namespace quillsong {
namespace {

struct Case {
    char32_t code_point;
    bool space;
};

// Every White_Space code point and the code points next to each boundary, plus the usual
// suspects that other definitions count: the information separators U+001C..U+001F, U+180E,
// U+200B and U+FEFF.
const std::vector<Case> kCases = {
    {0x08, false},   {0x09, true},    {0x0A, true},    {0x0B, true},    {0x0C, true},
    {0x0D, true},    {0x0E, false},   {0x1B, false},   {0x1C, false},   {0x1D, false},
    {0x1E, false},   {0x1F, false},   {0x20, true},    {0x21, false},   {0x84, false},
    {0x85, true},    {0x86, false},   {0x9F, false},   {0xA0, true},    {0xA1, false},
    {0x167F, false}, {0x1680, true},  {0x1681, false}, {0x180E, false}, {0x1FFF, false},
    {0x2000, true},  {0x2005, true},  {0x200A, true},  {0x200B, false}, {0x200C, false},
    {0x2027, false}, {0x2028, true},  {0x2029, true},  {0x202A, false}, {0x202E, false},
    {0x202F, true},  {0x2030, false}, {0x205E, false}, {0x205F, true},  {0x2060, false},
    {0x2FFF, false}, {0x3000, true},  {0x3001, false}, {0xFEFF, false},
};

TEST(Whitespace, OneDefinitionInHelpersPatternsAndStages) {
    const Regex space("\\s");
    const Regex not_space("\\S");
    const Regex in_class("[x\\s]");
    const Regex negated_class("[^\\s]");
    const Regex posix_class("[[:space:]]");
    const TextNormalizer normalizer;
    const ProsodyPlanner planner;
    for (const auto& [code_point, expected] : kCases) {
        const std::string c = utf8::encode(code_point);
        SCOPED_TRACE(::testing::Message()
                     << "U+" << std::hex << std::uppercase << static_cast<unsigned>(code_point));
        // The helpers.
        EXPECT_EQ(utf8::is_space(code_point), expected);
        EXPECT_EQ(utf8::trim(c + "a" + c), expected ? "a" : c + "a" + c);
        EXPECT_EQ(utf8::split_whitespace("a" + c + "b").size(), expected ? 2u : 1u);
        // The patterns.
        EXPECT_EQ(space.full_match(c).has_value(), expected);
        EXPECT_EQ(not_space.full_match(c).has_value(), !expected);
        EXPECT_EQ(in_class.full_match(c).has_value(), expected);
        EXPECT_EQ(negated_class.full_match(c).has_value(), !expected);
        EXPECT_EQ(posix_class.full_match(c).has_value(), expected);
        // The stages: a chunk's token count (helpers), the planner's sentence split and the
        // normalizer's full stop before whitespace (patterns).
        const Chunk chunk(ChunkFields{.index = 1, .text = "One." + c + "Two."});
        EXPECT_EQ(chunk.token_count(), expected ? 2 : 1);
        EXPECT_EQ(planner.analyze_chunk(chunk).phrase_groups.size(), expected ? 2u : 1u);
        EXPECT_EQ(normalizer.prepare_khmer_readable_text("a." + c + "b"),
                  (expected ? "a។" : "a.") + c + "b");
    }
}

TEST(Whitespace, PatternsKeepQuotedTextAndRefuseWhatCannotBeSpelt) {
    EXPECT_TRUE(Regex("\\Q\\s\\E").full_match("\\s"));  // quoted: a backslash and an "s"
    EXPECT_TRUE(Regex("\\\\s").full_match("\\s"));      // an escaped backslash, then "s"
    EXPECT_TRUE(Regex("[]\\s]+").full_match("] ]"));    // "]" first in a class is literal
    EXPECT_TRUE(Regex("a # \\s comment\n b", Regex::kVerbose).full_match("ab"));
    EXPECT_THROW(Regex("[\\S]"), InvalidArgumentError);  // "not whitespace" inside a class
    try {
        Regex("\\s+(unclosed");
        FAIL() << "no error";
    } catch (const InvalidArgumentError& error) {
        // The offset counts in the pattern as written, not in its spelt-out form.
        EXPECT_EQ(std::string(error.what()),
                  "invalid regular expression at offset 12: missing "
                  "closing parenthesis");
    }
}

}  // namespace
}  // namespace quillsong
