/*
 * Turns the sample counts of a run's chunks into start and end seconds, then uses those spans to
 * place chapters and to time sentences and subtitle cues. chunk_spans comes first, directly or
 * through chunk_spans_from_files; place_chapters, build_cues, build_turn_cues and sentence_timings
 * read its result, and timeline_json, to_srt and to_vtt write the outcome out. Nothing is kept
 * between calls: the lists are tied together by index, so entry i of the texts, turns and spans
 * must mean the same chunk. Text is decoded to code points before it is measured or cut, so
 * lengths and offsets are never byte counts.
 */
#include "quillsong/application/services/run_timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <system_error>

#include "quillsong/application/services/postprocess_audio.h"
#include "quillsong/application/services/protected_tokens.h"
#include "quillsong/application/services/text_patterns.h"
#include "quillsong/common/decimal_text.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/audio/wav_reader.h"

namespace quillsong {

namespace fs = std::filesystem;

namespace {

// Compared with the trimmed line in code points, so a line of exactly 80 still passes. Headings
// marked with # skip this limit.
constexpr std::size_t kHeadingMaxChars = 80;
constexpr std::size_t kHeadingRunMax = 3;

// The Khmer mark U+17D6 is left out on purpose of the result: a sentence runs on past it, while
// units_of may still break a cue there.
bool is_sentence_end(char32_t c) {
    return c == U'.' || c == U'!' || c == U'?' || c == U'\u17D4' || c == U'\u17D5' ||
           c == U'\u2026';
}

bool is_khmer_punctuation(char32_t c) {
    return c >= U'\u17D4' && c <= U'\u17DA' && c != U'\u17D7';  // ៗ repeats the word before
}

bool is_punctuation(char32_t c) {
    // The c < 0x80 test must come first, because std::ispunct is undefined for values that do not
    // fit an unsigned char. The U+2000 block brings in curly quotes, dashes, the ellipsis and the
    // zero-width space, so none of them takes up time in spoken_chars.
    return (c < 0x80 && std::ispunct(static_cast<int>(c)) != 0) || is_khmer_punctuation(c) ||
           (c >= U'\u2000' && c <= U'\u206F') || c == U'\u00AB' || c == U'\u00BB';
}

// Characters that take time to say: not spaces, not punctuation.
std::size_t spoken_chars(std::u32string_view text) {
    std::size_t count = 0;
    for (const char32_t c : text) {
        // ASCII symbols count as punctuation too, so "$3.50" has 3 spoken characters while "3.50
        // dollars" has 10. build_cues evens out that gap when it is given the spoken texts.
        if (!utf8::is_space(c) && !is_punctuation(c)) {
            ++count;
        }
    }
    return count;
}

// Letters and digits only, lower-cased: what a heading and its chunk have in common.
std::string comparable(std::string_view text) {
    // Dropping spaces and marks lets a joined title match the text it came from: "Part One: Dawn"
    // and "# Part One\n\nDawn" both become "partonedawn".
    std::u32string out;
    for (const char32_t c : utf8::decode(utf8::to_lower(text))) {
        if (!utf8::is_space(c) && !is_punctuation(c)) {
            out.push_back(c);
        }
    }
    return utf8::encode(out);
}

struct Paragraph {
    // Start of the paragraph's first line in the whole text, leading spaces included.
    // place_chapters compares it with the offsets of the marks, so both must count in the same
    // unit.
    std::size_t offset = 0;  // code points
    std::u32string text;
};

// The non-blank paragraphs with their offsets: pieces between lines that are blank.
std::vector<Paragraph> paragraphs_of(std::string_view text) {
    const std::u32string all = utf8::decode(text);
    std::vector<Paragraph> out;
    std::size_t line_start = 0;
    Paragraph current;
    bool open = false;
    // The <= lets the loop see the empty line after a final newline, and the step to line_end + 1
    // ends it when the text has no final newline. "A\nB\n\nC" gives "A\nB" at offset 0 and "C" at
    // offset 5.
    while (line_start <= all.size()) {
        std::size_t line_end = all.find(U'\n', line_start);
        if (line_end == std::u32string::npos) {
            line_end = all.size();
        }
        std::u32string_view line(all.data() + line_start, line_end - line_start);
        const bool blank =
            std::all_of(line.begin(), line.end(), [](char32_t c) { return utf8::is_space(c); });
        if (blank) {
            if (open) {
                out.push_back(std::move(current));
                current = {};
                open = false;
            }
        } else {
            if (!open) {
                current.offset = line_start;
                open = true;
            } else {
                current.text.push_back(U'\n');
            }
            current.text.append(line);
        }
        line_start = line_end + 1;
    }
    // A text that does not end in a blank line leaves its last paragraph open here.
    if (open) {
        out.push_back(std::move(current));
    }
    return out;
}

// The heading a paragraph is, or empty.
std::string heading_of(const std::u32string& paragraph) {
    const std::string trimmed = utf8::trim(utf8::encode(paragraph));
    const std::u32string text = utf8::decode(trimmed);
    if (text.empty() || text.find(U'\n') != std::u32string::npos) {
        return {};
    }
    // A # line is taken as a heading whatever its length or last character, so "## Is it so?"
    // gives "Is it so?". A line of nothing but # gives an empty result, which callers read as no
    // heading.
    if (text.front() == U'#') {
        std::size_t start = text.find_first_not_of(U'#');
        return start == std::u32string::npos ? std::string()
                                             : utf8::trim(utf8::encode(text.substr(start)));
    }
    const char32_t last = text.back();
    if (text.size() > kHeadingMaxChars || is_sentence_end(last) || last == U',' || last == U';') {
        return {};
    }
    return trimmed;
}

std::string clock(double seconds, char decimal_mark) {
    // Rounding to whole milliseconds happens once, before the split into fields, so a carry
    // reaches the minutes: 59.9996 s becomes 60000 ms and prints as 00:01:00, never as 60 seconds.
    // Negative times print as zero.
    const auto ms = static_cast<long long>(std::llround(std::max(0.0, seconds) * 1000.0));
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%03lld", ms / 3600000, ms / 60000 % 60,
                  ms / 1000 % 60, decimal_mark, ms % 1000);
    return text;
}

// A stretch of a sentence between two places a cue may break, and what joins it to the next.
struct Unit {
    std::u32string text;
    bool space_after = false;
};

// Cuts a sentence at spaces, zero-width spaces and Khmer marks. The separators themselves are
// dropped and only space_after remembers them, so wrap can put back a single space or join the
// pieces directly. A newline counts as a space here.
std::vector<Unit> units_of(const std::u32string& sentence) {
    std::vector<Unit> units;
    Unit current;
    for (std::size_t i = 0; i < sentence.size(); ++i) {
        const char32_t c = sentence[i];
        if (utf8::is_space(c) || c == U'\u200B') {
            if (!current.text.empty()) {
                current.space_after = c != U'\u200B';
                units.push_back(std::move(current));
                current = {};
            } else if (!units.empty() && c != U'\u200B') {
                units.back().space_after = true;  // a space after a mark that ended a unit
            }
            continue;
        }
        current.text.push_back(c);
        // In a run of Khmer marks only the last one ends a unit, so the run is not split over two
        // lines. The cluster test keeps a break from falling between a character and the signs
        // that belong to it. A mark at the end of the sentence is left to the final push below.
        const bool next_is_mark = i + 1 < sentence.size() && is_khmer_punctuation(sentence[i + 1]);
        if (is_khmer_punctuation(c) && !next_is_mark && i + 1 < sentence.size() &&
            text_patterns::is_cluster_boundary(sentence, i + 1)) {
            units.push_back(std::move(current));
            current = {};
        }
    }
    if (!current.text.empty()) {
        units.push_back(std::move(current));
    }
    return units;
}

// Greedy lines of at most kCueLineChars; a unit longer than a line gets one of its own.
std::vector<std::u32string> wrap(const std::vector<Unit>& units, std::size_t from, std::size_t to) {
    std::vector<std::u32string> lines;
    std::u32string line;
    bool joined_by_space = false;
    for (std::size_t i = from; i < to; ++i) {
        // The joining space counts towards the width: a line of 38 characters takes a 3-character
        // unit (38 + 1 + 3 = 42) but not one of 4. When the line is full the space is dropped with
        // the break, since the next line starts empty.
        const std::size_t extra =
            (line.empty() ? 0 : (joined_by_space ? 1 : 0)) + units[i].text.size();
        if (!line.empty() && line.size() + extra > kCueLineChars) {
            lines.push_back(std::move(line));
            line.clear();
        }
        if (!line.empty() && joined_by_space) {
            line.push_back(U' ');
        }
        line += units[i].text;
        joined_by_space = units[i].space_after;
    }
    if (!line.empty()) {
        lines.push_back(std::move(line));
    }
    return lines;
}

bool is_closing_quote(char32_t c) {
    return c == U'"' || c == U'\u201D' || c == U'\u2019' || c == U'\u00BB' || c == U'\u203A';
}

// Splits a text into sentences that keep their own spaces and newlines, each with at least one
// spoken character. A text with nothing to say gives an empty list. build_cues compares the number
// of sentences in two texts, so a change to these rules also changes how cues are timed.
std::vector<std::u32string> sentences_of(const std::u32string& text) {
    std::vector<std::u32string> out;
    std::u32string current;
    // The full stop of "Mr." or "e.g." ends no sentence.
    const std::vector<bool> in_token =
        protected_tokens::inside_token(text, protected_tokens::TokenSet::VERBATIM);
    for (std::size_t i = 0; i < text.size(); ++i) {
        current.push_back(text[i]);
        // Latin marks need a space or the end of the text after them, so the point in "3.50" ends
        // nothing, while the two Khmer marks end a sentence even when the next word follows at
        // once. In a run such as "?!" only the last mark ends it, which avoids pieces made of a
        // lone mark.
        const bool end = is_sentence_end(text[i]) && !in_token[i] &&
                         (i + 1 == text.size() || utf8::is_space(text[i + 1]) ||
                          text[i] == U'\u17D4' || text[i] == U'\u17D5') &&
                         !(i + 1 < text.size() && is_sentence_end(text[i + 1]));
        // A blank line (packed paragraphs) ends a cue too: a heading is shown alone.
        const bool paragraph_break =
            text[i] == U'\n' && i + 1 < text.size() && text[i + 1] == U'\n';
        if (end) {
            // A quote that closes after the sentence's end ("? »", ". ”") closes with it.
            std::size_t next = i + 1;
            while (next < text.size() && (text[next] == U' ' || text[next] == U'\u00A0')) {
                ++next;
            }
            std::size_t marks = next;
            while (marks < text.size() && is_closing_quote(text[marks])) {
                ++marks;
            }
            // A straight quote can open as well as close, so the marks are taken only if a space
            // or the end of the text follows. In `He left. "Stop," she said.` the quote is
            // followed by S and stays with the next sentence.
            if (marks > next && (marks == text.size() || utf8::is_space(text[marks]))) {
                current.append(text, i + 1, marks - i - 1);
                // Moves past the quotes just appended, so the loop does not add them a second
                // time.
                i = marks - 1;
            }
        }
        // At a blank line the first newline stays with the piece it ends and the second opens the
        // next one: "Title\n\nBody." gives "Title\n" and "\nBody.". sentence_timings relies on
        // that trailing newline to find where paragraphs start.
        if (end || paragraph_break) {
            out.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) {
        out.push_back(std::move(current));
    }
    // A piece with nothing to say - the closing quote mark after a sentence's end, "”" or "»" -
    // stays with the sentence before it (the first one's with the sentence after it).
    std::vector<std::u32string> kept;
    std::u32string pending;
    for (std::u32string& sentence : out) {
        if (spoken_chars(sentence) > 0) {
            kept.push_back(pending + sentence);
            pending.clear();
        } else if (!kept.empty()) {
            kept.back() += sentence;
        } else {
            pending += sentence;
        }
    }
    return kept;
}

}  // namespace

std::vector<ChunkSpan> chunk_spans(const std::vector<std::size_t>& samples, const WavConfig& cfg,
                                   int crossfade_ms) {
    // The fraction is cut off to whole frames before multiplying by the channels, so an overlap
    // never starts in the middle of a frame. 50 ms at 24000 Hz is 1200 frames, or 2400 samples in
    // stereo.
    const auto frames =
        static_cast<long long>(cfg.sample_rate * (static_cast<double>(crossfade_ms) / 1000.0));
    const long long n = frames * cfg.channels;
    const auto overlap = static_cast<std::size_t>(std::max(0LL, n));
    // Without 16-bit samples and an overlap of more than one sample, parts are simply put end to
    // end. A zero or negative crossfade ends up here as well.
    const bool mixes = cfg.sample_width == 2 && n > 1 && n * cfg.sample_width > cfg.sample_width;
    const double per_second = static_cast<double>(cfg.sample_rate) * cfg.channels;

    std::vector<ChunkSpan> spans;
    std::size_t length = 0;  // samples joined so far
    bool first = true;
    // With a 50 ms crossfade in 24000 Hz mono, sizes 24000, 0 and 24000 give 0 to 1.0 s, 1.0 to
    // 1.0 s and 0.95 to 1.95 s. An empty chunk still gets a span, of no length, so that indexes
    // keep matching the texts, and it does not use up the first-part rule.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::size_t size = samples[i];
        std::size_t start = length;
        if (size > 0) {
            // The first part is taken whole; later ones are mixed in when both sides are long
            // enough, as the crossfade merge does.
            if (!first && mixes && length >= overlap && size >= overlap) {
                start = length - overlap;
            }
            length = start + size;
            first = false;
        }
        spans.push_back({.chunk = static_cast<int>(i + 1),
                         .start_sec = static_cast<double>(start) / per_second,
                         .end_sec = static_cast<double>(start + size) / per_second});
    }
    return spans;
}

