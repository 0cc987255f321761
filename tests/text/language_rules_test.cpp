// Language rules of the text stages: Khmer rewrites for Khmer text only, protected tokens kept
// whole, paragraphs kept, YUUKALEAPINTU inside words, and wrong-reading corrections in context.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "quillsong/application/services/chunking_service.h"
#include "quillsong/application/services/protected_tokens.h"
#include "quillsong/application/services/pronunciation_service.h"
#include "quillsong/application/services/text_language.h"
#include "quillsong/application/services/text_normalizer.h"
#include "quillsong/common/json.h"
#include "quillsong/common/utf8.h"
#include "support/cli_run.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using protected_tokens::TokenKind;
using Log = std::vector<std::string>;

testing::CliRun prepare(const std::vector<std::string>& args, const std::string& input) {
    static testing::ScopedHome home;  // the settings are loaded once per process
    std::vector<std::string> argv = {"prepare"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run_cli_in_process(argv, input);
}

TEST(TextLanguage, KeysDecideTheRules) {
    const std::vector<std::pair<std::string, TextLanguage>> cases = {
        {"km_teaching", TextLanguage::KHMER},    {" EN_Neutral ", TextLanguage::ENGLISH},
        {"mixed_km_en", TextLanguage::MIXED},    {"mixed_tech_strict", TextLanguage::MIXED},
        {"auto", TextLanguage::MIXED},           {"", TextLanguage::MIXED},
        {"no_such_preset", TextLanguage::KHMER},
    };
    for (const auto& [key, language] : cases) {
        EXPECT_EQ(text_language_for_key(key), language) << key;
    }
    EXPECT_TRUE(has_khmer_letter("abc ក"));
    EXPECT_FALSE(has_khmer_letter("abc ១២ ។"));  // Khmer digits and marks are no letters
}

TEST(TextLanguage, MixedTextIsDecidedPerSentence) {
    std::vector<std::pair<std::string, TextLanguage>> calls;
    const std::string text = "ខ្ញុំ 1. Hello there! ក?\n\nTitle line\n\nEnd…  ខ";
    const std::string out = rewrite_by_language(
        text, TextLanguage::MIXED, [&](std::string_view sentence, TextLanguage language) {
            calls.emplace_back(std::string(sentence), language);
            std::string marked = "[";
            marked.append(sentence);
            return marked.append("]");
        });
    EXPECT_EQ(out, "[ខ្ញុំ 1.] [Hello there!] [ក?]\n\n[Title line]\n\n[End…]  [ខ]");
    const std::vector<std::pair<std::string, TextLanguage>> expected = {
        {"ខ្ញុំ 1.", TextLanguage::KHMER},  {"Hello there!", TextLanguage::ENGLISH},
        {"ក?", TextLanguage::KHMER},     {"Title line", TextLanguage::ENGLISH},
        {"End…", TextLanguage::ENGLISH}, {"ខ", TextLanguage::KHMER},
    };
    EXPECT_EQ(calls, expected);
    // Other languages see the whole text once.
    calls.clear();
    rewrite_by_language(text, TextLanguage::ENGLISH, [&](std::string_view s, TextLanguage l) {
        calls.emplace_back(std::string(s), l);
        return std::string(s);
    });
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].second, TextLanguage::ENGLISH);
}

