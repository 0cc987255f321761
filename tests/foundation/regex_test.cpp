#include <gtest/gtest.h>

#include "quillsong/common/errors.h"
#include "quillsong/common/regex.h"

namespace quillsong {
namespace {

// Khmer consonants are word characters; vowel signs (Mc), the coeng (Mn) and Khmer punctuation
// are not, so a word boundary falls between a consonant and its vowel sign.
TEST(Regex, KhmerWordBoundaries) {
    struct Case {
        const char* pattern;
        const char* subject;
        bool found;
    };
    const Case cases[] = {
        {"^\\w$", "ក", true},        // U+1780 consonant: a word character
        {"^\\w$", "\u17B6", false},  // vowel sign AA (Mc)
        {"^\\w$", "\u17D2", false},  // coeng (Mn)
        {"^\\w$", "\u17D4", false},  // Khmer full stop
        {"^\\w$", "\u17E5", true},   // Khmer digit five
        {"^\\w$", "_", true},
        {"ក\\b\u17B6", "កា", true},         // boundary between consonant and vowel sign
        {"\\bកា\\b", "កា", false},          // so the syllable does not end on a boundary
        {"\\bAPI\\b", "ប្រើAPIនេះ", false},  // Khmer letters around it are word characters
        {"\\bAPI\\b", "ប្រើ API នេះ", true},
        {"\\bAPI\\b", "\u17B6API\u17B6", true},  // vowel signs around it are not
        {"^\\d+$", "២០២៦", true},
        {"^\\s$", "\u00a0", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Regex(c.pattern).contains(c.subject), c.found)
            << c.pattern << " on " << c.subject;
    }
}

TEST(Regex, CaselessFoldsBeyondAscii) {
    EXPECT_TRUE(Regex("ÉCOLE", Regex::kCaseless).contains("école"));
}

TEST(Regex, ReplaceFollowsPythonEmptyMatchRules) {
    EXPECT_EQ(Regex("x*").replace("abxd", "-"), "-a-b--d-");
    EXPECT_EQ(Regex("(\\w+)@(\\w+)").replace("me@home you@work", "\\2:\\g<1>"), "home:me work:you");
    EXPECT_EQ(Regex("(?P<n>\\d)").replace("a1b2", "<\\g<n>>"), "a<1>b<2>");
    EXPECT_EQ(Regex("\\s+").replace("a  b   c", " ", 1), "a b   c");
    EXPECT_EQ(Regex("\\d").replace("a1b2", [](const Match& m) { return '[' + m.str() + ']'; }),
              "a[1]b[2]");
}

TEST(Regex, SearchMatchSplitAndOffsets) {
    const Regex re("(ក)(x)?");
    auto m = re.search("abក");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->start(), 2u);
    EXPECT_EQ(m->end(), 5u);  // byte offsets
    EXPECT_FALSE(m->matched(2));
    EXPECT_FALSE(re.match("abក"));
    EXPECT_TRUE(Regex("a.c").full_match("abc"));
    EXPECT_FALSE(Regex("a.c").full_match("abcd"));
    EXPECT_EQ(Regex("[,;]").split("a,b;c"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(Regex("(,)").split("a,b"), (std::vector<std::string>{"a", ",", "b"}));
    EXPECT_EQ(Regex("\\w+").find_all("សួស្តី hello").size(),
              4u);  // vowel signs and the coeng split it
    EXPECT_THROW(Regex("(unclosed"), InvalidArgumentError);
}

}  // namespace
}  // namespace quillsong
