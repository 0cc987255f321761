/*
 * Carries a cast, meaning characters, their voices and the quoted lines they speak, from a story
 * to pieces ready for synthesis. A cast comes from a JSON file, which is checked strictly, or from
 * a model's answer, of which just the fitting parts are used. mark_cast_lines then sets marks
 * around the voiced lines, marked_turns reads those marks back as speaker turns, and cast_chunks
 * groups the turns by voice. The marks carry no names: a pair is tied to its line by its number in
 * order, so marked_turns needs the same cast and the pieces of the marked text in order, with no
 * pair lost.
 */
#include "quillsong/application/services/cast_service.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/utf8.h"
#include "quillsong/presets/voices.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <unordered_map>

namespace quillsong::application {

namespace {

// Strips ASCII blanks only; a text of nothing but blanks gives an empty string.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// An absent key and a blank string both give "", while any other type, null included, raises.
// contains comes first because operator[] on a const object must not be asked for a missing key.
std::string text_field(const Json& object, const char* key) {
    if (!object.contains(key)) {
        return {};
    }
    if (!object[key].is_string()) {
        throw InvalidArgumentError(std::string("cast: \"") + key + "\" must be a string");
    }
    return trimmed(object[key].get<std::string>());
}

// An empty voice passes, since it stands for no choice made: assign_voices can fill it in later,
// and speaker_voice falls back to the narrator's.
void check_voice(const std::string& voice, const std::string& whose) {
    if (!voice.empty() && !is_known_voice(voice)) {
        throw InvalidArgumentError("cast: unknown voice '" + voice + "' of " + whose);
    }
}

// The JSON object of a model answer: the text itself, or what a ``` fence or the outermost
// braces hold. Null when there is none.
Json answer_json(std::string_view answer) {
    // With the last argument false, bad JSON comes back as a discarded value instead of an
    // exception, so an answer with words around its JSON can be tried a second time.
    Json parsed = Json::parse(answer, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
        return parsed;
    }
    // Takes the first "{" to the last "}", so `Here it is: {"lines": []} Done.` gives the object.
    // Stray braces in the words around it make the second parse fail, and the answer then counts
    // as holding none.
    const auto open = answer.find('{');
    const auto close = answer.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return Json();
    }
    parsed = Json::parse(answer.substr(open, close - open + 1), nullptr, false);
    return !parsed.is_discarded() && parsed.is_object() ? parsed : Json();
}

std::string normalised_gender(std::string gender) {
    // The lambda takes unsigned char because tolower is undefined for the negative values that
    // UTF-8 bytes have where char is signed. "Female" gives "female"; "" and "f" give "unknown".
    std::transform(gender.begin(), gender.end(), gender.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return gender == "female" || gender == "male" ? gender : "unknown";
}

// Marks that open or close a quote (and dialogue dashes), left out of the narrator's turns
// beside a spoken line.
constexpr std::array<std::string_view, 14> kQuoteMarks{
    "\"",       "\xE2\x80\x9C", "\xE2\x80\x9D", "\xE2\x80\x9E", "\xE2\x80\x98", "\xE2\x80\x99",
    "\xC2\xAB", "\xC2\xBB",     "\xE2\x80\xB9", "\xE2\x80\xBA", "\xE2\x80\x94", "\xE2\x80\x93",
    "-",        "\xE1\x9F\x96"};

// Each pass takes one blank or one whole mark off the chosen edge and starts again, because the
// two may alternate: from the end of `he said — “` go the quote, the space, the dash and the other
// space. Marks are compared as full UTF-8 sequences, so no character is cut in half.
std::string_view strip_marks(std::string_view text, bool from_end) {
    bool changed = true;
    while (changed && !text.empty()) {
        changed = false;
        const char edge = from_end ? text.back() : text.front();
        if (edge == ' ' || edge == '\t' || edge == '\n' || edge == '\r') {
            text = from_end ? text.substr(0, text.size() - 1) : text.substr(1);
            changed = true;
            continue;
        }
        for (const std::string_view mark : kQuoteMarks) {
            if (mark == "\xE1\x9F\x96") {
                continue;  // "៖" introduces speech; the narrator says it as a pause
            }
            const bool at_edge = from_end ? text.ends_with(mark) : text.starts_with(mark);
            if (at_edge) {
                text =
                    from_end ? text.substr(0, text.size() - mark.size()) : text.substr(mark.size());
                changed = true;
                break;
            }
        }
    }
    return text;
}

// A byte of 0x80 or more counts as a word, so Khmer text passes without a character table, and so
// does a lone "…". ASCII punctuation alone, such as ",", has no words and gets no turn.
bool has_words(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x80 || std::isalnum(static_cast<unsigned char>(c));
    });
}

}  // namespace