TEST(ProtectedTokens, FindsEachKind) {
    struct Case {
        std::string text;
        std::vector<std::pair<std::string, TokenKind>> tokens;
    };
    const std::vector<Case> cases = {
        {"Write to user@mail.com today.", {{"user@mail.com", TokenKind::EMAIL}}},
        {"Visit https://example.org/a.b?x=1, now.",
         {{"https://example.org/a.b?x=1", TokenKind::URL}}},
        {"(see www.example.org/docs).", {{"www.example.org/docs", TokenKind::URL}}},
        {"Open README.md, config.yaml and Node.js.",
         {{"README.md", TokenKind::FILE_NAME},
          {"config.yaml", TokenKind::FILE_NAME},
          {"Node.js", TokenKind::FILE_NAME}}},
        {"at docs.example.com.", {{"docs.example.com", TokenKind::FILE_NAME}}},
        {"Dr. Smith, e.g. at 9:05 p.m. vs. Mr. Lee, Mrs. Ng, Ms. Ek, I.E. etc.",
         {{"Dr.", TokenKind::ABBREVIATION},
          {"e.g.", TokenKind::ABBREVIATION},
          {"9:05", TokenKind::NUMBER},
          {"p.m.", TokenKind::ABBREVIATION},
          {"vs.", TokenKind::ABBREVIATION},
          {"Mr.", TokenKind::ABBREVIATION},
          {"Mrs.", TokenKind::ABBREVIATION},
          {"Ms.", TokenKind::ABBREVIATION},
          {"I.E.", TokenKind::ABBREVIATION},
          {"etc.", TokenKind::ABBREVIATION}}},
        {"grew 12.5% to 1,250,000 in v2.10.3 at ១០:៣០",
         {{"12.5", TokenKind::NUMBER},
          {"1,250,000", TokenKind::NUMBER},
          {"2.10.3", TokenKind::NUMBER},
          {"១០:៣០", TokenKind::NUMBER}}},
        // Khmer is written without spaces: an address, a mail address or www. right after a
        // Khmer letter is still one.
        {"សូមចូលhttps://example.org/a.b?x=1 ។", {{"https://example.org/a.b?x=1", TokenKind::URL}}},
        {"ផ្ញើទៅuser@mail.comថ្ងៃនេះ", {{"user@mail.com", TokenKind::EMAIL}}},
        {"មើលwww.example.org។", {{"www.example.org", TokenKind::URL}}},
        // Ordinary words and a missing space after a full stop are no tokens.
        {"the end.Then items. forms. Adr. 1. 2", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, TokenKind>> found;
        for (const auto& span : protected_tokens::find(c.text)) {
            found.emplace_back(c.text.substr(span.start, span.end - span.start), span.kind);
        }
        EXPECT_EQ(found, c.tokens) << c.text;
        // Masking hides every token and unmasking restores the text.
        const auto masked = protected_tokens::mask(c.text, protected_tokens::TokenSet::ALL);
        EXPECT_EQ(masked.originals.size(), c.tokens.size()) << c.text;
        EXPECT_EQ(protected_tokens::unmask(masked.text, masked.originals), c.text);
    }
    // Offsets in code points for UTF-32 text.
    const auto spans = protected_tokens::find(std::u32string_view(U"ខ្ញុំ e.g. ក"));
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].start, 6u);
    EXPECT_EQ(spans[0].end, 10u);
}

TEST(TextNormalizer, LanguageRules) {
    struct Case {
        std::string input;
        TextLanguage language;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"Write to user@mail.com today. Visit https://example.org/a.b now.", TextLanguage::ENGLISH,
         "Write to user@mail.com today. Visit https://example.org/a.b now."},
        {"Dr. Smith arrived at 10:30 a.m., e.g. before lunch.", TextLanguage::ENGLISH,
         "Dr. Smith arrived at 10:30 a.m., e.g. before lunch."},
        {"It grew 12.5% in 2024, to $3.2 million.", TextLanguage::ENGLISH,
         "It grew 12.5% in 2024, to 3.2 million dollars."},
        {"$5 Billion and $ 1,200 thousand", TextLanguage::ENGLISH,
         "5 Billion dollars and 1,200 thousand dollars"},
        // Khmer text keeps today's rules; its tokens stay whole.
        {"$3.2 million at 10:30 in v2.10.3.", TextLanguage::KHMER,
         "៣.២ dollars million at ១០:៣០ in v២.១០.៣។"},
        {"ចូល https://example.org/v2 ឬ README.md.", TextLanguage::KHMER,
         "ចូល https://example.org/v2 ឬ README.md។"},
        // Mixed text: per sentence.
        {"ខ្ញុំមាន 2 ក្បាល. I have 2 books, e.g. this one. ខ្ញុំ 3.", TextLanguage::MIXED,
         "ខ្ញុំមាន ២ ក្បាល។ I have 2 books, e.g. this one. ខ្ញុំ ៣។"},
        // Paragraphs survive sentence breaking, also blank lines with spaces on them.
        {"One.\n\nTwo. Three!\n \n\nFour", TextLanguage::ENGLISH, "One.\n\nTwo. Three!\n\nFour"},
        {"ក.\n\nខ!\n\n\nគ", TextLanguage::KHMER, "ក។\n\nខ!\n\nគ"},
        {"a b c d e", TextLanguage::ENGLISH, "a b c d e"},
    };
    const TextNormalizer normalizer;
    for (const Case& c : cases) {
        EXPECT_EQ(normalizer.normalize(c.input, c.language), c.output) << c.input;
    }
    // Long Khmer sentences are cut with "។"; English ones are never cut with an invented full
    // stop (the chunker cuts one longer than a chunk at a clause boundary).
    const TextNormalizer short_sentences(2);
    EXPECT_EQ(short_sentences.normalize("a b, c d! e", TextLanguage::ENGLISH), "a b, c d! e");
    EXPECT_EQ(short_sentences.normalize("ក ខ គ. d e f", TextLanguage::MIXED), "ក ខ។ គ។ d e f");
    // Without a language the text is Khmer, as before.
    EXPECT_EQ(normalizer.normalize("It costs 5."), "It costs ៥។");
}