std::vector<ChunkSpan> chunk_spans_from_files(const fs::path& run_dir, int chunk_count,
                                              const WavConfig& cfg, int crossfade_ms) {
    const PostprocessAudio post{WavAssembler(cfg)};
    std::vector<std::size_t> samples;
    for (int chunk = 1; chunk <= chunk_count; ++chunk) {
        char name[32];
        // The width is a minimum, so chunk 7 is chunk_07.wav and chunk 120 is chunk_120.wav.
        std::snprintf(name, sizeof name, "chunk_%02d.wav", chunk);
        const fs::path file = run_dir / name;
        std::error_code ec;
        // The error_code form does not throw: a path that cannot be checked is treated like a
        // missing file and gets 0 samples, which holds its place in the list.
        if (!fs::exists(file, ec)) {
            samples.push_back(0);
            continue;
        }
        const WavData wav = read_wav(file);
        // Bytes are halved into 16-bit samples, and channels stay interleaved as chunk_spans
        // expects.
        samples.push_back(post.trim_silence_view(wav.pcm).size() / 2);
    }
    return chunk_spans(samples, cfg, crossfade_ms);
}

// The blank lines inside a chunk's text: the paragraph breaks that packing kept.
int paragraph_breaks_in(std::string_view chunk_text) {
    int count = 0;
    // The search goes on after both newlines, so three in a row count as one break. place_chapters
    // walks the breaks in the same way and depends on getting the same count.
    for (std::size_t at = chunk_text.find("\n\n"); at != std::string_view::npos;
         at = chunk_text.find("\n\n", at + 2)) {
        ++count;
    }
    return count;
}