// A name of "voice_" plus at least one more character passes without a lookup; other names must
// equal a prebuilt name exactly, letter case included.
bool is_known_voice(std::string_view voice) {
    if (voice.size() > 6 && voice.starts_with("voice_")) {
        return true;
    }
    return std::find(presets::voices::PREBUILT_VOICE_NAMES.begin(),
                     presets::voices::PREBUILT_VOICE_NAMES.end(),
                     voice) != presets::voices::PREBUILT_VOICE_NAMES.end();
}

// The pointer refers into `characters` and lasts until that vector changes. The functions here
// that build a cast keep the narrator out of that list, so asking for the narrator gives null, and
// speaker_voice then answers with the narrator's voice.
const CastCharacter* Cast::character(std::string_view name) const {
    for (const CastCharacter& c : characters) {
        if (c.name == name) {
            return &c;
        }
    }
    return nullptr;
}

std::string Cast::speaker_voice(std::string_view speaker) const {
    const CastCharacter* c = character(speaker);
    return c != nullptr && !c->voice.empty() ? c->voice : narrator_voice;
}

// The line's own voice comes first, then the character's, then the narrator's.
std::string Cast::voice_of(const CastLine& line) const {
    return line.voice.empty() ? speaker_voice(line.speaker) : line.voice;
}

std::size_t Cast::line_count(std::string_view speaker) const {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [speaker](const CastLine& l) { return l.speaker == speaker; }));
}

Json cast_to_json(const Cast& cast) {
    Json characters = Json::array();
    for (const CastCharacter& c : cast.characters) {
        characters.push_back(Json{{"name", c.name},
                                  {"description", c.description},
                                  {"gender", c.gender},
                                  {"voice", c.voice}});
    }
    Json lines = Json::array();
    for (const CastLine& l : cast.lines) {
        Json line = {{"begin", l.begin}, {"end", l.end}, {"text", l.text}, {"speaker", l.speaker}};
        if (!l.voice.empty()) {
            line["voice"] = l.voice;
        }
        lines.push_back(std::move(line));
    }
    return Json{{"narrator", Json{{"voice", cast.narrator_voice}}},
                {"characters", std::move(characters)},
                {"lines", std::move(lines)}};
}