TEST(PronunciationService, LanguageRules) {
    struct Case {
        std::string input;
        std::string key;
        TextLanguage language;
        std::string output;
        Log log;
    };
    const std::vector<Case> cases = {
        // No Khmer script in English text; spelling out is an English reading.
        {"Python and API docs", "km_translit", TextLanguage::ENGLISH, "Python and API docs", {}},
        {"Python and API docs",
         "tech_spellout",
         TextLanguage::ENGLISH,
         "Python and A P I docs",
         {"preset:tech_spellout"}},
        {"ខ្ញុំរៀន Python។ We use Python.",
         "km_translit",
         TextLanguage::MIXED,
         "ខ្ញុំរៀន ភាយថុន។ We use Python.",
         {"preset:km_translit"}},
        // English numbers are read as written; Khmer ones as the policy says.
        {"Python 3.12 api",
         "km_teacher",
         TextLanguage::ENGLISH,
         "Python 3.12 A P I",
         {"preset:km_teacher_v1"}},
        {"Python 3.12", "km_teacher", TextLanguage::ENGLISH, "Python 3.12", {}},
        {"Python 3.12 api",
         "km_teacher",
         TextLanguage::KHMER,
         "Python 3 dot 12 A P I",
         {"preset:km_teacher_v1"}},
        // No rule reaches into an address or a file name.
        {"See https://github.com/docker/HTTP.md or docker@github.com",
         "km_translit",
         TextLanguage::KHMER,
         "See https://github.com/docker/HTTP.md or docker@github.com",
         {}},
        {"Docker and HTTP.md",
         "km_translit",
         TextLanguage::KHMER,
         "ដុកកើ and HTTP.md",
         {"brand:Docker", "preset:km_translit"}},
    };
    const PronunciationService service;
    for (const Case& c : cases) {
        const auto result = service.apply(c.input, c.key, {}, false, c.language);
        EXPECT_EQ(result.text, c.output) << c.input;
        EXPECT_EQ(result.applied_rules, c.log) << c.input;
    }
}

