#include <gtest/gtest.h>

#include <string>

#include "quillsong/application/services/text_normalizer.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/utf8.h"

namespace quillsong {
namespace {

// "wa wb ... " : distinct words without digits (digits would turn Khmer).
std::string word(int i) {
    return std::string("w") + char('a' + i / 26) + char('a' + i % 26);
}

std::string words(int count, const std::string& last_suffix = "") {
    std::string out;
    for (int i = 1; i <= count; ++i) {
        if (i > 1) {
            out += ' ';
        }
        out += word(i);
    }
    return out + last_suffix;
}

TEST(TextNormalizer, WholePipelineTable) {
    struct Case {
        const char* input;
        const char* output;
    };
    const Case cases[] = {
        {"Hello!?! World?!", "Hello! World!"},
        {"ok ,fine", "ok, fine"},
        {"x ... y....z", "x … y…z"},
        {"Use the API and AI now.", "Use the A P I and A I now។"},
        {"2024-01-15 is 100USD or 5000riel.", "១៥/០១/២០២៤ is ១០០ US dollars or ៥០០០ riel។"},
        // Numbers stay whole through the punctuation spacing.
        {"$1,200.50", "១,២០០.៥០ dollars"},
        {"4,900,000 KHR", "៤,៩០០,០០០ riel"},
        {"It costs $ 12 today.", "It costs ១២ dollars today។"},
        {"Use v2.10.3 now", "Use v២.១០.៣ now"},
        {"Pi is 3.14.", "Pi is ៣.១៤។"},
        // Khmer digits count as digits on both sides.
        {"១,២", "១,២"},
        // A mark between a digit and a letter still gets its space.
        {"1,a and 1.b", "១, a and ១។ b"},
        {"a,1", "a, ១"},
        // Dotted abbreviations are kept whole and end no sentence.
        {"see e.g. this", "see e.g. this"},
        {"", ""},
        {" \t\r\n ", ""},
    };
    const TextNormalizer normalizer;
    for (const auto& c : cases) {
        EXPECT_EQ(normalizer.normalize(c.input), c.output) << c.input;
    }
}

TEST(TextNormalizer, CleanText) {
    const TextNormalizer n;
    EXPECT_EQ(n.clean_text("a\r\n\r\n\r\n\r\nb"), "a\n\nb");
    EXPECT_EQ(n.clean_text("a\rb\r\nc"), "a\nb\nc");
    EXPECT_EQ(n.clean_text("a\n \n \nb"), "a\n \n \nb");  // blank lines are not runs of LF
    EXPECT_EQ(n.clean_text("a \t  b\t\tc"), "a b c");
    EXPECT_EQ(n.clean_text("a\u00a0\u00a0b"), "a\u00a0\u00a0b");  // other whitespace stays
    // Four CR LF pairs come out as exactly two LF through the whole pipeline as well.
    EXPECT_EQ(n.normalize("line one\r\n\r\n\r\n\r\nline two"), "line one\n\nline two");
}

TEST(TextNormalizer, NormalizePunctuation) {
    const TextNormalizer n;
    EXPECT_EQ(n.normalize_punctuation("wait..."), "wait…");
    EXPECT_EQ(n.normalize_punctuation("wait.."), "wait. .");  // two dots are no ellipsis
    EXPECT_EQ(n.normalize_punctuation("what?!"), "what!");
    EXPECT_EQ(n.normalize_punctuation("what!?"), "what?");
    EXPECT_EQ(n.normalize_punctuation("a \n\t, b"), "a, b");
    // Only every second mark of a run gets a space: the match takes the following character.
    EXPECT_EQ(n.normalize_punctuation("a.,b"), "a. ,b");
    EXPECT_EQ(n.normalize_punctuation("end."), "end.");
    EXPECT_EQ(n.normalize_punctuation("1,000 and 2.5"), "1,000 and 2.5");
}

TEST(TextNormalizer, ExpandAbbreviationsRespectsKhmerWordCharacters) {
    const TextNormalizer n;
    EXPECT_EQ(n.expand_abbreviations("ខ្ញុំAIរៀន"), "ខ្ញុំAIរៀន");  // Khmer letters around it
    EXPECT_EQ(n.expand_abbreviations("ខ្ញុំ AI រៀន"), "ខ្ញុំ A I រៀន");
    EXPECT_EQ(n.expand_abbreviations("រៀAI។"), "រៀA I។");  // vowel signs are no word characters
    EXPECT_EQ(n.expand_abbreviations("Api, aI and APIs"), "A P I, A I and APIs");
    EXPECT_EQ(n.expand_abbreviations("Mr.Smith"), "Mr.Smith");  // a protected abbreviation
    EXPECT_EQ(n.expand_abbreviations("Dr. Who"), "Dr. Who");
}

TEST(TextNormalizer, TransformNumbersDatesCurrency) {
    const TextNormalizer n;
    EXPECT_EQ(n.transform_numbers_dates_currency("on 2026-12-13."), "on 13/12/2026.");
    EXPECT_EQ(n.transform_numbers_dates_currency("x2026-12-13"), "x2026-12-13");
    EXPECT_EQ(n.transform_numbers_dates_currency("$5 and $ 1,000.25"),
              "5 dollars and 1,000.25 dollars");
    EXPECT_EQ(n.transform_numbers_dates_currency("10 usd, 10 Usd"), "10 US dollars, 10 Usd");
    EXPECT_EQ(n.transform_numbers_dates_currency("2,500 khr or 7riel"), "2,500 riel or 7 riel");
    EXPECT_EQ(n.transform_numbers_dates_currency("7 rielx"), "7 rielx");
    EXPECT_EQ(n.transform_numbers_dates_currency("២០ USD"), "២០ US dollars");
}

TEST(TextNormalizer, PrepareKhmerReadableText) {
    const TextNormalizer n;
    EXPECT_EQ(n.prepare_khmer_readable_text("0123456789"), "០១២៣៤៥៦៧៨៩");
    EXPECT_EQ(n.prepare_khmer_readable_text("a. b.\nc.d."), "a។ b។\nc.d។");
}

TEST(TextNormalizer, SentenceBreaking) {
    const TextNormalizer n;
    // 30 words without marks: 28 words and "។", then the last two.
    EXPECT_EQ(n.normalize(words(30)), words(28) + "។ " + word(29) + " " + word(30));
    // Exactly 56 words ending in a full stop end in two marks.
    const std::string out = n.normalize(words(56, "."));
    EXPECT_TRUE(utf8::ends_with(out, word(56) + "។។")) << out;
    EXPECT_EQ(utf8::split_whitespace(out).size(), 56u);
    // Trailing ", ; :" of a full group are stripped before the mark.
    EXPECT_EQ(TextNormalizer(2).normalize("a b, c d; e"), "a b។ c d។ e");
    // Short sentences keep their inner line breaks; long ones lose them.
    EXPECT_EQ(TextNormalizer(3).normalize("a\nb! c\nd e f"), "a\nb! c d e។ f");
    // Sentences split after ។ ! ? … and are joined with one space; a blank line stays a
    // paragraph break.
    EXPECT_EQ(n.normalize("one!\n\n two?   three… four"), "one!\n\ntwo? three… four");
}

TEST(TextNormalizer, RejectsNonPositiveSentenceLength) {
    EXPECT_THROW(TextNormalizer(0), InvalidArgumentError);
}

TEST(TextNormalizer, CustomAbbreviationsAreLiteral) {
    const TextNormalizer n(28, {{"c++", "see plus plus \\1"}});
    EXPECT_EQ(n.expand_abbreviations("use c++x"), "use see plus plus \\1x");
}

}  // namespace
}  // namespace quillsong