// Stops at the first fault with an exception and gives no partial cast. Characters are read before
// lines because each line's speaker is checked against their names.
Cast cast_from_json(const Json& json) {
    if (!json.is_object()) {
        throw InvalidArgumentError("cast: the file must hold one JSON object");
    }
    Cast cast;
    if (json.contains("narrator")) {
        if (!json["narrator"].is_object()) {
            throw InvalidArgumentError("cast: \"narrator\" must be an object");
        }
        cast.narrator_voice = text_field(json["narrator"], "voice");
        check_voice(cast.narrator_voice, "the narrator");
    }
    std::set<std::string> names;
    if (json.contains("characters")) {
        if (!json["characters"].is_array()) {
            throw InvalidArgumentError("cast: \"characters\" must be a list");
        }
        for (const Json& item : json["characters"]) {
            if (!item.is_object()) {
                throw InvalidArgumentError("cast: each character must be an object");
            }
            CastCharacter c{text_field(item, "name"), text_field(item, "description"),
                            normalised_gender(text_field(item, "gender")),
                            text_field(item, "voice")};
            // insert is reached only for a usable name, and its false result is what catches a
            // duplicate. Names are compared with their letter case, so "Guard" and "guard" are two
            // characters.
            if (c.name.empty() || c.name == kNarrator || !names.insert(c.name).second) {
                throw InvalidArgumentError("cast: each character needs its own name (not \"" +
                                           std::string(kNarrator) + "\"): '" + c.name + "'");
            }
            check_voice(c.voice, c.name);
            cast.characters.push_back(std::move(c));
        }
    }
    if (json.contains("lines")) {
        if (!json["lines"].is_array()) {
            throw InvalidArgumentError("cast: \"lines\" must be a list");
        }
        for (const Json& item : json["lines"]) {
            if (!item.is_object() || !item.contains("text") || !item["text"].is_string()) {
                throw InvalidArgumentError("cast: each line must be an object with its \"text\"");
            }
            CastLine line;
            // Kept untrimmed, unlike the other fields, because mark_cast_lines looks for these
            // exact words in the story.
            line.text = item["text"].get<std::string>();
            line.begin = item.value("begin", std::size_t{0});
            // Offsets count code points. Without an end the text's length is added: begin 10 and
            // "Hello" give 15.
            line.end = item.value("end", line.begin + utf8::length(line.text));
            line.speaker = text_field(item, "speaker");
            // Filled in before the check below, which lets the narrator through without an entry
            // in `names`.
            if (line.speaker.empty()) {
                line.speaker = kNarrator;
            }
            if (line.speaker != kNarrator && names.count(line.speaker) == 0) {
                throw InvalidArgumentError("cast: the line '" + line.text +
                                           "' names a speaker who is not in the cast: '" +
                                           line.speaker + "'");
            }
            line.voice = text_field(item, "voice");
            check_voice(line.voice, "the line '" + line.text + "'");
            cast.lines.push_back(std::move(line));
        }
    }
    return cast;
}

Cast read_cast_file(const std::filesystem::path& path) {
    // Binary mode keeps line ends as they are. A file that can't be opened for any reason is
    // reported as not found.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw NotFoundError("cast file not found: " + path.string());
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    const Json json = Json::parse(buffer.str(), nullptr, false);
    if (json.is_discarded()) {
        throw InvalidArgumentError("cast: " + path.string() + " is not JSON");
    }
    return cast_from_json(json);
}

void write_cast_file(const std::filesystem::path& path, const Cast& cast) {
    // The JSON text is complete before the write is called, so a failure while building it leaves
    // an existing file alone.
    write_file_atomic(path, cast_to_json(cast).dump(2) + "\n");
}

std::string build_cast_prompt(std::string_view text, const std::vector<DialogueSpan>& spans) {
    // Ids start at 1 and follow the order of the spans, which cast_from_answer relies on to get
    // from id to index. The lines go in as JSON, so quotes and line feeds inside them are escaped
    // and don't blur where a line ends.
    Json lines = Json::array();
    for (std::size_t i = 0; i < spans.size(); ++i) {
        lines.push_back(Json{{"id", i + 1}, {"text", spans[i].text}});
    }
    std::string prompt =
        "You assign the speakers of a story's dialogue for an audiobook with character voices. "
        "Read the story and its numbered quoted lines. Answer with one JSON object only: "
        "{\"characters\": [{\"name\": ..., \"description\": a short description of the "
        "character's voice and manner, \"gender\": \"female\", \"male\" or \"unknown\"}], "
        "\"lines\": [{\"id\": the line's number, \"text\": the line's text exactly as given, "
        "\"speaker\": a character's name, or \"narrator\" when no character speaks it}]}. "
        "Name each character as the story names them. Do not change, merge or add lines.\n\n"
        "STORY:\n";
    prompt += text;
    prompt += "\n\nLINES:\n";
    prompt += lines.dump();
    prompt += "\n";
    return prompt;
}

