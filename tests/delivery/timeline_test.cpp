// Chunk times in the final file, chapters from headings and subtitles from the chunks' text.

#include <gtest/gtest.h>

#include "delivery/signals.h"
#include "quillsong/application/services/postprocess_audio.h"
#include "quillsong/application/services/run_timeline.h"
#include "quillsong/common/files.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/audio/pcm_utils.h"
#include "quillsong/infrastructure/providers/ytdlp_client.h"

namespace quillsong {
namespace {

std::string constant(std::size_t count, int value) {
    return testing::pcm_bytes(std::vector<std::int16_t>(count, static_cast<std::int16_t>(value)));
}

TEST(ChunkSpans, StartWhereEachChunksAudioLandsInTheFinal) {
    // Three loud chunks with quiet ends, a short one (under the 1920-sample crossfade) among them.
    const std::vector<std::string> chunks = {
        constant(1000, 0) + constant(24000, 3000) + constant(1000, 0),
        constant(12000, -2000),
        constant(500, 1500),
        constant(30000, 2500),
    };
    TempDir dir;
    const WavAssembler assembler;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "chunk_%02zu.wav", i + 1);
        assembler.write_wav(dir.path() / name, chunks[i]);
    }
    const PostprocessResult final =
        PostprocessAudio(assembler).export_final_output(chunks, dir.path() / "final.wav", 80, 1600);
    // Chunk 5 has no file: a chunk without audio takes no time.
    const auto spans = chunk_spans_from_files(dir.path(), 5, WavConfig{}, 80);
    ASSERT_EQ(spans.size(), 5U);
    EXPECT_EQ(spans[0].start_sec, 0.0);
    EXPECT_DOUBLE_EQ(spans[3].end_sec, final.output_duration_sec);
    EXPECT_EQ(spans[4].start_sec, spans[4].end_sec);
    // The trimmed first chunk keeps 480 samples of margin each side: 24960 samples.
    EXPECT_DOUBLE_EQ(spans[0].end_sec, 24960 / 24000.0);
    // Chunk 2 is crossfaded in over 1920 samples; chunk 3 is too short to mix; chunk 4 mixes.
    EXPECT_DOUBLE_EQ(spans[1].start_sec, (24960 - 1920) / 24000.0);
    EXPECT_DOUBLE_EQ(spans[2].start_sec, spans[1].end_sec);
    EXPECT_DOUBLE_EQ(spans[3].start_sec, spans[2].end_sec - 1920 / 24000.0);
    // Right after its crossfade, the final holds chunk 2's own samples (scaled by the final gain).
    const std::size_t at =
        static_cast<std::size_t>(std::llround(spans[1].start_sec * 24000)) + 1920;
    const int before = load_sample(final.merged_pcm.data() + 2 * (at - 1930));
    const int inside = load_sample(final.merged_pcm.data() + 2 * at);
    EXPECT_GT(before, 0);
    EXPECT_LT(inside, 0);
}

TEST(Chapters, HeadingsAreShortLinesStandingAlone) {
    const std::string text =
        "Chapter One\n\nThe rain came early. It stayed.\n\n# The River\n\nThe river rose.\n"
        "It rose again.\n\nPart Two\n\nChapter Three\n\nAll ended well.\n\nA short line\n\n"
        "Closing words said here.\n\nThe End";
    const ChapterMarks marks = detect_chapters(text);
    ASSERT_EQ(marks.size(), 4U);
    EXPECT_EQ(marks[0], (ChapterMark{"Chapter One", 0}));
    EXPECT_EQ(marks[1].title, "The River");
    EXPECT_EQ(utf8::substr(text, marks[1].offset, 7), "# The R");
    EXPECT_EQ(marks[2].title, "Part Two: Chapter Three");
    EXPECT_EQ(marks[3].title, "A short line");
    // A sentence is no heading, nor a trailing line with nothing after it.
    EXPECT_TRUE(detect_chapters("One sentence here.\n\nAnother one.").empty());
    EXPECT_TRUE(detect_chapters("a\n\nb\n\nc\n\nd\n\nbody text.").empty());  // a list
    const ChapterMarks khmer = detect_chapters("ជំពូកទី ១\n\nអត្ថបទ។");
    ASSERT_EQ(khmer.size(), 1U);
    EXPECT_EQ(khmer[0].title, "ជំពូកទី ១");
}

