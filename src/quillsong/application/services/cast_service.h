#pragma once

// The cast of a story: who speaks each quoted line and in which voice.
//
// A cast holds the narrator's voice, the characters (name, short description, gender, voice: a
// prebuilt voice name or a designed voice's "voice_..." id) and the quoted lines of the text
// (found by find_dialogue), each with its speaker ("narrator" or a character's name) and an
// optional voice of its own that overrides the speaker's. It is kept as "cast.json" beside the
// text and edited by hand; its form:
//
//   {"narrator": {"voice": "Charon"},
//    "characters": [{"name": "Mara", "description": "...", "gender": "female", "voice": "Kore"}],
//    "lines": [{"begin": 120, "end": 150, "text": "...", "speaker": "Mara"},
//              {"begin": 170, "end": 190, "text": "...", "speaker": "Tomas", "voice": "Orus"}]}
//
// Offsets count code points of the text the cast was proposed for (older files that hold byte
// offsets still work: the offsets are only where a line is looked for first); a line is found
// again by its text when the text has moved, so a cast survives edits elsewhere.
//
// Proposing: the text model reads the story with its numbered quoted lines and answers JSON
// (characters with description and gender, a speaker per line). The answer is checked: a line
// whose id or text does not match a quoted span of the text exactly, or whose speaker is not one
// of the answer's characters, is the narrator's; characters without lines are dropped. Without a
// model (no key, or asked not to), every line is the narrator's.
//
// Errors: InvalidArgumentError for a cast file that is not of the form above, and for a voice
// that is neither a prebuilt voice nor a "voice_..." id; the text model's errors unchanged.
// Functions are pure apart from propose_cast (one request) and the file helpers; any thread.

#include "quillsong/application/services/dialogue_finder.h"
#include "quillsong/common/json.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong::application {

inline constexpr const char* kNarrator = "narrator";

struct CastCharacter {
    std::string name;
    std::string description;
    std::string gender;  // "female", "male" or "unknown"
    std::string voice;
};

struct CastLine {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string text;
    std::string speaker = kNarrator;
    std::string voice;  // overrides the speaker's voice when not empty
};

struct Cast {
    std::string narrator_voice;
    std::vector<CastCharacter> characters;
    std::vector<CastLine> lines;

    // The character of that name, or null (also for the narrator).
    const CastCharacter* character(std::string_view name) const;
    // The voice a line is spoken in: its own, else its speaker's, else the narrator's.
    std::string voice_of(const CastLine& line) const;
    // The voice of a speaker ("narrator" or a character).
    std::string speaker_voice(std::string_view speaker) const;
    // How many lines each speaker has.
    std::size_t line_count(std::string_view speaker) const;
};

Json cast_to_json(const Cast& cast);
Cast cast_from_json(const Json& json);
Cast read_cast_file(const std::filesystem::path& path);
void write_cast_file(const std::filesystem::path& path, const Cast& cast);

// The prompt that asks the text model for the cast of `text` with its quoted `spans`.
std::string build_cast_prompt(std::string_view text, const std::vector<DialogueSpan>& spans);

// The cast the model's `answer` (JSON, possibly in a ``` fence) gives `spans`, checked as above;
// voices not yet chosen (see assign_voices).
Cast cast_from_answer(std::string_view answer, const std::vector<DialogueSpan>& spans);

// A cast where every quoted line is the narrator's.
Cast narrator_only_cast(const std::vector<DialogueSpan>& spans);

// Gives every character without a voice a prebuilt one, different from the narrator's and from
// each other while voices last, chosen by gender; sets the narrator's voice when empty.
void assign_voices(Cast& cast, const std::string& narrator_voice);

// The cast of `text`: the quoted lines found, their speakers proposed by `ask_model` (prompt in,
// answer text out) unless it is empty, voices assigned.
Cast propose_cast(std::string_view text, const std::string& narrator_voice,
                  const std::function<std::string(const std::string&)>& ask_model);

// A piece of a text spoken by one speaker.
struct SpeakerTurn {
    std::string speaker;
    std::string voice;
    std::string text;     // what is said: a line's quote marks left out
    std::string written;  // as the text writes it, quote marks kept (what the subtitles show)
};