// Makes one line per span in the same order, so line i and span i stay paired; cast_from_answer
// depends on this.
Cast narrator_only_cast(const std::vector<DialogueSpan>& spans) {
    Cast cast;
    for (const DialogueSpan& span : spans) {
        cast.lines.push_back({span.point_begin, span.point_end, span.text, kNarrator, {}});
    }
    return cast;
}

Cast cast_from_answer(std::string_view answer, const std::vector<DialogueSpan>& spans) {
    // The answer can change only who speaks. Words and offsets come from the spans, so a line the
    // model drops or garbles stays with the narrator.
    Cast cast = narrator_only_cast(spans);
    const Json json = answer_json(answer);
    if (!json.is_object()) {
        return cast;
    }
    std::vector<CastCharacter> proposed;
    if (json.contains("characters") && json["characters"].is_array()) {
        for (const Json& item : json["characters"]) {
            if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) {
                continue;
            }
            const std::string name = trimmed(item["name"].get<std::string>());
            // The first of several characters with one name wins, and the narrator's name is
            // refused because it marks the lines that no character speaks.
            if (name.empty() || name == kNarrator ||
                std::any_of(proposed.begin(), proposed.end(),
                            [&name](const CastCharacter& c) { return c.name == name; })) {
                continue;
            }
            const auto text_of = [&item](const char* key) {
                return item.contains(key) && item[key].is_string()
                           ? trimmed(item[key].get<std::string>())
                           : std::string();
            };
            // The voice stays empty even if the answer names one; assign_voices chooses it.
            proposed.push_back(
                {name, text_of("description"), normalised_gender(text_of("gender")), {}});
        }
    }
    if (json.contains("lines") && json["lines"].is_array()) {
        for (const Json& item : json["lines"]) {
            if (!item.is_object() || !item.contains("id") || !item["id"].is_number_integer() ||
                !item.contains("text") || !item["text"].is_string() || !item.contains("speaker") ||
                !item["speaker"].is_string()) {
                continue;
            }
            // With 3 spans, id 2 means cast.lines[1], and the ids 0 and 4 are skipped.
            const long long id = item["id"].get<long long>();
            if (id < 1 || id > static_cast<long long>(spans.size())) {
                continue;
            }
            CastLine& line = cast.lines[static_cast<std::size_t>(id - 1)];
            const std::string speaker = trimmed(item["speaker"].get<std::string>());
            const bool known =
                std::any_of(proposed.begin(), proposed.end(),
                            [&speaker](const CastCharacter& c) { return c.name == speaker; });
            // The text has to match to the byte as well as the id, so slipped numbering doesn't
            // give a line the speaker of a line with other words. A speaker missing from the
            // answer's own characters is ignored too, and the line keeps the speaker it has.
            if (item["text"].get<std::string>() == line.text && known) {
                line.speaker = speaker;
            }
        }
    }
    // Runs after the lines are settled: a character left without a line is dropped, and so takes
    // no voice from the pools in assign_voices.
    for (CastCharacter& c : proposed) {
        if (cast.line_count(c.name) > 0) {
            cast.characters.push_back(std::move(c));
        }
    }
    return cast;
}