ChapterMarks detect_chapters(std::string_view text) {
    const std::vector<Paragraph> paragraphs = paragraphs_of(text);
    ChapterMarks marks;
    std::size_t i = 0;
    while (i < paragraphs.size()) {
        std::size_t run = 0;
        while (i + run < paragraphs.size() && !heading_of(paragraphs[i + run].text).empty()) {
            ++run;
        }
        // A heading stands before body text; the last paragraph alone heads nothing.
        const bool heads_body = run > 0 && run <= kHeadingRunMax && i + run < paragraphs.size();
        if (heads_body) {
            std::vector<std::string> titles;
            for (std::size_t k = 0; k < run; ++k) {
                titles.push_back(heading_of(paragraphs[i + k].text));
            }
            marks.push_back({.title = utf8::join(titles, ": "), .offset = paragraphs[i].offset});
        }
        // Steps over the whole run, so the tail of a list that is too long is not tried again as a
        // shorter run of headings. With no heading it moves on by one body paragraph.
        i += std::max<std::size_t>(run, 1);
    }
    return marks;
}

std::vector<int> chunk_paragraphs(const std::vector<SemanticBoundaryType>& boundaries,
                                  const std::vector<std::string>& chunk_texts) {
    std::vector<int> out;
    int paragraph = 0;
    for (std::size_t c = 0; c < boundaries.size(); ++c) {
        // The number is stored before this chunk's own breaks are added. Texts "A\n\nB" and "C",
        // the first ending a paragraph, give 0 and 2. A chunk with no text counts as holding no
        // breaks.
        out.push_back(paragraph);
        paragraph += c < chunk_texts.size() ? paragraph_breaks_in(chunk_texts[c]) : 0;
        if (boundaries[c] == SemanticBoundaryType::PARAGRAPH) {
            ++paragraph;
        }
    }
    return out;
}