TEST(Chapters, PlacedOnTheChunkThatStartsTheirParagraph) {
    const std::string text = "Chapter One\n\nFirst body. Long.\n\nChapter Two\n\nSecond body.";
    // Paragraph 2 was cut into two chunks.
    const std::vector<std::string> chunk_texts = {"Chapter One", "First body.", "Long.",
                                                  "Chapter Two", "Second body."};
    using B = SemanticBoundaryType;
    const auto paragraphs =
        chunk_paragraphs({B::PARAGRAPH, B::SENTENCE, B::PARAGRAPH, B::PARAGRAPH, B::PARAGRAPH});
    EXPECT_EQ(paragraphs, (std::vector<int>{0, 1, 1, 2, 3}));
    std::vector<ChunkSpan> spans;
    for (int i = 0; i < 5; ++i) {
        spans.push_back({i + 1, i * 2.0, i * 2.0 + 2.08});
    }
    const auto placed = place_chapters(detect_chapters(text), text, chunk_texts, paragraphs, spans);
    ASSERT_EQ(placed.size(), 2U);
    EXPECT_EQ(placed[1], (PlacedChapter{"Chapter Two", 4, 6.0}));
    // When the text and the chunks disagree on paragraphs, the titles are matched.
    const auto matched =
        place_chapters({{"Chapter Two", 0}}, "no paragraphs here", chunk_texts, paragraphs, spans);
    ASSERT_EQ(matched.size(), 1U);
    EXPECT_EQ(matched[0].chunk, 4);
}

TEST(Subtitles, OneCuePerSentenceTimedByItsCharacters) {
    const std::vector<std::string> texts = {"Short one. A sentence twice as long!", "# Heading"};
    const std::vector<ChunkSpan> spans = {{1, 0.0, 6.08}, {2, 6.0, 7.0}};
    const auto cues = build_cues(texts, spans);
    ASSERT_EQ(cues.size(), 3U);
    // 8 and 20 spoken characters over the 6 s up to the next chunk's start.
    EXPECT_DOUBLE_EQ(cues[0].start_sec, 0.0);
    EXPECT_NEAR(cues[0].end_sec, 6.0 * 8 / 28, 1e-9);
    EXPECT_NEAR(cues[1].end_sec, 6.0, 1e-9);
    EXPECT_EQ(cues[1].lines, (std::vector<std::string>{"A sentence twice as long!"}));
    EXPECT_EQ(cues[2].lines, (std::vector<std::string>{"Heading"}));
    EXPECT_DOUBLE_EQ(cues[2].start_sec, 6.0);
}

TEST(Subtitles, LongCuesSplitAtSpacesAndKhmerPunctuationOnly) {
    // Khmer runs without spaces, joined by spaces and ។ / ៖, with English words between.
    const std::string khmer =
        "ការរៀនភាសាអង់គ្លេសតាមរយៈកម្មវិធីកុំព្យូទ័រគឺជាវិធីដ៏ល្អ៖ សិស្សអាចស្តាប់ និងនិយាយតាម "
        "AI និង GPU ជារៀងរាល់ថ្ងៃ ដោយមិនចាំបាច់ចេញពីផ្ទះ ហើយគ្រូអាចតាមដានការរីកចម្រើនរបស់ពួកគេ "
        "យ៉ាងងាយស្រួលនិងលឿនបំផុត។";
    const std::string english(200, 'x');
    const auto cues =
        build_cues({khmer, "word " + english + " end."}, {{1, 0.0, 40.0}, {2, 40.0, 48.0}});
    const std::string all_units = utf8::replace_all(khmer, " ", "");
    std::string rebuilt;
    std::vector<std::string> previous;
    for (const SubtitleCue& cue : cues) {
        const bool repeated = cue.lines == previous;  // one long word shown over several cues
        previous = cue.lines;
        ASSERT_LE(cue.lines.size(), 2U);
        EXPECT_LE(cue.end_sec - cue.start_sec, kCueMaxSec + 1e-9);
        for (const std::string& line : cue.lines) {
            // A line is longer than 42 characters only when it is one unbroken word.
            if (utf8::length(line) > kCueLineChars) {
                EXPECT_EQ(line.find(' '), std::string::npos) << line;
            }
            if (cue.end_sec <= 40.0 && !repeated) {
                rebuilt += utf8::replace_all(line, " ", "");
            }
        }
    }
    // Nothing lost or cut: the cues put back together are the text without its spaces.
    EXPECT_EQ(rebuilt, all_units);
    // Every break fell on a space or after ៖ / ។: each Khmer line starts a word of the text.
    for (const SubtitleCue& cue : cues) {
        for (const std::string& line : cue.lines) {
            const std::string head = utf8::left(line, 3);
            EXPECT_TRUE(khmer.starts_with(head) || khmer.find(" " + head) != std::string::npos ||
                        khmer.find("៖" + head) != std::string::npos ||
                        !utf8::starts_with(line, "\xE1"))
                << line;
        }
    }
}