TEST(PronunciationService, CorrectionsOnlyInContext) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"She has read it.", "She has red it."},
        {"It was read aloud; they were read twice.", "It was red aloud; they were red twice."},
        {"Have you ever read it? I've read it. It hasn't been read.",
         "Have you ever red it? I've red it. It hasn't been red."},
        {"We will read it. Read it now. I read daily. Ready?",
         "We will read it. Read it now. I read daily. Ready?"},
        {"Pipes made of lead, lead poisoning, a lead-acid cell.",
         "Pipes made of led, led poisoning, a led-acid cell."},
        {"They lead the team; the lead singer.", "They lead the team; the lead singer."},
        {"We live here. Where do you live? Long live the king!",
         "We liv here. Where do you liv? Long liv the king!"},
        {"The show is live. We go live. I listen to live music. You live stream it.",
         "The show is live. We go live. I listen to live music. You live stream it."},
        // Compounds keep their reading, and so does "live" before a past participle.
        {"The file is read-only. It was read-write.", "The file is read-only. It was read-write."},
        {"We live streamed the talk; they live-streamed it.",
         "We live streamed the talk; they live-streamed it."},
    };
    const PronunciationService service;
    for (const auto& [input, output] : cases) {
        EXPECT_EQ(service.apply(input).text, output) << input;
    }
    EXPECT_EQ(service.apply("has read, made of lead, we live").applied_rules,
              (Log{"correction:read->red", "correction:lead->led", "correction:live->liv"}));
    // A correction without a context entry fires wherever its word stands.
    const PronunciationService custom({}, {}, {{"tomato", "tomahto"}, {"read", "reed"}});
    EXPECT_EQ(custom.apply("a tomato, I will read, has read").text,
              "a tomahto, I will read, has reed");
}

TEST(ChunkingService, SentenceEndsAndProtectedTokens) {
    struct Case {
        std::string text;
        std::vector<std::string> sentences;
    };
    const std::vector<Case> cases = {
        // YUUKALEAPINTU before a Khmer letter (also across a zero-width space) ends nothing.
        {"លក្ខណៈពិសេស។ ខណៈ\u200bពេលនោះ។", {"លក្ខណៈពិសេស។", "ខណៈ\u200bពេលនោះ។"}},
        // Nor across a zero-width non-joiner, joiner, word joiner or U+FEFF.
        {"លក្ខណៈ\u200cពិសេស។ ខណៈ\ufeffពេល។ ទស្សនៈ\u2060ក។",
         {"លក្ខណៈ\u200cពិសេស។", "ខណៈ\ufeffពេល។", "ទស្សនៈ\u2060ក។"}},
        // Before a space it still ends a sentence; before another mark that mark ends it.
        {"លក្ខណៈ ពិសេស។ ទស្សនៈ។ ខ្ញុំ!", {"លក្ខណៈ", "ពិសេស។", "ទស្សនៈ។", "ខ្ញុំ!"}},
        {"Dr. Smith met Mr. Lee, e.g. at 10 a.m. today. Then left.",
         {"Dr. Smith met Mr. Lee, e.g. at 10 a.m. today.", "Then left."}},
        {"Mail user@mail.com or open README.md now? See https://x.org/a.b?c=1!",
         {"Mail user@mail.com or open README.md now?", "See https://x.org/a.b?c=1!"}},
    };
    // A limit of one character puts every sentence in a chunk of its own.
    config::AdaptiveChunkPolicy policy;
    policy.base_max_chars = 1;
    const ChunkingService one_per_sentence(policy);
    const ChunkingService chunker;
    for (const Case& c : cases) {
        EXPECT_EQ(one_per_sentence.split(c.text), c.sentences) << c.text;
        // Joined again, nothing is lost or added.
        EXPECT_EQ(chunker.split(c.text), std::vector<std::string>{c.text}) << c.text;
    }
}