// Fills in only what is empty; voices already chosen, for the narrator or a character, are kept.
void assign_voices(Cast& cast, const std::string& narrator_voice) {
    if (cast.narrator_voice.empty()) {
        cast.narrator_voice = narrator_voice;
    }
    static const std::vector<std::string> female = {"Kore",   "Aoede",      "Leda",
                                                    "Zephyr", "Callirrhoe", "Despina"};
    static const std::vector<std::string> male = {"Puck",    "Orus",    "Fenrir",
                                                  "Iapetus", "Algenib", "Umbriel"};
    static const std::vector<std::string> any = {"Achird", "Sulafat", "Schedar", "Gacrux"};
    // Gathers the chosen voices before handing any out, so a character early in the list doesn't
    // get a voice from the pool that a later one already has.
    std::set<std::string> taken = {cast.narrator_voice};
    for (const CastCharacter& c : cast.characters) {
        taken.insert(c.voice);
    }
    for (CastCharacter& c : cast.characters) {
        if (!c.voice.empty()) {
            continue;
        }
        const auto& pool = c.gender == "female" ? female : c.gender == "male" ? male : any;
        for (const std::string& voice : pool) {
            if (taken.count(voice) == 0) {
                c.voice = voice;
                break;
            }
        }
        // When the pool is used up, its first voice is shared: with the narrator on "Puck" and
        // seven female characters without a voice, six get one each and the seventh gets "Kore"
        // again.
        if (c.voice.empty()) {
            c.voice = pool.front();
        }
        taken.insert(c.voice);
    }
}

Cast propose_cast(std::string_view text, const std::string& narrator_voice,
                  const std::function<std::string(const std::string&)>& ask_model) {
    const std::vector<DialogueSpan> spans = find_dialogue(text);
    // The model is asked only when there is dialogue and a function to ask with; otherwise every
    // line stays with the narrator. Whatever ask_model throws passes to the caller.
    Cast cast = spans.empty() || !ask_model
                    ? narrator_only_cast(spans)
                    : cast_from_answer(ask_model(build_cast_prompt(text, spans)), spans);
    assign_voices(cast, narrator_voice);
    return cast;
}