std::vector<PlacedChapter> place_chapters(const ChapterMarks& marks, std::string_view text,
                                          const std::vector<std::string>& chunk_texts,
                                          const std::vector<int>& paragraphs,
                                          const std::vector<ChunkSpan>& spans) {
    const std::vector<Paragraph> text_paragraphs = paragraphs_of(text);
    const auto breaks_in = [&](std::size_t c) {
        return c < chunk_texts.size() ? paragraph_breaks_in(chunk_texts[c]) : 0;
    };
    // The last chunk's first paragraph, plus the breaks inside it, plus one, is the total the
    // chunks hold. Only if the text has the same total can paragraph numbers be carried over from
    // one to the other; otherwise the titles are searched for.
    const int chunk_paragraph_count =
        paragraphs.empty() ? 0 : paragraphs.back() + breaks_in(paragraphs.size() - 1) + 1;
    const bool aligned = static_cast<int>(text_paragraphs.size()) == chunk_paragraph_count;
    std::vector<PlacedChapter> placed;
    // Used by the title search alone: it starts after the last placed chapter, so a repeated title
    // finds its next occurrence and chapters stay in order.
    std::size_t search_from = 0;
    for (const ChapterMark& mark : marks) {
        std::optional<std::size_t> chunk;
        int within = 0;  // the paragraph of the chunk it starts with (0: the chunk's first)
        if (aligned) {
            // The paragraph that holds the offset: the last one starting at or before it.
            int paragraph = -1;
            // Offsets rise, so the last match wins. A mark before the first paragraph leaves -1,
            // finds no chunk and is dropped.
            for (std::size_t p = 0; p < text_paragraphs.size(); ++p) {
                if (text_paragraphs[p].offset <= mark.offset) {
                    paragraph = static_cast<int>(p);
                }
            }
            // The chunk that holds it: packed chunks hold several paragraphs, and a chapter
            // that starts inside one starts where its paragraph starts in the chunk's text.
            for (std::size_t c = 0; paragraph >= 0 && c < paragraphs.size(); ++c) {
                // A chunk covers its first paragraph and one more for each break. If a paragraph
                // is spread over several chunks, the first that holds it is taken, which is where
                // the paragraph begins.
                const int inside = paragraph - paragraphs[c];
                if (inside >= 0 && inside <= breaks_in(c)) {
                    chunk = c;
                    within = inside;
                    break;
                }
            }
        } else {
            const std::string title = comparable(mark.title);
            // An empty title has to be ruled out, because each text starts with the empty string
            // and the first chunk searched would match.
            for (std::size_t c = search_from; !title.empty() && c < chunk_texts.size(); ++c) {
                if (comparable(chunk_texts[c]).starts_with(title)) {
                    chunk = c;
                    break;
                }
            }
        }
        if (!chunk || *chunk >= spans.size()) {
            continue;
        }
        const ChunkSpan& span = spans[*chunk];
        double start_sec = span.start_sec;
        if (within > 0) {
            // Timed by the characters spoken before it, as the subtitles are.
            const std::u32string t = utf8::decode(chunk_texts[*chunk]);
            std::size_t at = 0;
            // within is at most the number of breaks counted in this chunk, so find succeeds each
            // time; a failed search would wrap around when 2 is added. A paragraph at code point
            // 50 of 200 in a 10 s span starts 2.5 s after the chunk does.
            for (int k = 0; k < within; ++k) {
                at = t.find(U"\n\n", at) + 2;
            }
            start_sec += (span.end_sec - span.start_sec) * static_cast<double>(at) /
                         static_cast<double>(std::max<std::size_t>(1, t.size()));
        }
        // Two marks at one place keep the first.
        if (!placed.empty() && placed.back().chunk == static_cast<int>(*chunk) + 1 &&
            placed.back().start_sec == start_sec) {
            continue;
        }
        search_from = *chunk + 1;
        placed.push_back(
            {.title = mark.title, .chunk = static_cast<int>(*chunk) + 1, .start_sec = start_sec});
    }
    return placed;
}

