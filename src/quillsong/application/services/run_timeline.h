#pragma once

// Where each chunk of a run sits in its final file, and what rides on that: the chapters and the
// subtitles.
//
// The final file is the chunks, each trimmed of its quiet ends, joined with linear crossfades
// (postprocess_audio.h). A chunk starts where its first sample lands: at the end of the audio so
// far, or N samples before it when the join is crossfaded over N samples. chunk_spans repeats
// that arithmetic exactly, so a chunk's start time is the sample where its audio begins in the
// final file; chunk_spans_from_files takes the lengths from the run folder's chunk files (read one
// at a time), so it holds for any run on disk.
//
// Chapters come from chapter marks (a book's, or detect_chapters' headings) placed on the chunk
// that holds their paragraph. A book's chapters always end a chunk, so they start exactly where
// a chunk starts; a detected heading inside a chunk of packed paragraphs starts at the time of
// the characters spoken before it in that chunk, as the subtitles are timed.
//
// Subtitles: one cue per sentence of each chunk, timed in proportion to its spoken characters
// within the chunk's span, cut into cues of at most two lines of 42 characters and 7 seconds.
// Cues break only at spaces and punctuation (Khmer's ។ ៕ ៖ and the zero-width space included),
// never inside a word, so a Khmer run with no break longer than a line stays whole (and one
// too long to say in 7 seconds is shown in several cues of the same text).
//
// Pure functions (the file reader aside); safe from any thread.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quillsong/common/json.h"
#include "quillsong/domain/entities/chunk.h"
#include "quillsong/domain/value_objects/chapter_mark.h"
#include "quillsong/infrastructure/audio/wav_writer.h"

namespace quillsong {

struct ChunkSpan {
    int chunk = 0;  // 1-based
    double start_sec = 0.0;
    double end_sec = 0.0;  // where its own audio ends (the next chunk may start before)

    bool operator==(const ChunkSpan&) const = default;
};

// The spans of chunks whose trimmed audio holds `samples[i]` interleaved samples (0 for a chunk
// without audio), joined with `crossfade_ms` crossfades as WavAssembler::merge_pcm_crossfade
// joins them.
std::vector<ChunkSpan> chunk_spans(const std::vector<std::size_t>& samples, const WavConfig& cfg,
                                   int crossfade_ms);

// The same from the chunk files "chunk_NN.wav" of chunks 1..chunk_count in `run_dir` (a missing
// file is a chunk without audio), each trimmed as the final assembly trims it.
std::vector<ChunkSpan> chunk_spans_from_files(const std::filesystem::path& run_dir, int chunk_count,
                                              const WavConfig& cfg, int crossfade_ms);

// Headings of a text: a paragraph (text between blank lines) that is a single line of at most 80
// characters not ending like a sentence (. ! ? ។ ៕ , ; …), or a Markdown heading ("# Title").
// Several such paragraphs in a row make one chapter, their titles joined with ": "; a run of more
// than three is a list, not a heading. Offsets are those of the paragraphs' first characters.
ChapterMarks detect_chapters(std::string_view text);

// Which paragraph (0-based) each chunk starts in, from how the chunks end and the paragraph
// breaks (blank lines) their texts hold: a chunk may hold several paragraphs.
std::vector<int> chunk_paragraphs(const std::vector<SemanticBoundaryType>& boundaries,
                                  const std::vector<std::string>& chunk_texts = {});

// The blank lines (paragraph breaks) inside a chunk's text.
int paragraph_breaks_in(std::string_view chunk_text);

struct PlacedChapter {
    std::string title;
    int chunk = 0;  // 1-based: the chunk it starts with
    double start_sec = 0.0;

    bool operator==(const PlacedChapter&) const = default;
};

// The marks (offsets into `text`) on the chunks: the chunk that holds the mark's paragraph
// (counted among `text`'s non-blank paragraphs; `paragraphs` from chunk_paragraphs), starting
// there or, inside a chunk, at the time of the characters before that paragraph, when the text
// has as many paragraphs as the chunks; otherwise the first chunk after the previous chapter
// whose letters and digits begin with the title's. Marks that match no chunk are left out; two
// marks at one place keep the first.
std::vector<PlacedChapter> place_chapters(const ChapterMarks& marks, std::string_view text,
                                          const std::vector<std::string>& chunk_texts,
                                          const std::vector<int>& paragraphs,
                                          const std::vector<ChunkSpan>& spans);

// {"chunks": [{"chunk", "start_sec", "end_sec"}], "chapters": [{"title", "chunk", "start_sec"}]}
// with times to the millisecond.
Json timeline_json(const std::vector<ChunkSpan>& spans, const std::vector<PlacedChapter>& chapters);

struct SubtitleCue {
    double start_sec = 0.0;
    double end_sec = 0.0;
    std::vector<std::string> lines;  // one or two
    std::string speaker;             // who says it (a cast's run); WebVTT marks it as <v Name>
};

inline constexpr std::size_t kCueLineChars = 42;
inline constexpr double kCueMaxSec = 7.0;

// The cues of the chunks' texts over their spans (see above). `chunk_texts` are what is shown
// (the book's words, book_words.h); `spoken_texts`, when given, what each chunk says: a sentence
// then takes the time its spoken form takes, so "$3.50" is shown as long as "3.50 dollars" is
// said.
std::vector<SubtitleCue> build_cues(const std::vector<std::string>& chunk_texts,
                                    const std::vector<ChunkSpan>& spans,
                                    const std::vector<std::string>& spoken_texts = {});

// One sentence of a chunk with the time it is spoken, timed as the subtitles are (in proportion
// to its spoken characters within the chunk's span); a blank line (a heading) ends one too.
struct TimedSentence {
    int chunk = 0;  // 1-based
    std::string text;
    double start_sec = 0.0;
    double end_sec = 0.0;
    bool starts_paragraph = false;  // the chunk's first, or the first after a blank line
};

std::vector<TimedSentence> sentence_timings(const std::vector<std::string>& chunk_texts,
                                            const std::vector<ChunkSpan>& spans);

// One speaker's turn of a chunk, for the subtitles of a cast's run.
struct CueTurn {
    std::string speaker;  // the name the cues give (WebVTT <v Name>)
    std::string shown;    // as the book writes it, quote marks kept
    std::string spoken;   // what is said
};

// The cues of a cast's run: each chunk's span is shared among its turns (`chunk_turns`, one list
// per chunk, in order) by what each says, and each turn is cut into cues as build_cues cuts a
// chunk, so a cue never holds two speakers' words and each names its own.
std::vector<SubtitleCue> build_turn_cues(const std::vector<std::vector<CueTurn>>& chunk_turns,
                                         const std::vector<ChunkSpan>& spans);

// SubRip ("1\n00:00:01,250 --> 00:00:03,000\nline\n\n...") and WebVTT ("WEBVTT\n\n00:00:01.250
// --> ...") documents of the cues.
std::string to_srt(const std::vector<SubtitleCue>& cues);
std::string to_vtt(const std::vector<SubtitleCue>& cues);

}  // namespace quillsong