TEST(NarrationExamples, BeforeAndAfter) {
    // Input, language preset, the text sent on to chunking (default pronunciation km_translit).
    struct Case {
        std::string language;
        std::string input;
        std::string ready;
    };
    const std::vector<Case> cases = {
        // A token that a stage reveals keeps its own place: the spacing puts a space after
        // "today." and before "Mr.", and "Dr." or "Mr." never stand where the address was.
        {"en_neutral", "Write to user@mail.com today.Dr. Smith will call.",
         "Write to user@mail.com today. Dr. Smith will call."},
        {"en_neutral", "See README.md, then e.g.Mr. Lee.", "See README.md, then e.g. Mr. Lee."},
        {"km_teaching", "សូមចូលhttps://example.org/a.b?x=1 ។", "សូមចូលhttps://example.org/a.b?x=1 ។"},
        // A long English sentence gets no invented full stop, also where a token ends a group.
        {"en_neutral",
         "Neither the name of the copyright holder nor the names of its contributors may be used "
         "to endorse or promote products derived from this software without specific prior "
         "written permission, and the name of the author may not be used to endorse anything.",
         "Neither the name of the copyright holder nor the names of its contributors may be used "
         "to endorse or promote products derived from this software without specific prior "
         "written permission, and the name of the author may not be used to endorse anything."},
        {"en_neutral",
         "We met on a Monday and talked for a very long time about the plans of the company and "
         "the staff and the building and the rain and Dr. Lee came at 9 a.m. with notes, e.g. "
         "these, etc. and more.",
         "We met on a Monday and talked for a very long time about the plans of the company and "
         "the staff and the building and the rain and Dr. Lee came at 9 a.m. with notes, e.g. "
         "these, etc. and more."},
        {"en_neutral", "The file is read-only. We live streamed the talk.",
         "The file is read-only. We live streamed the talk."},
        {"en_neutral", "Write to user@mail.com today. Visit https://example.org/a.b now.",
         "Write to user@mail.com today. Visit https://example.org/a.b now."},
        {"en_neutral", "Dr. Smith arrived at 10:30 a.m., e.g. before lunch.",
         "Dr. Smith arrived at 10:30 a.m., e.g. before lunch."},
        {"en_neutral", "It grew 12.5% in 2024, to $3.2 million.",
         "It grew 12.5% in 2024, to 3.2 million dollars."},
        {"en_neutral", "We will read the README and the API docs.",
         "We will read the README and the A P I docs."},
        {"en_neutral",
         "Version 2.1 of the Python library is live. Have you read the notes? I read them daily.",
         "Version 2.1 of the Python library is live. Have you red the notes? I read them daily."},
        {"en_neutral",
         "Meet Mr. Jones at 9:05 p.m. vs. the 7 p.m. slot, i.e. later. Mrs. Lee and Ms. Park "
         "agree, etc.",
         "Meet Mr. Jones at 9:05 p.m. vs. the 7 p.m. slot, i.e. later. Mrs. Lee and Ms. Park "
         "agree, etc."},
        {"en_neutral",
         "The server handled 1,250,000 requests at 99.9% uptime. See config.yaml and main.cpp "
         "for details.",
         "The server handled 1,250,000 requests at 99.9% uptime. See config.yaml and main.cpp "
         "for details."},
        {"en_neutral",
         "They were lead singers who lead the band. We live here and the show was live. She has "
         "read it; you will read it.",
         "They were lead singers who lead the band. We liv here and the show was live. She has "
         "red it; you will read it."},
        {"en_neutral",
         "First paragraph ends here.\n\nSecond paragraph starts. It has two sentences.\n\nThird "
         "one!",
         "First paragraph ends here.\n\nSecond paragraph starts. It has two sentences.\n\nThird "
         "one!"},
        {"km_teaching", "ថ្ងៃនេះមានសិស្ស 25 នាក់។ សៀវភៅតម្លៃ $3.50 ហើយម៉ោងរៀនចាប់ផ្តើម 7:30 ព្រឹក។",
         "ថ្ងៃនេះមានសិស្ស ២៥ នាក់។ សៀវភៅតម្លៃ ៣.៥០ dollars ហើយម៉ោងរៀនចាប់ផ្តើម ៧:៣០ ព្រឹក។"},
        {"km_teaching", "លក្ខណៈពិសេសរបស់ប្រព័ន្ធនេះគឺល្អ។ ខណៈពេលនោះ យើងរៀន Python និង API ។",
         "លក្ខណៈពិសេសរបស់ប្រព័ន្ធនេះគឺល្អ។ ខណៈពេលនោះ យើងរៀន ភាយថុន និង A P I ។"},
        {"km_teaching", "មេរៀនទី 1។\n\nមេរៀនទី 2 និយាយអំពីលក្ខណៈ។\n\nសូមអរគុណ!",
         "មេរៀនទី ១។\n\nមេរៀនទី ២ និយាយអំពីលក្ខណៈ។\n\nសូមអរគុណ!"},
        {"mixed_km_en",
         "ថ្ងៃនេះយើងរៀន Python 3.12 ។ The API returns JSON in 2.5 seconds. សូមចូលទៅកាន់ "
         "https://example.org/docs ។",
         "ថ្ងៃនេះយើងរៀន ភាយថុន ៣.១២ ។ The A P I returns JSON in 2.5 seconds. សូមចូលទៅកាន់ "
         "https://example.org/docs ។"},
        {"mixed_km_en",
         "Read the guide at docs.example.com before 10:30.\n\nយើងនឹងចាប់ផ្តើមម៉ោង 10:30 ព្រឹក។ The "
         "Server model was updated to v1.4.2.",
         "Read the guide at docs.example.com before 10:30.\n\nយើងនឹងចាប់ផ្តើមម៉ោង ១០:៣០ ព្រឹក។ The "
         "Server model was updated to v1.4.2."},
    };
    for (const Case& c : cases) {
        const testing::CliRun run = prepare({"--language", c.language}, c.input);
        ASSERT_EQ(run.code, 0) << run.err;
        const Json doc = Json::parse(run.out);
        EXPECT_EQ(doc["tts_ready_text"], c.ready) << c.input;
        // Every paragraph is a chunk of its own here, and the chunks hold the text unchanged.
        std::vector<std::string> texts;
        for (const Json& chunk : doc["chunks"]) {
            EXPECT_EQ(chunk["boundary_type"], "paragraph") << c.input;
            texts.push_back(chunk["text"]);
        }
        EXPECT_EQ(utf8::join(texts, "\n\n"), c.ready) << c.input;
    }
}