TEST(Subtitles, SpacesAfterKhmerMarksStay) {
    const auto cues = build_cues({"មេរៀនទី១៖ ការប្រើ AI ល្អ"}, {{1, 0.0, 3.0}});
    ASSERT_EQ(cues.size(), 1U);
    EXPECT_EQ(cues[0].lines, (std::vector<std::string>{"មេរៀនទី១៖ ការប្រើ AI ល្អ"}));
}

TEST(Subtitles, QuoteMarksAndAbbreviationsStayInTheirSentence) {
    // A closing mark after the sentence's end (the book's « ... ? » or a spaced ” after ".")
    // stays with its sentence; "Mr." ends none.
    const auto cues =
        build_cues({"« ទៅណា? » នាងសួរ។ “The bridge is out. ” Mr. Hale left."}, {{1, 0.0, 6.0}});
    std::vector<std::string> shown;
    for (const SubtitleCue& cue : cues) {
        shown.push_back(utf8::join(cue.lines, "\n"));
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"« ទៅណា? »", "នាងសួរ។", "“The bridge is out. ”",
                                               "Mr. Hale left."}));
}

TEST(Subtitles, ACastsCuesHoldOneSpeakerEach) {
    // One chunk of three turns: each turn its own cues, timed by what it says.
    const std::vector<std::vector<CueTurn>> turns = {
        {{"Narrator", "Sophea asked:", "Sophea asked:"},
         {"Sophea", "“Is the water high? We paid $5.”", "Is the water high? We paid 5 dollars."},
         {"Narrator", "She looked at the river.", "She looked at the river."}},
        {{"Narrator", "They left.", "They left."}}};
    const auto cues = build_turn_cues(turns, {{1, 0.0, 8.0}, {2, 8.0, 9.0}});
    std::vector<std::string> got;
    for (const SubtitleCue& cue : cues) {
        got.push_back(cue.speaker + ": " + utf8::join(cue.lines, " "));
    }
    EXPECT_EQ(
        got, (std::vector<std::string>{"Narrator: Sophea asked:", "Sophea: “Is the water high?",
                                       "Sophea: We paid $5.”", "Narrator: She looked at the river.",
                                       "Narrator: They left."}));
    // 11, 28 and 19 letters and digits said in the chunk's 8 s; the next chunk starts at its own
    // time.
    EXPECT_NEAR(cues[1].start_sec, 8.0 * 11 / 58, 1e-9);
    EXPECT_NEAR(cues[3].start_sec, 8.0 * 39 / 58, 1e-9);
    EXPECT_NEAR(cues[3].end_sec, 8.0, 1e-9);
    EXPECT_DOUBLE_EQ(cues[4].start_sec, 8.0);
    EXPECT_NE(to_vtt(cues).find("<v Sophea>“Is the water high?"), std::string::npos);
}

TEST(Subtitles, SubRipAndWebVttDocuments) {
    const std::vector<SubtitleCue> cues = {{0.0, 1.25, {"First line", "second line"}},
                                           {3661.5, 3663.0, {"ខ្មែរ"}}};
    EXPECT_EQ(to_srt(cues),
              "1\n00:00:00,000 --> 00:00:01,250\nFirst line\nsecond line\n\n"
              "2\n01:01:01,500 --> 01:01:03,000\nខ្មែរ\n\n");
    EXPECT_EQ(to_vtt(cues),
              "WEBVTT\n\n00:00:00.000 --> 00:00:01.250\nFirst line\nsecond line\n\n"
              "01:01:01.500 --> 01:01:03.000\nខ្មែរ\n\n");
    // The import's subtitle reader takes both back to the same lines.
    const std::vector<std::string> lines = {"First line", "second line", "ខ្មែរ"};
    EXPECT_EQ(parse_subtitle_lines(to_srt(cues)), lines);
    EXPECT_EQ(parse_subtitle_lines(to_vtt(cues)), lines);
}

}  // namespace
}  // namespace quillsong