Json timeline_json(const std::vector<ChunkSpan>& spans,
                   const std::vector<PlacedChapter>& chapters) {
    // Times are rounded only as they are written, so the spans and chapters passed in keep their
    // full precision.
    Json chunks = Json::array();
    for (const ChunkSpan& span : spans) {
        chunks.push_back({{"chunk", span.chunk},
                          {"start_sec", round_to(span.start_sec, 3)},
                          {"end_sec", round_to(span.end_sec, 3)}});
    }
    Json marks = Json::array();
    for (const PlacedChapter& chapter : chapters) {
        marks.push_back({{"title", chapter.title},
                         {"chunk", chapter.chunk},
                         {"start_sec", round_to(chapter.start_sec, 3)}});
    }
    return {{"chunks", chunks}, {"chapters", marks}};
}

namespace {

// A chunk's own time - up to where the next chunk with audio begins, crossfade included - and
// its text as shown (Markdown heading marks are not said).
struct ShownChunk {
    double start = 0.0;
    double end = 0.0;
    std::string text;
};

// Needs c to be within spans; a missing text just comes back empty, which build_turn_cues uses to
// get the time alone. If this chunk runs from 0 to 1.0 s and the next with audio starts at 0.95,
// the end becomes 0.95, so the cues of neighbouring chunks do not overlap.
ShownChunk chunk_shown(const std::vector<std::string>& chunk_texts,
                       const std::vector<ChunkSpan>& spans, std::size_t c) {
    ShownChunk out{spans[c].start_sec, spans[c].end_sec,
                   c < chunk_texts.size() ? utf8::trim(chunk_texts[c]) : std::string()};
    for (std::size_t n = c + 1; n < spans.size(); ++n) {
        if (spans[n].end_sec > spans[n].start_sec) {
            out.end = std::min(out.end, spans[n].start_sec);
            break;
        }
    }
    while (out.text.starts_with("#")) {
        out.text = utf8::trim(out.text.substr(1));
    }
    return out;
}

}  // namespace

