// The cast of a story: the text model's answer checked line by line (only exact matches of the
// quoted spans and named characters count), cast.json read back and refused when malformed, a
// text cut into speaker turns, and `quillsong-cli cast propose` / `show` against the fake Gemini
// server on the story fixtures (tests/text/data/dialogue), with and without a model.

#include "quillsong/application/services/cast_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "quillsong/common/errors.h"
#include "quillsong/common/utf8.h"
#include "quillsong/config/settings.h"
#include "quillsong/tools/fake_gemini_server.h"
#include "support/cli_run.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using namespace application;

// The story mixes curly and straight quote marks on purpose. A curly mark takes three bytes in
// UTF-8 but is one code point, so byte offsets and code point offsets drift apart: "Then we stay,"
// begins at byte 50 but at code point 42. Changing the quote marks here changes what the offset
// check further down can prove.
const std::string kStory =
    "“Wait,” said Mara. “The bridge is out.”\n\n\"Then we stay,\" Tomas said.";

// Gives one speaker name per cast line, in the order of the lines, so a test can compare a whole
// cast with a plain list. A line that nobody could be matched to shows up as "narrator" and is not
// left out, so the list is as long as the cast's lines.
std::vector<std::string> speakers(const Cast& cast) {
    std::vector<std::string> out;
    for (const CastLine& line : cast.lines) {
        out.push_back(line.speaker);
    }
    return out;
}

// Runs several model answers through cast_from_answer against the same three spans. A bad entry in
// an answer costs that entry only: its line falls back to the narrator while the other lines keep
// their speakers, and even an answer that is not JSON gives a cast and no exception.
TEST(Cast, OnlyExactLinesAndNamedCharactersOfTheAnswerCount) {
    const auto spans = find_dialogue(kStory);
    // The ids in the answers below count from 1 and refer to these spans, so a different number of
    // spans would make each case meaningless. That is why this check stops the test.
    ASSERT_EQ(spans.size(), 3u);
    // "Female" is capitalised so that the stored gender can be seen to be lower-cased, Tomas has
    // no description, and "Nobody" speaks no line, so it has to be dropped from the cast.
    const std::string characters =
        R"("characters": [{"name": "Mara", "description": "tired", "gender": "Female"},
                          {"name": "Tomas", "gender": "male"}, {"name": "Nobody"}])";
    // `characters` is the number of characters left after matching, not the number the answer
    // lists: one whose lines were all turned down goes as well.
    struct Case {
        const char* name;
        std::string answer;
        std::vector<std::string> speakers;
        std::size_t characters;
    };
    const std::vector<Case> cases = {
        {"all matched",
         "{" + characters +
             R"(, "lines": [{"id": 1, "text": "Wait,", "speaker": "Mara"},
                          {"id": 2, "text": "The bridge is out.", "speaker": "Mara"},
                          {"id": 3, "text": "Then we stay,", "speaker": "Tomas"}]})",
         {"Mara", "Mara", "Tomas"},
         2},
        {"in a fence, a changed text and an unknown speaker",
         "Here it is:\n```json\n{" + characters +
             R"(, "lines": [{"id": 1, "text": "Wait!", "speaker": "Mara"},
                          {"id": 2, "text": "The bridge is out.", "speaker": "Ilya"},
                          {"id": 3, "text": "Then we stay,", "speaker": "Tomas"}]}