namespace {

// A narrator's line with a voice of its own counts too, since it has to be spoken apart from the
// narrator's other text.
bool voiced(const CastLine& line) {
    return line.speaker != kNarrator || !line.voice.empty();
}

// Counts the bytes that aren't UTF-8 continuation bytes (10xxxxxx), which is one per code point:
// "ទេ" has 6 bytes and gives 2.
std::size_t code_points_in(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The next line mark at or after `from`: its place and whether it opens a line.
std::pair<std::size_t, bool> next_mark(std::string_view text, std::size_t from) {
    // npos is the largest size_t, so a mark that isn't found loses to one that is. With neither
    // found the result is {npos, true}, so callers must test the place before they use the flag.
    const std::size_t open = text.find(kLineOpen, from);
    const std::size_t close = text.find(kLineClose, from);
    return open <= close ? std::pair{open, true} : std::pair{close, false};
}

}  // namespace

// Works in two passes: the first finds a byte range for each voiced line, the second copies the
// text and sets the marks. Lines are expected in story order, because each search starts where the
// line found before it ended. That keeps the ranges ascending and apart, as the copying needs.
MarkedCastText mark_cast_lines(std::string_view text, const Cast& cast) {
    MarkedCastText out;
    const std::vector<DialogueSpan> spans = find_dialogue(text);  // in order, not overlapping
    // The keys are views into `spans`, so that vector must not change while the map is in use.
    std::unordered_map<std::string_view, std::vector<std::size_t>> spans_of;  // by their words
    for (std::size_t s = 0; s < spans.size(); ++s) {
        spans_of[spans[s].text].push_back(s);
    }
    std::vector<std::pair<std::size_t, std::size_t>> ranges;  // bytes of the text, in order
    std::size_t at = 0;
    for (std::size_t k = 0; k < cast.lines.size(); ++k) {
        const CastLine& line = cast.lines[k];
        if (!voiced(line)) {
            continue;  // the narrator's lines stay in the narrator's turns
        }
        // Counted before the search, so `voiced` can exceed the size of `lines` by the number of
        // lines that weren't found.
        ++out.voiced;
        if (line.text.empty()) {
            continue;
        }
        std::optional<std::pair<std::size_t, std::size_t>> found;
        if (const auto same = spans_of.find(line.text); same != spans_of.end()) {
            // The span at the line's own offset, else the first after the previous line.
            const std::vector<std::size_t>& candidates = same->second;
            // Offsets tell apart words that occur several times. With "Yes." at 10, 50 and 90, a
            // line with begin 50 takes the second; a line whose begin fits none takes the first
            // one at or after `at`. The value spans.size() stands for no match.
            const auto first =
                std::find_if(candidates.begin(), candidates.end(),
                             [&](std::size_t s) { return spans[s].quote_begin >= at; });
            const auto own = std::find_if(first, candidates.end(), [&](std::size_t s) {
                return spans[s].point_begin >= line.begin;
            });
            const std::size_t s = own != candidates.end() && spans[*own].point_begin == line.begin
                                      ? *own
                                  : first != candidates.end() ? *first
                                                              : spans.size();
            if (s < spans.size()) {
                found = {spans[s].quote_begin, spans[s].quote_end};
            }
        }
        // Catches a line that isn't a dialogue span, such as a stretch of narration given its own
        // voice. The range then covers the bare words, and marked_turns takes quote marks beside
        // it off the narrator's text.
        if (!found) {
            if (const std::size_t words = text.find(line.text, at);
                words != std::string_view::npos) {
                found = {words, words + line.text.size()};
            }
        }
        // A line that isn't found stays in the narrator's text, and `at` doesn't move, so the
        // lines after it can still be found.
        if (!found) {
            continue;
        }
        // `ranges`, `lines` and `written` grow together, so entry n of each belongs to mark pair
        // n.
        ranges.push_back(*found);
        out.lines.push_back(k);
        out.written.push_back(trimmed(text.substr(found->first, found->second - found->first)));
        at = found->second;
    }
    std::size_t from = 0;
    std::size_t points = 0;
    // `points` leaves the marks out, so `spans` holds code point offsets into the text as it was
    // given. For `A “Hi” b` with the quoted part voiced, the span is (2, 6).
    for (const auto& [begin, end] : ranges) {
        points += code_points_in(text.substr(from, begin - from));
        const std::size_t first = points;
        points += code_points_in(text.substr(begin, end - begin));
        out.spans.emplace_back(first, points);
        out.text.append(text.substr(from, begin - from));
        out.text.append(kLineOpen);
        out.text.append(text.substr(begin, end - begin));
        out.text.append(kLineClose);
        from = end;
    }
    out.text.append(text.substr(from));
    return out;
}

std::string without_line_marks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    while (true) {
        const std::size_t at = next_mark(text, from).first;
        out.append(text.substr(from, at == std::string_view::npos ? at : at - from));
        if (at == std::string_view::npos) {
            return out;
        }
        // Both kinds of mark are skipped by kLineOpen's size, which requires kLineClose to be
        // equally long in bytes.
        from = at + kLineOpen.size();
    }
}

// Adds one code point for each mark before the offset. With a span (2, 6), offset 2 stays 2, 3
// becomes 4 and 6 becomes 8: a cut at a line's start falls before its opening mark and a cut at
// its end falls after the closing one, so the pair stays with its line.
std::size_t offset_in_marked(const MarkedCastText& marked, std::size_t offset) {
    std::size_t marks = 0;
    for (const auto& [first, end] : marked.spans) {
        marks += (first < offset ? 1 : 0) + (end <= offset ? 1 : 0);
    }
    return offset + marks;
}

// Takes off the marks among the first marked_offset code points. With the span (2, 6) the marks
// stand at 2 and 7, so 8 gives 6, while 2 and 3 both give 2.
std::size_t offset_in_unmarked(std::string_view marked_text, std::size_t marked_offset) {
    std::size_t points = 0;
    std::size_t marks = 0;
    for (std::size_t i = 0; i < marked_text.size() && points < marked_offset; ++i) {
        if ((static_cast<unsigned char>(marked_text[i]) & 0xC0) == 0x80) {
            continue;
        }
        const std::string_view rest = marked_text.substr(i);
        marks += rest.starts_with(kLineOpen) || rest.starts_with(kLineClose) ? 1 : 0;
        ++points;
    }
    return marked_offset - marks;
}