std::vector<SubtitleCue> build_cues(const std::vector<std::string>& chunk_texts,
                                    const std::vector<ChunkSpan>& spans,
                                    const std::vector<std::string>& spoken_texts) {
    std::vector<SubtitleCue> cues;
    for (std::size_t c = 0; c < chunk_texts.size() && c < spans.size(); ++c) {
        const ShownChunk chunk = chunk_shown(chunk_texts, spans, c);
        const double start = chunk.start;
        const double end = chunk.end;
        const std::string& shown = chunk.text;
        const std::vector<std::u32string> sentences = sentences_of(utf8::decode(shown));
        const std::size_t chunk_spoken = spoken_chars(utf8::decode(shown));
        // Skips chunks without audio or without words, which also keeps the divisions below from
        // dividing by zero.
        if (end <= start || chunk_spoken == 0) {
            continue;
        }
        // Each sentence's time: its share of what is spoken - the spoken text's sentence when
        // the shown and the spoken chunk have as many sentences ("$3.50" shown, "3.50 dollars"
        // said), else its share of the characters shown.
        std::vector<double> sentence_sec;
        if (c < spoken_texts.size() && !spoken_texts[c].empty()) {
            const std::vector<std::u32string> said = sentences_of(utf8::decode(spoken_texts[c]));
            std::size_t said_total = 0;
            for (const std::u32string& sentence : said) {
                said_total += spoken_chars(sentence);
            }
            // Sentences can be paired by position only when both texts split into the same number.
            // If not, sentence_sec stays empty, and that is the signal below to use the shown
            // characters.
            if (said.size() == sentences.size() && said_total > 0) {
                for (const std::u32string& sentence : said) {
                    sentence_sec.push_back((end - start) *
                                           static_cast<double>(spoken_chars(sentence)) /
                                           static_cast<double>(said_total));
                }
            }
        }
        double at = start;
        for (std::size_t s_index = 0; s_index < sentences.size(); ++s_index) {
            const std::u32string& sentence = sentences[s_index];
            const std::size_t shown_chars = std::max<std::size_t>(1, spoken_chars(sentence));
            // Spreads the sentence's time over its shown characters. In a 10 s chunk, a sentence
            // with 30 of the 100 characters said gets 3 s; shown in 15 characters, that is 0.2 s
            // each. Either way the sentences together fill the chunk's time.
            const double per_char = sentence_sec.empty()
                                        ? (end - start) / static_cast<double>(chunk_spoken)
                                        : sentence_sec[s_index] / static_cast<double>(shown_chars);
            const std::vector<Unit> units = units_of(sentence);
            std::size_t from = 0;
            while (from < units.size()) {
                // As many units as fit two lines and the time limit; at least one.
                std::size_t to = from + 1;
                std::size_t spoken = spoken_chars(units[from].text);
                // The range is wrapped again for each unit tried, as one more can move the line
                // breaks. At 0.2 s a character, 20 characters take 4 s and a unit of 16 more would
                // make 7.2 s, so it opens the next cue. Starting from one unit makes sure the
                // outer loop moves on.
                while (to < units.size()) {
                    const std::size_t more = spoken + spoken_chars(units[to].text);
                    if (wrap(units, from, to + 1).size() > 2 ||
                        static_cast<double>(more) * per_char > kCueMaxSec) {
                        break;
                    }
                    spoken = more;
                    ++to;
                }
                SubtitleCue cue;
                cue.start_sec = at;
                at += static_cast<double>(spoken) * per_char;
                cue.end_sec = at;
                for (const std::u32string& line : wrap(units, from, to)) {
                    cue.lines.push_back(utf8::encode(line));
                }
                // A word too long to say in one cue's time is shown in several, never cut.
                const double length = cue.end_sec - cue.start_sec;
                // A 15 s word gives 3 parts of 5 s. The small amount taken off keeps a cue of
                // exactly 7 s from being split by floating-point noise.
                const int parts = static_cast<int>(std::ceil(length / kCueMaxSec - 1e-9));
                for (int part = 0; part < parts; ++part) {
                    SubtitleCue piece = cue;
                    piece.start_sec = cue.start_sec + length * part / parts;
                    // The last part takes the cue's own end rather than a computed one, so it
                    // meets the start of the next cue exactly.
                    piece.end_sec = part + 1 == parts ? cue.end_sec
                                                      : cue.start_sec + length * (part + 1) / parts;
                    cues.push_back(std::move(piece));
                }
                from = to;
            }
        }
    }
    return cues;
}