// Marks that carry a cast's lines through the text stages of a run (normaliser, pronunciation,
// chunker): each line a character speaks stands between kLineOpen and kLineClose, its quote
// marks included, before the text is normalised, so a line whose numbers, abbreviations or terms
// those stages rewrite keeps its speaker. They are Unicode noncharacters (U+FDE0, U+FDE1): no
// letter, digit, mark or space, so no rule matches them and no word boundary moves; the run
// takes them out again before any text leaves its preparation.
inline constexpr std::string_view kLineOpen = "\xEF\xB7\xA0";
inline constexpr std::string_view kLineClose = "\xEF\xB7\xA1";

// A text with the cast's lines marked.
struct MarkedCastText {
    std::string text;
    std::vector<std::size_t> lines;    // the cast line (index into Cast::lines) of each mark pair
    std::vector<std::string> written;  // each marked span as the text writes it, quote marks kept
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // each in code points of the text
    std::size_t voiced = 0;  // the cast's lines spoken in a voice other than the narrator's

    // How many of the voiced lines were found in the text (and keep their speaker).
    std::size_t kept() const { return lines.size(); }
};

// Marks the lines of `cast` that a character speaks (or that have a voice of their own) in
// `text`, in order: each is looked for as a quoted span of the text (find_dialogue) with exactly
// the line's words - at the line's own offset first, then after the previous line - and else as
// the words alone. A line not found word for word is left to the narrator.
MarkedCastText mark_cast_lines(std::string_view text, const Cast& cast);

// `text` without the line marks.
std::string without_line_marks(std::string_view text);

// Code-point offsets between the text and its marked form: `offset` of the text in the marked
// text (a mark standing at that place comes after it), and `marked_offset` of the marked text
// back in the text.
std::size_t offset_in_marked(const MarkedCastText& marked, std::size_t offset);
std::size_t offset_in_unmarked(std::string_view marked_text, std::size_t marked_offset);

// The turns of `texts`, pieces cut in order from a text marked by mark_cast_lines (its chunks,
// after the text stages): what stands between a pair of marks is its line's speaker's, in the
// line's voice, the rest the narrator's; a line may run on from one piece into the next. A
// character's turn is said without its quote marks and written as the text writes the line.
// Turns without words are left out, and turns of one speaker and voice that meet are one.
std::vector<std::vector<SpeakerTurn>> marked_turns(const std::vector<std::string>& texts,
                                                   const MarkedCastText& marked, const Cast& cast);

// `text` cut into turns by the cast: each cast line found in it (in order, by its text) is its
// speaker's turn, the text between is the narrator's. Turns without words are left out; a text
// without lines is one narrator turn.
std::vector<SpeakerTurn> split_into_turns(std::string_view text, const Cast& cast);

// One request's worth of a cast run: a chunk of the text spoken by one speaker, or by the
// narrator and one character together in a two-speaker request.
struct CastChunk {
    std::size_t source = 0;  // 0-based position of the chunk it was cut from
    std::string text;        // what is spoken (the turns' texts joined for a two-speaker chunk)
    std::string speaker;     // the one speaker; empty for a two-speaker chunk
    std::string voice;       // that speaker's voice; empty for a two-speaker chunk
    std::vector<std::pair<std::string, std::string>> speakers;  // (speaker, voice), two or none
    std::vector<std::pair<std::string, std::string>> turns;     // (speaker, text), two-speaker
    bool last_of_source = true;      // the last piece of its chunk (it keeps the chunk's end)
    std::vector<SpeakerTurn> parts;  // every turn of the piece, in order (what its cues show)
};

// The chunks of a run cut by the cast: each chunk's turns grouped in order: a group holds one
// voice, or - when `two_speakers` (the model takes them) - the narrator and one character (a
// voice each), spoken as one two-speaker request. A chunk of one voice stays whole; the others
// become one chunk per group, each spoken, checked and repaired alone. `chunk_turns` holds each
// chunk's turns (a chunk without any is the narrator's, in `narrator_voice`).
std::vector<CastChunk> cast_chunks(const std::vector<std::string>& chunk_texts,
                                   const std::vector<std::vector<SpeakerTurn>>& chunk_turns,
                                   const std::string& narrator_voice, bool two_speakers);
// The same with each chunk cut alone by split_into_turns.
std::vector<CastChunk> cast_chunks(const std::vector<std::string>& chunk_texts, const Cast& cast,
                                   bool two_speakers);

// Whether `voice` names a prebuilt voice or a designed voice ("voice_" and more).
bool is_known_voice(std::string_view voice);

}  // namespace quillsong::application