// Reads `texts` as consecutive pieces of the marked text. `inside` and `opened` live outside the
// loop, so a line cut across two texts keeps its speaker in the second. Each text gets its own
// entry, empty if it holds no words, which keeps the result in step with `texts`.
std::vector<std::vector<SpeakerTurn>> marked_turns(const std::vector<std::string>& texts,
                                                   const MarkedCastText& marked, const Cast& cast) {
    std::vector<std::vector<SpeakerTurn>> out;
    constexpr std::size_t kOutside = std::string::npos;
    std::size_t inside = kOutside;  // the mark pair (its number) the text is inside of
    std::size_t opened = 0;         // mark pairs opened so far
    for (const std::string& text : texts) {
        std::vector<SpeakerTurn>& turns = out.emplace_back();
        const auto add = [&turns](std::string speaker, std::string voice, std::string said,
                                  std::string written) {
            if (!has_words(said)) {
                return;
            }
            // Neighbouring pieces of one speaker and voice become one turn. A piece dropped above,
            // such as a comma between two lines of the same character, doesn't keep them apart.
            if (!turns.empty() && turns.back().speaker == speaker && turns.back().voice == voice) {
                turns.back().text += " " + said;
                turns.back().written += " " + written;
            } else {
                turns.push_back(
                    {std::move(speaker), std::move(voice), std::move(said), std::move(written)});
            }
        };
        std::size_t from = 0;
        bool opened_here = false;  // the current line's opening mark is in this text
        bool after_line = false;   // the piece follows a line's closing mark
        while (from <= text.size()) {
            const auto [at, opens] = next_mark(text, from);
            const std::size_t end = at == std::string::npos ? text.size() : at;
            const std::string_view piece = std::string_view(text).substr(from, end - from);
            if (inside != kOutside) {
                // A pair number beyond the marked lines falls to the narrator instead of reading
                // out of range.
                const CastLine* line =
                    inside < marked.lines.size() ? &cast.lines[marked.lines[inside]] : nullptr;
                // With both marks in this text, `written` takes the words saved at marking time,
                // whatever was done to the text since. A line cut between texts gets just the part
                // standing here, since the full words would otherwise appear in both turns.
                const bool whole = opened_here && at != std::string::npos && !opens &&
                                   inside < marked.written.size();
                // The spoken words lose their quote marks; the written ones keep them.
                add(line != nullptr ? line->speaker : std::string(kNarrator),
                    line != nullptr ? cast.voice_of(*line) : cast.narrator_voice,
                    trimmed(strip_marks(strip_marks(piece, false), true)),
                    whole ? marked.written[inside] : trimmed(piece));
            } else {
                // Quote marks beside a line found by its words alone belong to the line.
                std::string_view said = after_line ? strip_marks(piece, false) : piece;
                said = at != std::string::npos && opens ? strip_marks(said, true) : said;
                add(kNarrator, cast.narrator_voice, trimmed(said), trimmed(said));
            }
            // Tested before `opens`, which is true when no mark is left.
            if (at == std::string::npos) {
                break;
            }
            if (opens) {
                // Pairs are numbered as they open, the order in which mark_cast_lines filled
                // `lines` and `written`.
                inside = opened++;
                opened_here = true;
            } else {
                inside = kOutside;
                opened_here = false;
                after_line = true;
            }
            from = at + kLineOpen.size();
        }
    }
    return out;
}

std::vector<SpeakerTurn> split_into_turns(std::string_view text, const Cast& cast) {
    const MarkedCastText marked = mark_cast_lines(text, cast);
    // There is one entry per text, so front() exists even for an empty text. `He said, “Go.” and
    // left.` with a character's line gives three turns: "He said,", "Go." and "and left."
    return marked_turns({marked.text}, marked, cast).front();
}