std::vector<TimedSentence> sentence_timings(const std::vector<std::string>& chunk_texts,
                                            const std::vector<ChunkSpan>& spans) {
    std::vector<TimedSentence> out;
    for (std::size_t c = 0; c < chunk_texts.size() && c < spans.size(); ++c) {
        const ShownChunk chunk = chunk_shown(chunk_texts, spans, c);
        const double start = chunk.start;
        const double end = chunk.end;
        const std::string& shown = chunk.text;
        const std::size_t chunk_spoken = spoken_chars(utf8::decode(shown));
        if (end <= start || chunk_spoken == 0) {
            continue;
        }
        // Uses the same share as build_cues does without spoken texts, but keeps each sentence
        // whole, with no limit on its length or lines.
        const double per_char = (end - start) / static_cast<double>(chunk_spoken);
        double at = start;
        bool paragraph = true;
        for (const std::u32string& sentence : sentences_of(utf8::decode(shown))) {
            TimedSentence timed;
            timed.chunk = static_cast<int>(c + 1);
            std::string text = utf8::trim(utf8::encode(sentence));
            // A heading further inside the chunk still has its # marks here, as chunk_shown strips
            // only the front of the text. They are not spoken characters, so removing them leaves
            // the times as they are.
            while (text.starts_with("#")) {
                text = utf8::trim(text.substr(1));
            }
            timed.text = text;
            timed.start_sec = at;
            at += static_cast<double>(spoken_chars(sentence)) * per_char;
            timed.end_sec = at;
            timed.starts_paragraph = paragraph;
            paragraph = sentence.ends_with(U"\n\n") || sentence.ends_with(U"\n");
            out.push_back(std::move(timed));
        }
    }
    return out;
}