```)",
         {"narrator", "narrator", "Tomas"},
         1},
        {"ids out of range and missing fields",
         "{" + characters +
             R"(, "lines": [{"id": 0, "text": "Wait,", "speaker": "Mara"},
                          {"id": 9, "text": "Wait,", "speaker": "Mara"},
                          {"text": "Then we stay,", "speaker": "Tomas"}]})",
         {"narrator", "narrator", "narrator"},
         0},
        {"not JSON", "I think Mara says the first line.", {"narrator", "narrator", "narrator"}, 0},
    };
    for (const Case& c : cases) {
        const Cast cast = cast_from_answer(c.answer, spans);
        EXPECT_EQ(speakers(cast), c.speakers) << c.name;
        EXPECT_EQ(cast.characters.size(), c.characters) << c.name;
    }
    // The fully matched answer is used again because both characters survive in it, in the order
    // the answer gave them, which the indexes 0 and 1 below rely on.
    Cast cast = cast_from_answer(cases[0].answer, spans);
    EXPECT_EQ(cast.characters[0].gender, "female");
    // Voices are handed out as a separate step after matching. The narrator takes the voice passed
    // in, and each character gets one of its own: Kore for the female Mara, Puck for the male
    // Tomas.
    assign_voices(cast, "Charon");
    EXPECT_EQ(cast.narrator_voice, "Charon");
    EXPECT_EQ(cast.characters[0].voice, "Kore");
    EXPECT_EQ(cast.characters[1].voice, "Puck");
    // `begin` counts code points, so the byte position from find has to be converted first: byte
    // 50 becomes 42. Comparing with the raw result of find would fail because of the four curly
    // marks before this line.
    EXPECT_EQ(cast.lines[2].begin, utf8::code_point_index(kStory, kStory.find("Then we stay,")));
}

// Writes a cast to JSON and reads it back, then feeds cast_from_json documents that parse as JSON
// but break a rule of the cast. The refusals therefore come from the cast's own checks and not
// from the parser.
TEST(Cast, TheFileIsReadBackAndMalformedOnesAreRefused) {
    // With an empty last argument there is no answer to match, so the three quoted lines are still
    // listed but belong to the narrator. The test then edits the cast by hand, as a user could
    // edit the file.
    Cast cast = propose_cast(kStory, "Charon", {});
    EXPECT_EQ(speakers(cast), (std::vector<std::string>{"narrator", "narrator", "narrator"}));
    cast.characters.push_back({"Mara", "tired", "female", "voice_mara01"});
    cast.lines[0].speaker = "Mara";
    cast.lines[1].speaker = "Mara";
    cast.lines[1].voice = "Leda";
    const Cast back = cast_from_json(cast_to_json(cast));
    // Compares the two casts through their JSON form, which covers each field that is written out
    // without needing an equality operator on Cast.
    EXPECT_EQ(cast_to_json(back), cast_to_json(cast));
    EXPECT_EQ(back.voice_of(back.lines[0]), "voice_mara01");
    EXPECT_EQ(back.voice_of(back.lines[1]), "Leda");
    EXPECT_EQ(back.voice_of(back.lines[2]), "Charon");

    // The rules broken here, in order: the document must be an object, a voice must be a known
    // one, "narrator" is reserved and cannot name a character, names must be unique, a "voice_" id
    // needs something after the prefix, a line's speaker must be a listed character, and a line
    // must have a text.
    const std::vector<std::string> bad = {
        R"([])",
        R"({"narrator": {"voice": "Nobody"}})",
        R"({"characters": [{"name": "narrator"}]})",
        R"({"characters": [{"name": "A"}, {"name": "A"}]})",
        R"({"characters": [{"name": "A", "voice": "voice_"}]})",
        R"({"lines": [{"text": "x", "speaker": "Ghost"}]})",
        R"({"lines": [{"speaker": "narrator"}]})",
    };
    for (const std::string& text : bad) {
        EXPECT_THROW(cast_from_json(Json::parse(text)), InvalidArgumentError) << text;
    }
}

// Follows a cast from the answer through voices to turns. Three quoted lines give five turns,
// because the narrator's words between and after them become turns too. Quote marks and the space
// around each turn are dropped, and the paragraph break between Mara's second line and Tomas's
// leaves no empty turn.
TEST(Cast, ATextIsCutIntoTurnsWithoutItsQuoteMarks) {
    Cast cast = cast_from_answer(
        R"({"characters": [{"name": "Mara"}, {"name": "Tomas"}],
            "lines": [{"id": 1, "text": "Wait,", "speaker": "Mara"},
                      {"id": 2, "text": "The bridge is out.", "speaker": "Mara"},
                      {"id": 3, "text": "Then we stay,", "speaker": "Tomas"}]})",
        find_dialogue(kStory));
    // These characters come without a gender, and so get Achird and Sulafat here where the same
    // names with genders got Kore and Puck above. The expected turns depend on that.
    assign_voices(cast, "Charon");
    const auto turns = split_into_turns(kStory, cast);
    std::vector<std::string> got;
    for (const SpeakerTurn& turn : turns) {
        got.push_back(turn.speaker + "/" + turn.voice + ": " + turn.text);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"Mara/Achird: Wait,", "narrator/Charon: said Mara.",
                                             "Mara/Achird: The bridge is out.",
                                             "Tomas/Sulafat: Then we stay,",
                                             "narrator/Charon: Tomas said."}));
    // A text without the cast's lines is one narrator turn.
    const auto plain = split_into_turns("Nothing is said here.", cast);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].speaker, "narrator");
}

TEST(Cast, MarkedLinesAreFoundInTheChunksAndMayRunOnIntoTheNext) {
    Cast cast;
    cast.narrator_voice = "Charon";
    cast.characters = {{"Mara", "", "female", "Kore"}};
    // "Come home. It is late." stands twice: the line's offset picks Mara's, not the sign's that
    // comes first; a line that is not in the text stays the narrator's.
    const std::string text =
        "“Wait,” said Mara. The sign read “Come home. It is late.” Mara said: “Come home. It is "
        "late.” She left.";
    // rfind picks the second of the two identical quotes, at code point 70; the sign's stands at
    // 34. This offset is the one thing that tells them apart.
    const std::size_t second = utf8::code_point_index(text, text.rfind("Come home."));
    // The first two lines carry offset 0 as if none were known and have to be found by their text.
    // "Gone." does not occur in the text at all. The third has its own voice, Leda, which must win
    // over Mara's Kore.
    cast.lines = {{0, 0, "Wait,", "Mara", {}},
                  {0, 0, "Gone.", "Mara", {}},
                  {second, 0, "Come home. It is late.", "Mara", "Leda"}};
    const MarkedCastText marked = mark_cast_lines(text, cast);
    // `voiced` counts the lines that belong to a character whether or not they were found, so it
    // is 3, while `lines` holds the indexes of the found ones: 0 and 2, with "Gone." at index 1
    // skipped. `written` runs parallel to `lines` and keeps the quote marks.
    EXPECT_EQ(marked.voiced, 3U);
    EXPECT_EQ(marked.lines, (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(marked.written, (std::vector<std::string>{"“Wait,”", "“Come home. It is late.”"}));
    // Taking the marks out must give back the source exactly, since later stages show and measure
    // the text as it was written.
    EXPECT_EQ(without_line_marks(marked.text), text);
    // Looks for the first opening mark that stands before “Come and expects it at the last “Come.
    // Had the sign's quote been marked as well, the search would stop there and the two positions
    // would differ. It also shows that the mark goes in front of the quote mark, not behind it.
    EXPECT_EQ(marked.text.find(std::string(kLineOpen) + "“Come"),
              marked.text.rfind("“Come") - kLineOpen.size());
    // Offsets in code points move past the marks and back.
    const std::size_t she = utf8::length(text.substr(0, text.find("She")));
    // Two marked lines lie before "She", each with an opening and a closing mark of one code
    // point, so the offset grows by 4: 94 in the source becomes 98 in the marked text. The way
    // back must land on 94 again.
    const std::size_t moved = offset_in_marked(marked, she);
    EXPECT_EQ(moved, she + 4);
    EXPECT_EQ(offset_in_unmarked(marked.text, moved), she);

    // Chunks cut inside Mara's second line (as a sentence end may cut it): the line runs on.
    const std::size_t cut = marked.text.rfind("It is late");
    // The first chunk ends with Mara's line still open and the second begins without an opening
    // mark. The chunks therefore have to go to marked_turns together and in order, so that it can
    // carry the open line across the cut.
    const std::vector<std::string> chunks = {marked.text.substr(0, cut), marked.text.substr(cut)};
    std::vector<std::string> got;
    for (const auto& turns : marked_turns(chunks, marked, cast)) {
        // A bar goes in before each chunk's turns, so the flat list still shows at which chunk a
        // turn was made.
        got.push_back("|");
        for (const SpeakerTurn& turn : turns) {
            got.push_back(turn.speaker + "/" + turn.voice + ": " + turn.text + " = " +
                          turn.written);
        }
    }
    // A line cut in two keeps Leda on both sides, and each half shows just the quote mark that
    // stands on its side of the cut. The sign's quote stays inside the narrator's turn with its
    // marks, as it is not a line of the cast.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "|", "Mara/Kore: Wait, = “Wait,”",
                       "narrator/Charon: said Mara. The sign read “Come home. It is late.” Mara "
                       "said: = said Mara. The sign read “Come home. It is late.” Mara said:",
                       "Mara/Leda: Come home. = “Come home.", "|",
                       "Mara/Leda: It is late. = It is late.”",
                       "narrator/Charon: She left. = She left."}));
}

// Runs the command in this process against the fake server, with an English and a Khmer story. The
// number of generate requests is followed through the whole test, so it also shows which commands
// do not reach the model.
TEST(CastCommand, ProposesFromTheFakeModelAndShowsTheFile) {
    fakes::FakeGeminiServer server;
    testing::TempFolder work;
    // Sends the command's requests to the fake server for as long as this object lives. The key
    // set on the next line is shared state of the process, as the command runs inside it, and is
    // cleared near the end so that it does not carry over to other tests.
    testing::ScopedEnv base_url("GEMINI_API_BASE_URL", server.base_url());
    config::set_runtime_api_key("cast-test-key");
    const fs::path data = fs::path(QUILLSONG_TEST_DATA_DIR).parent_path().parent_path() / "text" /
                          "data" / "dialogue";
    struct Story {
        const char* file;
        std::vector<std::string> speakers;
    };
    const std::vector<Story> stories = {
        {"lantern_english.txt", {"Mara", "Mara", "Tomas", "Tomas", "Ilya", "Mara"}},
        {"river_khmer.txt", {"សុភា", "លោកតា"}},
    };
    for (const Story& story : stories) {
        // Works on a copy in the temporary folder, because a proposal without --out writes
        // cast.json next to the text and must not touch the fixtures.
        const fs::path text = work.path() / story.file;
        testing::write_text(text, testing::read_text(data / story.file));
        const fs::path cast_file = work.path() / (std::string(story.file) + ".cast.json");
        const auto run = testing::run_cli_in_process(
            {"cast", "propose", text.string(), "--out", cast_file.string(), "--voice", "Charon"});
        ASSERT_EQ(run.code, 0) << run.err;
        const Cast cast = read_cast_file(cast_file);
        EXPECT_EQ(speakers(cast), story.speakers) << story.file;
        EXPECT_EQ(cast.narrator_voice, "Charon");
        // The characters must get voices other than the one taken by the narrator, or the listener
        // could not tell them apart.
        for (const CastLine& line : cast.lines) {
            EXPECT_NE(cast.voice_of(line), "Charon") << line.text;
        }
        // A second proposal keeps the file the user may have edited.
        EXPECT_EQ(testing::run_cli_in_process(
                      {"cast", "propose", text.string(), "--out", cast_file.string()})
                      .code,
                  1);
        const auto shown = testing::run_cli_in_process({"cast", "show", cast_file.string()});
        EXPECT_EQ(shown.code, 0);
        EXPECT_NE(shown.out.find("line 1 ["), std::string::npos);
    }
    // One request for each of the two stories. The second proposals, which ended with exit code 1
    // in the loop, added none, so an existing file is noticed before the model is asked.
    EXPECT_EQ(server.generate_requests().size(), 2u);

    // --no-model: no request, every line the narrator's.
    const fs::path text = work.path() / "lantern_english.txt";
    const auto run =
        testing::run_cli_in_process({"cast", "propose", text.string(), "--no-model", "--force"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(server.generate_requests().size(), 2u);
    const Cast cast = read_cast_file(work.path() / "cast.json");
    EXPECT_TRUE(cast.characters.empty());
    // The quoted lines are found without a model, so the cast still lists the story's six; only
    // the characters are missing.
    EXPECT_EQ(cast.line_count("narrator"), 6u);
    config::set_runtime_api_key("");
    // Showing a cast without naming its file ends with exit code 2, unlike the 1 of a proposal
    // that would overwrite a file.
    EXPECT_EQ(testing::run_cli_in_process({"cast", "show"}).code, 2);
}

}  // namespace
}  // namespace quillsong

namespace quillsong {
namespace {

using namespace application;

// Groups the turns of ready-made chunks into requests, first for a model that speaks two voices at
// once and then for one that speaks a single voice. A request does not reach over the border of a
// source chunk, even where the same speaker goes on.
TEST(CastChunks, TurnsAreGroupedByWhatOneRequestMaySpeak) {
    Cast cast;
    cast.narrator_voice = "Charon";
    cast.characters = {{"Mara", "", "female", "Kore"}, {"Tomas", "", "male", "Puck"}};
    cast.lines = {{0, 0, "Wait,", "Mara", {}},
                  {0, 0, "The bridge is out.", "Mara", {}},
                  {0, 0, "Then we stay,", "Tomas", {}}};
    const std::vector<std::string> chunks = {
        "The night fell.",
        "“Wait,” said Mara. “The bridge is out.”",
        "“Wait,” said Mara. \"Then we stay,\" Tomas said.",
    };
    // Writes each piece as one line of text so that the expected lists stay readable: the source
    // chunk's index, who speaks, the text, and a bar on the last piece of its source.
    const auto describe = [](const std::vector<CastChunk>& pieces) {
        std::vector<std::string> out;
        for (const CastChunk& piece : pieces) {
            std::string line = std::to_string(piece.source) + " ";
            // A piece with one voice leaves `speakers` empty and uses `speaker` and `voice`; a
            // piece with two fills `speakers` and `turns`.
            if (piece.speakers.empty()) {
                line += piece.speaker + "/" + piece.voice;
            } else {
                for (const auto& [speaker, voice] : piece.speakers) {
                    line += speaker + "/" + voice + "+";
                }
                line += std::to_string(piece.turns.size()) + " turns";
            }
            out.push_back(line + ": " + piece.text + (piece.last_of_source ? " |" : ""));
        }
        return out;
    };
    // Chunk 1 has Mara and the narrator alone, so its three turns fit in one request. In chunk 2
    // Mara and the narrator fill the first request, and Tomas would be a third voice, so a new one
    // starts at his line and takes the narrator's closing words along. Only that second piece is
    // the last of its source.
    EXPECT_EQ(describe(cast_chunks(chunks, cast, true)),
              (std::vector<std::string>{
                  "0 narrator/Charon: The night fell. |",
                  "1 Mara/Kore+narrator/Charon+3 turns: Wait, said Mara. The bridge is out. |",
                  "2 Mara/Kore+narrator/Charon+2 turns: Wait, said Mara.",
                  "2 Tomas/Puck+narrator/Charon+2 turns: Then we stay, Tomas said. |",
              }));
    // A model that speaks one voice per request: every turn alone.
    EXPECT_EQ(describe(cast_chunks(chunks, cast, false)),
              (std::vector<std::string>{
                  "0 narrator/Charon: The night fell. |",
                  "1 Mara/Kore: Wait,",
                  "1 narrator/Charon: said Mara.",
                  "1 Mara/Kore: The bridge is out. |",
                  "2 Mara/Kore: Wait,",
                  "2 narrator/Charon: said Mara.",
                  "2 Tomas/Puck: Then we stay,",
                  "2 narrator/Charon: Tomas said. |",
              }));
}

// The English story narrated with its cast against the fake: every quoted line in its
// character's voice, the rest in the narrator's; the trace records each chunk's turns and the
// subtitles name the speakers.
TEST(CastNarration, EachLineIsSpokenByItsCharacterAndMarkedInTheSubtitles) {
    fakes::FakeGeminiServer server;
    testing::TempFolder work;
    testing::ScopedEnv base_url("GEMINI_API_BASE_URL", server.base_url());
    config::set_runtime_api_key("cast-test-key");
    const fs::path data = fs::path(QUILLSONG_TEST_DATA_DIR).parent_path().parent_path() / "text" /
                          "data" / "dialogue";
    const fs::path text = work.path() / "lantern.txt";
    testing::write_text(text, testing::read_text(data / "lantern_english.txt"));
    const fs::path cast_file = work.path() / "cast.json";
    ASSERT_EQ(
        testing::run_cli_in_process({"cast", "propose", text.string(), "--voice", "Charon"}).code,
        0);
    const Cast cast = read_cast_file(cast_file);
    // The requests of the proposal are dropped, and they are cleared again at the start of each
    // round, so that the parts examined below come from one narration.
    server.clear_requests();

    for (const bool two_speakers : {true, false}) {
        SCOPED_TRACE(two_speakers);
        server.clear_requests();
        // The model's name decides whether a request may hold two voices; the rest of the command
        // stays the same in both rounds.
        const std::string model =
            two_speakers ? "gemini-3.8-flash-tts" : "gemini-3.1-flash-tts-preview";
        const auto run =
            testing::run_cli_in_process({"narrate", text.string(), "--cast", cast_file.string(),
                                         "--language", "en_neutral", "--model", model});
        // Exit 3 when a turn had no passing take: the fake's "Then we wait," alone is mostly
        // pauses. Such a turn is retaken alone (below).
        ASSERT_TRUE(run.code == 0 || run.code == 3) << run.err;
        const Json result = Json::parse(run.out);

        // Every part the fake spoke: a quoted line in its speaker's voice, the rest the narrator's.
        std::size_t quoted = 0;
        // Starts from what was actually spoken and looks up the cast line it contains, if there is
        // one. Starting from the cast would miss a narrator's part spoken in the wrong voice.
        for (const fakes::FakeSpokenPart& part : server.spoken_parts()) {
            const CastLine* line = nullptr;
            for (const CastLine& l : cast.lines) {
                if (part.text.find(l.text) != std::string::npos) {
                    line = &l;
                }
            }
            // With two speakers each part names its speaker, so voice and speaker are checked
            // against each other first, and then against the cast line.
            if (two_speakers) {
                ASSERT_FALSE(part.speaker.empty()) << part.text;
                EXPECT_EQ(part.voice, cast.speaker_voice(part.speaker)) << part.text;
                if (line != nullptr) {
                    EXPECT_EQ(part.speaker, line->speaker) << part.text;
                    ++quoted;
                }
            } else if (line != nullptr &&
                       part.text.substr(0, part.text.find_last_not_of(" \n") + 1) == line->text) {
                EXPECT_EQ(part.voice, cast.voice_of(*line)) << part.text;
                ++quoted;
            } else if (line == nullptr) {
                EXPECT_EQ(part.voice, "Charon") << part.text;
            }
        }
        EXPECT_GE(quoted, cast.lines.size());  // retakes speak a line again

        const Json trace = Json::parse(testing::read_text(result["trace_path"].get<std::string>()));
        std::size_t two_speaker_chunks = 0;
        // Each chunk in the trace must list its turns, whichever model spoke it. Accepted chunks
        // needed one attempt, and a chunk that was not accepted has been narrowed down to a single
        // turn.
        for (const Json& chunk : trace["processing"]["quality_repair"]["chunks"]) {
            ASSERT_TRUE(chunk.contains("turns")) << chunk.dump();
            two_speaker_chunks += chunk["two_speakers"].get<bool>() ? 1 : 0;
            if (chunk["status"] == "accepted") {
                EXPECT_EQ(chunk["attempts"], 1) << "a voice is compared with its own chunks only";
            } else {
                EXPECT_EQ(chunk["turns"].size(), 1u) << "a failing turn is retaken alone";
            }
        }
        // Compares two truths: the two-voice model must have made at least one chunk with two
        // speakers, the other model none.
        EXPECT_EQ(two_speaker_chunks > 0, two_speakers);

        fs::path vtt = result["final_path"].get<std::string>();
        vtt.replace_extension(".vtt");
        const std::string cues = testing::read_text(vtt);
        // The narrator is "narrator" in the cast but "Narrator" in the cues. Characters appear
        // under the names the cast gives them.
        for (const char* mark : {"<v Narrator>", "<v Mara>", "<v Tomas>", "<v Ilya>"}) {
            EXPECT_NE(cues.find(mark), std::string::npos) << mark << "\n" << cues;
        }
    }
    config::set_runtime_api_key("");
}

}  // namespace
}  // namespace quillsong

namespace quillsong {
namespace {

// The run keeps its cast: a redo of one turn speaks that turn alone, in its character's voice.
TEST(CastNarration, ARedoMakesOneTurnAgainInItsSpeakersVoice) {
    fakes::FakeGeminiServer server;
    testing::TempFolder work;
    testing::ScopedEnv base_url("GEMINI_API_BASE_URL", server.base_url());
    config::set_runtime_api_key("cast-test-key");
    const fs::path text = work.path() / "story.txt";
    testing::write_text(text,
                        "The door opened onto the dark and windy street.\n\n“Come in out of "
                        "the cold night air, all of you,” said Mara, holding the door wide "
                        "open. “Sit by the fire and warm your hands before supper.”\n");
    const fs::path cast_file = work.path() / "cast.json";
    // These lines have no offsets, only text and speaker, so they are placed by finding their
    // words in the story.
    testing::write_text(cast_file, R"({"narrator": {"voice": "Charon"},
        "characters": [{"name": "Mara", "gender": "female", "voice": "Kore"}],
        "lines": [{"text": "Come in out of the cold night air, all of you,", "speaker": "Mara"},
                  {"text": "Sit by the fire and warm your hands before supper.",
                   "speaker": "Mara"}]})");
    const auto run = testing::run_cli_in_process({"narrate", text.string(), "--cast",
                                                  cast_file.string(), "--language", "en_neutral",
                                                  "--model", "gemini-3.1-flash-tts-preview"});
    ASSERT_EQ(run.code, 0) << run.err;
    // The run's id is the name of the folder that holds its final audio file.
    const std::string run_id =
        fs::path(Json::parse(run.out)["final_path"].get<std::string>()).parent_path().filename();
    const Json trace =
        Json::parse(testing::read_text(Json::parse(run.out)["trace_path"].get<std::string>()));
    std::vector<std::string> turns;
    // This model speaks one voice per request, so the flattened list also gives the chunk numbers:
    // the fourth entry is chunk 4.
    for (const Json& chunk : trace["processing"]["quality_repair"]["chunks"]) {
        for (const Json& turn : chunk["turns"]) {
            turns.push_back(turn["speaker"].get<std::string>() + "/" +
                            turn["voice"].get<std::string>() + ": " +
                            turn["text"].get<std::string>());
        }
    }
    EXPECT_EQ(turns, (std::vector<std::string>{
                         "narrator/Charon: The door opened onto the dark and windy street.",
                         "Mara/Kore: Come in out of the cold night air, all of you,",
                         "narrator/Charon: said Mara, holding the door wide open.",
                         "Mara/Kore: Sit by the fire and warm your hands before supper."}));

    server.clear_requests();
    // Chunks are numbered from 1 here, so 4 is Mara's second line. No cast is passed; the voice
    // has to come from what the run kept.
    const auto redo = testing::run_cli_in_process({"redo", run_id, "--chunk", "4"});
    ASSERT_EQ(redo.code, 0) << redo.err;
    const auto parts = server.spoken_parts();
    // Exactly one spoken part shows that the neighbouring chunks were reused and not spoken again.
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].voice, "Kore");
    EXPECT_EQ(parts[0].text.substr(0, parts[0].text.find_last_not_of(" \n") + 1),
              "Sit by the fire and warm your hands before supper.");
    config::set_runtime_api_key("");
}

}  // namespace
}  // namespace quillsong

namespace quillsong {
namespace {

using namespace application;

// What one narration left behind, gathered for the tests below. After a failed run only `err` is
// filled, and the other members stay empty.
struct CastRun {
    Json result;
    Json trace;
    std::string vtt;
    std::string err;
    std::vector<std::string> turns;  // "speaker/voice: text" of every chunk's turns
};

// Narrates `text` with `cast` (cast.json's text) against the running fake; extra arguments last.
CastRun narrate_with_cast(const fs::path& folder, const std::string& text, const std::string& cast,
                          const std::vector<std::string>& extra) {
    testing::write_text(folder / "story.txt", text);
    testing::write_text(folder / "cast.json", cast);
    std::vector<std::string> args = {"narrate", (folder / "story.txt").string(), "--cast",
                                     (folder / "cast.json").string()};
    // The extra arguments go at the end, so each option must come with its value right behind it
    // in the list.
    args.insert(args.end(), extra.begin(), extra.end());
    const auto run = testing::run_cli_in_process(args);
    // The function returns a value, and GoogleTest's ASSERT macros can only be used where the
    // return type is void. So the failure is recorded here and the early return below keeps the
    // missing output from being parsed.
    EXPECT_EQ(run.code, 0) << run.err;
    CastRun out;
    out.err = run.err;
    if (run.code != 0) {
        return out;
    }
    out.result = Json::parse(run.out);
    out.trace = Json::parse(testing::read_text(out.result["trace_path"].get<std::string>()));
    fs::path vtt = out.result["final_path"].get<std::string>();
    // replace_extension changes the path in place and returns it, so the subtitles are read from
    // beside the final audio.
    out.vtt = testing::read_text(vtt.replace_extension(".vtt"));
    for (const Json& chunk : out.trace["processing"]["quality_repair"]["chunks"]) {
        for (const Json& turn : chunk["turns"]) {
            out.turns.push_back(turn["speaker"].get<std::string>() + "/" +
                                turn["voice"].get<std::string>() + ": " +
                                turn["text"].get<std::string>());
        }
    }
    return out;
}

// A line whose numbers, abbreviations or dates the normaliser rewrites is still its character's:
// spoken as normalised, in the character's voice, and shown in the subtitles as the book writes
// it, quote marks included, in a cue of its own.
TEST(CastNarration, ALineKeepsItsSpeakerThroughTheNormaliser) {
    fakes::FakeGeminiServer server;
    testing::TempFolder work;
    testing::ScopedEnv base_url("GEMINI_API_BASE_URL", server.base_url());
    config::set_runtime_api_key("cast-test-key");
    struct Case {
        const char* language;
        std::string text;
        std::string cast;
        std::vector<std::string> turns;
        std::vector<std::string> cues;  // cues that must stand, each alone
    };
    // Each case holds the line three times: as the book writes it, as it is spoken and as the
    // subtitles show it. "$5" is spoken as "5 dollars" and 2024-01-15 as 15/01/2024, while the cue
    // keeps the original with its quote marks. In the Khmer case 5 becomes ៥ and 100USD becomes
    // ១០០ US dollars.
    const std::vector<Case> cases = {
        {"en_neutral",
         "The shop was closing.\n\n“I paid $5 for the AI lamp on 2024-01-15,” said Mara. “Dr. "
         "Hale knows it.”",
         R"({"narrator": {"voice": "Charon"},
             "characters": [{"name": "Mara", "gender": "female", "voice": "Kore"}],
             "lines": [{"text": "I paid $5 for the AI lamp on 2024-01-15,", "speaker": "Mara"},
                       {"text": "Dr. Hale knows it.", "speaker": "Mara"}]})",
         {"narrator/Charon: The shop was closing.",
          "Mara/Kore: I paid 5 dollars for the A I lamp on 15/01/2024,",
          "narrator/Charon: said Mara.", "Mara/Kore: Dr. Hale knows it."},
         {"<v Mara>“I paid $5 for the AI lamp on 2024-01-15,”\n", "<v Narrator>said Mara.\n",
          "<v Mara>“Dr. Hale knows it.”\n"}},
        {"km_teaching",
         "ព្រឹកនោះ ផ្សារនៅស្ងាត់។\n\nសុភាសួរថា៖ «តើ AI នេះថ្លៃ 5 ដុល្លារ ឬ 100USD?» នាងញញឹម។",
         R"({"narrator": {"voice": "Charon"},
             "characters": [{"name": "សុភា", "gender": "female", "voice": "Kore"}],
             "lines": [{"text": "តើ AI នេះថ្លៃ 5 ដុល្លារ ឬ 100USD?", "speaker": "សុភា"}]})",
         {"narrator/Charon: ព្រឹកនោះ ផ្សារនៅស្ងាត់។\n\nសុភាសួរថា៖",
          "សុភា/Kore: តើ A I នេះថ្លៃ ៥ ដុល្លារ ឬ ១០០ US dollars?", "narrator/Charon: នាងញញឹម។"},
         {"<v Narrator>សុភាសួរថា៖\n", "<v សុភា>«តើ AI នេះថ្លៃ 5 ដុល្លារ ឬ 100USD?»\n",
          "<v Narrator>នាងញញឹម។\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        server.clear_requests();
        // Each language gets its own folder, because the helper writes to the same two file names
        // each time.
        const fs::path folder = work.path() / c.language;
        fs::create_directories(folder);
        const CastRun run = narrate_with_cast(folder, c.text, c.cast, {"--language", c.language});
        EXPECT_EQ(run.turns, c.turns);
        // The counts are taken from the case's own JSON: every line must be kept and none handed
        // to the narrator, although the spoken words no longer match the cast's text.
        const std::size_t lines = Json::parse(c.cast)["lines"].size();
        EXPECT_EQ(run.result["cast"],
                  (Json{{"lines", lines}, {"kept", lines}, {"to_narrator", 0}}));
        for (const std::string& cue : c.cues) {
            // The cue text already ends in a newline, so this search wants a line start before it
            // and an empty line after it. A cue that also held words of another speaker would not
            // match.
            EXPECT_NE(run.vtt.find("\n" + cue + "\n"), std::string::npos) << cue << run.vtt;
        }
        for (const fakes::FakeSpokenPart& part : server.spoken_parts()) {
            // The parts carry the normalised text, where "AI" has become "A I", so that is what
            // marks a quoted line here. "Hale" marks the second English line, which has no such
            // letters.
            const bool quoted = part.text.find("A I") != std::string::npos ||
                                part.text.find("Hale") != std::string::npos;
            EXPECT_EQ(part.voice, quoted ? "Kore" : "Charon") << part.text;
        }
    }
    config::set_runtime_api_key("");
}

}  // namespace
}  // namespace quillsong

namespace quillsong {
namespace {

using namespace application;

// With the rewrite workflow the cast meets the rewritten text: a line found there word for word
// keeps its speaker, a reworded one is the narrator's, and the run says how many kept theirs.
TEST(CastNarration, TheRewriteKeepsTheSpeakersOfTheLinesItLeftAsTheyWere) {
    fakes::FakeGeminiServer server;
    testing::TempFolder work;
    testing::ScopedEnv base_url("GEMINI_API_BASE_URL", server.base_url());
    config::set_runtime_api_key("cast-test-key");
    const fs::path data = fs::path(QUILLSONG_TEST_DATA_DIR).parent_path().parent_path() / "text" /
                          "data" / "dialogue";
    const fs::path text = work.path() / "lantern.txt";
    testing::write_text(text, testing::read_text(data / "lantern_english.txt"));
    ASSERT_EQ(
        testing::run_cli_in_process({"cast", "propose", text.string(), "--voice", "Charon"}).code,
        0);
    const Cast cast = read_cast_file(work.path() / "cast.json");
    server.clear_requests();
    const auto run = testing::run_cli_in_process(
        {"narrate", text.string(), "--cast", (work.path() / "cast.json").string(), "--workflow",
         "rewrite", "--language", "en_neutral"});
    ASSERT_EQ(run.code, 0) << run.err;
    const Json result = Json::parse(run.out);
    // The fake's rewrite leaves out the first word of the last line ("Nobody").
    EXPECT_NE(result["narrated_text"].get<std::string>().find("“could have known,”"),
              std::string::npos);
    EXPECT_EQ(result["cast"], (Json{{"lines", 6}, {"kept", 5}, {"to_narrator", 1}}));
    EXPECT_NE(run.err.find("cast: 5 of 6 line(s) kept their speaker; 1 not found word for word "
                           "in the rewritten text went to the narrator"),
              std::string::npos)
        << run.err;
    const Json trace = Json::parse(testing::read_text(result["trace_path"].get<std::string>()));
    // The same counts go to the command's result and to the trace, so they can still be read after
    // the run.
    EXPECT_EQ(trace["processing"]["cast"], result["cast"]);
    std::size_t kept = 0;
    for (const fakes::FakeSpokenPart& part : server.spoken_parts()) {
        // The shortened text does not contain the full cast line, so the loop below passes over
        // it. Its voice is checked here instead, and must be the narrator's.
        if (part.text.find("could have known") != std::string::npos) {
            EXPECT_EQ(part.voice, "Charon") << part.text;
        }
        for (const CastLine& line : cast.lines) {
            if (part.text.find(line.text) != std::string::npos) {
                EXPECT_EQ(part.voice, cast.voice_of(line)) << part.text;
                ++kept;
            }
        }
    }
    // An exact count: each of the five kept lines was spoken once. A line spoken by nobody or
    // taken twice would change it.
    EXPECT_EQ(kept, 5U);
    config::set_runtime_api_key("");
}

// The marks that carry the lines through the text stages move no chapter.
TEST(CastNarration, ChaptersKeepTheirPlacesInACastsRun) {
    fakes::FakeGeminiServer server;
    testing::TempFolder work;
    testing::ScopedEnv base_url("GEMINI_API_BASE_URL", server.base_url());
    config::set_runtime_api_key("cast-test-key");
    const std::string text =
        "Chapter One\n\n“Wait here,” said Mara. “Two minutes.”\n\nChapter Two\n\n“Done,” she "
        "said.";
    testing::write_text(work.path() / "chapters.txt", "Chapter One\nChapter Two\n");
    const CastRun run = narrate_with_cast(
        work.path(), text,
        R"({"narrator": {"voice": "Charon"},
            "characters": [{"name": "Mara", "gender": "female", "voice": "Kore"}],
            "lines": [{"text": "Wait here,", "speaker": "Mara"},
                      {"text": "Two minutes.", "speaker": "Mara"},
                      {"text": "Done,", "speaker": "Mara"}]})",
        {"--language", "en_neutral", "--chapters", (work.path() / "chapters.txt").string()});
    // The expected offset counts code points of the text as given: 13 for the first heading with
    // its blank line and 40 for the paragraph after it, so 53. The marks of the two lines before
    // it would make it 57 if they were counted.
    const std::size_t second = utf8::length(text.substr(0, text.find("Chapter Two")));
    ASSERT_EQ(run.trace["chapters"].size(), 2U) << run.trace["chapters"].dump();
    EXPECT_EQ(run.trace["chapters"][0]["offset"], 0);
    EXPECT_EQ(run.trace["chapters"][1]["offset"], second);
    EXPECT_EQ(run.turns,
              (std::vector<std::string>{"narrator/Charon: Chapter One", "Mara/Kore: Wait here,",
                                        "narrator/Charon: said Mara.", "Mara/Kore: Two minutes.",
                                        "narrator/Charon: Chapter Two", "Mara/Kore: Done,",
                                        "narrator/Charon: she said."}));
    config::set_runtime_api_key("");
}

}  // namespace
}  // namespace quillsong

namespace quillsong {
namespace {

// An export writes the run's subtitles again from its trace: the same cues, each naming its
// speaker and showing its line as written.
TEST(CastNarration, AnExportNamesTheSpeakersAsTheRunDid) {
    fakes::FakeGeminiServer server;
    testing::TempFolder work;
    testing::ScopedEnv base_url("GEMINI_API_BASE_URL", server.base_url());
    config::set_runtime_api_key("cast-test-key");
    const CastRun run =
        narrate_with_cast(work.path(), "ព្រឹកនោះ ផ្សារនៅស្ងាត់។\n\nសុភាសួរថា៖ « តើទៅណា? » នាងញញឹម។",
                          R"({"narrator": {"voice": "Charon"},
            "characters": [{"name": "សុភា", "gender": "female", "voice": "Kore"}],
            "lines": [{"text": "តើទៅណា?", "speaker": "សុភា"}]})",
                          {"--language", "km_teaching"});
    // Checked first so that the comparison at the end rests on subtitles known to be right. The
    // spaces inside the guillemets belong to the text as written and stay, although the cast's
    // line has none.
    ASSERT_NE(run.vtt.find("<v សុភា>« តើទៅណា? »\n"), std::string::npos) << run.vtt;
    fs::path vtt = run.result["final_path"].get<std::string>();
    vtt.replace_extension(".vtt");
    // The subtitles are deleted so that the file read at the end can only be the one the export
    // wrote.
    fs::remove(vtt);
    const std::string run_id = vtt.parent_path().filename().string();
    const auto exported = testing::run_cli_in_process({"export", run_id, "--format", "flac"});
    ASSERT_EQ(exported.code, 0) << exported.err;
    // The whole file is compared, so timings and cue breaks must come out the same as well as the
    // names.
    EXPECT_EQ(testing::read_text(vtt), run.vtt);
    config::set_runtime_api_key("");
}

}  // namespace
}  // namespace quillsong

namespace quillsong {
namespace {

// prepare --cast prints the requests a cast's run sends: the same first takes, turn for turn.
TEST(CastNarration, PrepareShowsTheRequestsTheRunSends) {
    fakes::FakeGeminiServer server;
    testing::TempFolder work;
    testing::ScopedEnv base_url("GEMINI_API_BASE_URL", server.base_url());
    config::set_runtime_api_key("cast-test-key");
    const fs::path data = fs::path(QUILLSONG_TEST_DATA_DIR).parent_path().parent_path() / "text" /
                          "data" / "dialogue";
    const fs::path text = work.path() / "river.txt";
    testing::write_text(text, testing::read_text(data / "river_khmer.txt"));
    ASSERT_EQ(
        testing::run_cli_in_process({"cast", "propose", text.string(), "--voice", "Charon"}).code,
        0);
    const std::string cast_file = (work.path() / "cast.json").string();
    const auto prepared = testing::run_cli_in_process(
        {"prepare", text.string(), "--cast", cast_file, "--language", "km_teaching"});
    ASSERT_EQ(prepared.code, 0) << prepared.err;
    const Json doc = Json::parse(prepared.out);
    // Preparing already places the lines in the text, so it reports the same kind of counts as a
    // run does.
    EXPECT_EQ(doc["cast"], (Json{{"lines", 2}, {"kept", 2}, {"to_narrator", 0}}));

    server.clear_requests();
    const auto run = testing::run_cli_in_process(
        {"narrate", text.string(), "--cast", cast_file, "--language", "km_teaching"});
    ASSERT_EQ(run.code, 0) << run.err;
    std::vector<Json> sent;
    for (const fakes::FakeRequest& request : server.generate_requests()) {
        const Json body = request.json();
        // The fake records other generate requests too. Only those with a speechConfig ask for
        // speech, and only they can be compared with the prepared ones.
        if (body.contains("generationConfig") &&
            body["generationConfig"].contains("speechConfig")) {
            sent.push_back(body);
        }
    }
    // Equal numbers mean the run needed no second takes, which prepare does not list.
    ASSERT_EQ(sent.size(), doc["chunks"].size());
    for (const Json& chunk : doc["chunks"]) {
        EXPECT_TRUE(chunk["two_speakers"].get<bool>());
        // Searches the whole list instead of comparing by position, so the order in which the
        // requests arrived does not matter. Each prepared request must match a sent one in full,
        // as JSON values.
        EXPECT_NE(std::find(sent.begin(), sent.end(), chunk["request"]), sent.end())
            << chunk["request"].dump();
    }
    config::set_runtime_api_key("");
}

}  // namespace
}  // namespace quillsong