std::vector<CastChunk> cast_chunks(const std::vector<std::string>& chunk_texts,
                                   const std::vector<std::vector<SpeakerTurn>>& chunk_turns,
                                   const std::string& narrator_voice, bool two_speakers) {
    std::vector<CastChunk> out;
    for (std::size_t i = 0; i < chunk_texts.size(); ++i) {
        // A chunk with no turns, or one past the end of chunk_turns, goes to the narrator whole,
        // so it still yields a piece.
        std::vector<SpeakerTurn> turns =
            i < chunk_turns.size() ? chunk_turns[i] : std::vector<SpeakerTurn>{};
        if (turns.empty()) {
            turns.push_back({kNarrator, narrator_voice, chunk_texts[i], chunk_texts[i]});
        }
        // Consecutive turns grouped: a group holds one voice, or (when the model takes two
        // speakers) the narrator's voice and one character's.
        std::vector<std::vector<const SpeakerTurn*>> groups;
        std::vector<std::pair<std::string, std::string>> group_voices;
        // The groups point into `turns`, which must not change from here on. group_voices
        // describes the last group only, since a turn can't join an earlier one without breaking
        // the order.
        for (const SpeakerTurn& turn : turns) {
            const std::pair<std::string, std::string> pair{turn.speaker, turn.voice};
            const bool known =
                std::find(group_voices.begin(), group_voices.end(), pair) != group_voices.end();
            bool fits = !groups.empty() && known;
            // For the turns narrator, guard, narrator, queen, two_speakers puts the first three in
            // one group and starts another for the queen; without it there are four groups. Two
            // characters don't share a group, and neither do a narrator and a character with the
            // same voice.
            if (!groups.empty() && !known && two_speakers && group_voices.size() == 1) {
                const auto& [other, other_voice] = group_voices.front();
                fits = (other == kNarrator) != (turn.speaker == kNarrator) &&
                       other_voice != turn.voice;
            }
            if (!fits) {
                groups.emplace_back();
                group_voices.clear();
            }
            groups.back().push_back(&turn);
            if (!known || !fits) {
                group_voices.push_back(pair);
            }
        }
        for (std::size_t g = 0; g < groups.size(); ++g) {
            const auto& group = groups[g];
            CastChunk chunk;
            chunk.source = i;
            chunk.last_of_source = g + 1 == groups.size();
            std::vector<std::pair<std::string, std::string>> voices;
            for (const SpeakerTurn* turn : group) {
                chunk.text += (chunk.text.empty() ? "" : " ") + turn->text;
                chunk.turns.emplace_back(turn->speaker, turn->text);
                chunk.parts.push_back(*turn);
                const std::pair<std::string, std::string> pair{turn->speaker, turn->voice};
                if (std::find(voices.begin(), voices.end(), pair) == voices.end()) {
                    voices.push_back(pair);
                }
            }
            // One voice sets `speaker` and `voice` and leaves `turns` empty; two set `speakers`
            // and keep `turns`. `parts` is filled either way.
            if (voices.size() == 1) {
                chunk.speaker = voices.front().first;
                chunk.voice = voices.front().second;
                chunk.turns.clear();
                // An undivided chunk takes its text as given, because the joined turns may have
                // lost quote marks. The texts therefore have to come without line marks.
                if (groups.size() == 1) {
                    chunk.text = chunk_texts[i];  // a chunk of one voice stays as it was
                }
            } else {
                chunk.speakers = voices;
            }
            out.push_back(std::move(chunk));
        }
    }
    return out;
}

std::vector<CastChunk> cast_chunks(const std::vector<std::string>& chunk_texts, const Cast& cast,
                                   bool two_speakers) {
    std::vector<std::vector<SpeakerTurn>> turns;
    // Marks each chunk on its own, so a line gets its voice only where its full words stand inside
    // one chunk. For lines that may be cut between chunks, mark the whole text once and pass the
    // result of marked_turns to the other overload.
    for (const std::string& text : chunk_texts) {
        turns.push_back(split_into_turns(text, cast));
    }
    return cast_chunks(chunk_texts, turns, cast.narrator_voice, two_speakers);
}

}  // namespace quillsong::application