std::string to_srt(const std::vector<SubtitleCue>& cues) {
    std::string out;
    for (std::size_t i = 0; i < cues.size(); ++i) {
        // Cues are numbered from 1, and the empty line after the text is what ends a cue in this
        // format.
        out += std::to_string(i + 1) + "\n" + clock(cues[i].start_sec, ',') + " --> " +
               clock(cues[i].end_sec, ',') + "\n" + utf8::join(cues[i].lines, "\n") + "\n\n";
    }
    return out;
}

std::vector<SubtitleCue> build_turn_cues(const std::vector<std::vector<CueTurn>>& chunk_turns,
                                         const std::vector<ChunkSpan>& spans) {
    std::vector<SubtitleCue> cues;
    for (std::size_t c = 0; c < chunk_turns.size() && c < spans.size(); ++c) {
        const std::vector<CueTurn>& turns = chunk_turns[c];
        std::size_t said = 0;
        for (const CueTurn& turn : turns) {
            // A turn with no spoken form is measured by what it shows. The loop below must choose
            // in the same way, or the turns' lengths would no longer add up to the chunk's time.
            said += spoken_chars(utf8::decode(turn.spoken.empty() ? turn.shown : turn.spoken));
        }
        const ShownChunk chunk = chunk_shown({}, spans, c);  // its time only
        if (chunk.end <= chunk.start || said == 0) {
            continue;
        }
        // Each turn's time: its share of what the chunk says.
        double at = chunk.start;
        for (const CueTurn& turn : turns) {
            const std::size_t chars =
                spoken_chars(utf8::decode(turn.spoken.empty() ? turn.shown : turn.spoken));
            // In a 12 s chunk, turns of 30 and 90 characters get 3 s and 9 s. A turn with nothing
            // to say gets no time, and build_cues then returns no cues for it.
            const double length =
                (chunk.end - chunk.start) * static_cast<double>(chars) / static_cast<double>(said);
            const ChunkSpan span{.chunk = spans[c].chunk, .start_sec = at, .end_sec = at + length};
            // Each turn is passed as a chunk of its own with a single span, so no cue can run over
            // into the next speaker. The speaker is filled in here because build_cues leaves it
            // empty.
            for (SubtitleCue& cue : build_cues({turn.shown}, {span}, {turn.spoken})) {
                cue.speaker = turn.speaker;
                cues.push_back(std::move(cue));
            }
            at += length;
        }
    }
    return cues;
}

std::string to_vtt(const std::vector<SubtitleCue>& cues) {
    std::string out = "WEBVTT\n\n";
    for (const SubtitleCue& cue : cues) {
        std::string voice;
        if (!cue.speaker.empty()) {
            // A voice span's annotation ends at ">"; "&" and "<" are escaped as in cue text.
            voice = "<v ";
            for (const char c : cue.speaker) {
                voice += c == '>'   ? std::string("&gt;")
                         : c == '&' ? std::string("&amp;")
                         : c == '<' ? std::string("&lt;")
                                    : std::string(1, c);
            }
            voice += ">";
        }
        // The voice tag stands once, before the first line, and covers the whole cue; WebVTT
        // allows its end tag to be left out in that case.
        out += clock(cue.start_sec, '.') + " --> " + clock(cue.end_sec, '.') + "\n" + voice +
               utf8::join(cue.lines, "\n") + "\n\n";
    }
    return out;
}

}  // namespace quillsong