TEST(NarrationExamples, TheUsersWordsWinOverTheBuiltInRules) {
    // Before, the normaliser's "ai" -> "A I" ran first and --say found nothing.
    const testing::CliRun run = prepare({"--say", "AI=ei ai"}, "ប្រព័ន្ធ AI ថ្មី។");
    ASSERT_EQ(run.code, 0) << run.err;
    const Json doc = Json::parse(run.out);
    EXPECT_EQ(doc["tts_ready_text"], "ប្រព័ន្ធ ei ai ថ្មី។");
    EXPECT_EQ(doc["pronunciation"]["rules_applied"], Json::array({"override:AI"}));
    // The spoken form is left alone by every later rule (Khmer digits, the policy), and a term
    // that is a protected token is spoken as the user says.
    const Json more = Json::parse(
        prepare({"--say", "GPU=ជី ភី យូ 2", "--say", "README.md=រ៉ីដមី"}, "GPU 4 និង README.md។").out);
    EXPECT_EQ(more["tts_ready_text"], "ជី ភី យូ 2 ៤ និង រ៉ីដមី។");
}

TEST(NarrationExamples, ALongMixedTextIsPackedAtParagraphEnds) {
    const std::string text =
        testing::read_text(fs::path(QUILLSONG_TEST_DATA_DIR) / "long_mixed.txt");
    const std::size_t paragraphs = utf8::split(utf8::trim(text), "\n\n").size();
    ASSERT_EQ(paragraphs, 40u);
    const testing::CliRun run = prepare({"--language", "mixed_km_en"}, text);
    ASSERT_EQ(run.code, 0) << run.err;
    const Json doc = Json::parse(run.out);
    // Paragraphs share chunks, each break kept as a blank line, and every chunk ends at the end
    // of a paragraph: none is torn apart, and no chunk but the last is short.
    std::size_t paragraphs_in_chunks = 0;
    const Json& chunks = doc["chunks"];
    EXPECT_LT(chunks.size(), paragraphs);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i]["boundary_type"], "paragraph") << i;
        paragraphs_in_chunks += utf8::split(chunks[i]["text"].get<std::string>(), "\n\n").size();
        if (i + 1 < chunks.size()) {
            EXPECT_GE(chunks[i]["char_count"].get<int>(), 280) << i;
        }
    }
    EXPECT_EQ(paragraphs_in_chunks, paragraphs);
}

}  // namespace
}  // namespace quillsong
