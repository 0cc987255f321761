// "Design voices for the cast" against the fake Gemini server over loopback: each character
// without a designed voice gets one from its description, gender and the story's language, kept
// in the data folder with its sample and written into cast.json; a character that already has a
// designed voice keeps it, and a second pass designs nothing. `quillsong-cli cast design` prints
// one line per character.

#include "quillsong/application/services/cast_voice_designer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/providers/gemini_voices_client.h"
#include "quillsong/infrastructure/storage/designed_voices.h"
#include "quillsong/tools/fake_gemini_server.h"
#include "support/cli_run.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using namespace application;

// Keeps only POSTs to the exact voices path and returns the "voice" object of each in the order
// the server recorded them. The tests pair entry i with character i of the cast, so they also
// check that voices are designed in cast order. Requests from before the last clear_requests() are
// not seen.
std::vector<Json> design_bodies(const fakes::FakeGeminiServer& server) {
    std::vector<Json> out;
    for (const fakes::FakeRequest& request : server.requests()) {
        if (request.method == "POST" && request.path == "/v1beta/voices") {
            out.push_back(request.json()["voice"]);
        }
    }
    return out;
}

// std::getline drops each newline and adds no empty entry after a final one, so "a\nb\n" gives two
// lines and the size can be compared with the number of characters.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

TEST(CastVoices, EachCharacterWithoutADesignedVoiceGetsOneKeptAndWrittenIntoTheCast) {
    fakes::FakeGeminiServer server;
    testing::TempFolder work;
    // Declared after the server because it needs the server's address, and so destroyed before the
    // server is.
    testing::ScopedEnv base_url("GEMINI_API_BASE_URL", server.base_url());
    config::set_runtime_api_key("cast-voices-key");
    // Two parent_path() calls climb out of this suite's data folder to a sibling one:
    // "/t/synthesis/data" becomes "/t/text/data/dialogue".
    const fs::path data = fs::path(QUILLSONG_TEST_DATA_DIR).parent_path().parent_path() / "text" /
                          "data" / "dialogue";
    struct Story {
        const char* file;
        std::string language_code;
        // In the order the cast lists them, since the checks below compare by index and not by
        // name.
        std::vector<std::pair<std::string, std::string>> genders;  // character, gender sent
    };
    const std::vector<Story> stories = {
        {"lantern_english.txt", "en-US", {{"Mara", "female"}, {"Tomas", "male"}, {"Ilya", "male"}}},
        {"river_khmer.txt", "km-KH", {{"សុភា", "female"}, {"លោកតា", "male"}}},
    };
    for (const Story& story : stories) {
        SCOPED_TRACE(story.file);
        const fs::path text = work.path() / story.file;
        testing::write_text(text, testing::read_text(data / story.file));
        const fs::path cast_file = work.path() / (std::string(story.file) + ".cast.json");
        // The proposed cast is the baseline: its narrator voice, Charon, and its lines must come
        // through the design step unchanged.
        ASSERT_EQ(testing::run_cli_in_process({"cast", "propose", text.string(), "--out",
                                               cast_file.string(), "--voice", "Charon"})
                      .code,
                  0);
        const Cast proposed = read_cast_file(cast_file);
        ASSERT_EQ(proposed.characters.size(), story.genders.size());
        // From here on the server's log holds the design step alone, whatever the propose step
        // sent.
        server.clear_requests();

        const auto run = testing::run_cli_in_process({"cast", "design", cast_file.string()});
        ASSERT_EQ(run.code, 0) << run.err;
        const Cast cast = read_cast_file(cast_file);
        const std::vector<Json> bodies = design_bodies(server);
        // Fatal, like the check on the printed lines, because the loop below indexes both vectors
        // by character and a shorter one would be read past its end.
        ASSERT_EQ(bodies.size(), story.genders.size());
        const std::vector<std::string> printed = lines_of(run.out);
        ASSERT_EQ(printed.size(), story.genders.size()) << run.out;
        // Built without a folder, so it reads the same default place the command saved to; the
        // lookups by voice id below depend on that.
        const DesignedVoiceStore store;
        for (std::size_t i = 0; i < cast.characters.size(); ++i) {
            const CastCharacter& c = cast.characters[i];
            EXPECT_EQ(c.name, story.genders[i].first);
            ASSERT_TRUE(is_designed_voice(c.voice)) << c.voice;
            EXPECT_EQ(bodies[i]["display_name"], c.name);
            EXPECT_EQ(bodies[i]["gender"], story.genders[i].second);
            EXPECT_EQ(bodies[i]["language_code"], story.language_code);
            const std::string prompt = bodies[i]["prompted"]["input"].get<std::string>();
            EXPECT_NE(prompt.find(c.name), std::string::npos) << prompt;
            // An empty description would be found at position 0 of any prompt, so that check would
            // prove nothing.
            if (!c.description.empty()) {
                EXPECT_NE(prompt.find(c.description), std::string::npos) << prompt;
            }
            const auto kept = store.find(c.voice);
            ASSERT_TRUE(kept.has_value());
            EXPECT_EQ(kept->name, c.name);
            EXPECT_EQ(kept->language_code, story.language_code);
            ASSERT_FALSE(kept->sample_path.empty());
            EXPECT_TRUE(fs::is_regular_file(kept->sample_path));
            EXPECT_EQ(printed[i],
                      c.name + ": designed " + c.voice + " (sample " + kept->sample_path + ")");
        }
        // The lines and the narrator are as they were.
        EXPECT_EQ(cast.narrator_voice, "Charon");
        // Only the lines are compared, because the characters' voices are meant to differ from the
        // proposal by now.
        EXPECT_EQ(cast_to_json(cast)["lines"], cast_to_json(proposed)["lines"]);

        // A second pass designs nothing.
        server.clear_requests();
        // The cast file now holds designed voice ids, which is what makes the command skip each
        // character. The whole JSON is compared afterwards, so a skipped character must not change
        // in any field.
        const auto again = testing::run_cli_in_process({"cast", "design", cast_file.string()});
        ASSERT_EQ(again.code, 0) << again.err;
        EXPECT_TRUE(design_bodies(server).empty());
        EXPECT_EQ(lines_of(again.out).front(),
                  cast.characters[0].name + ": kept " + cast.characters[0].voice);
        EXPECT_EQ(cast_to_json(read_cast_file(cast_file)), cast_to_json(cast));
    }
    // The runtime key outlives the test body, so it is emptied by hand; the test that needs no key
    // still empties it for itself.
    config::set_runtime_api_key("");
}

TEST(CastVoices, ADesignedVoiceIsKeptAndEachVoiceIsReportedAsItIsMade) {
    fakes::FakeGeminiServer server;
    testing::ScopedEnv base_url("GEMINI_API_BASE_URL", server.base_url());
    const GeminiVoicesClient voices("cast-voices-key");
    // Made directly through the client, so Tomas starts with an id that the server really issued.
    // That request is cleared before the designer runs, which leaves Mara's as the only one
    // counted.
    const GeminiVoice own = voices.design({.display_name = "Old", .description = "An old voice."});
    Cast cast;
    cast.narrator_voice = "Charon";
    // Kore is not a designed voice, so Mara's is replaced although it is not empty; Tomas's is
    // left alone.
    cast.characters = {{"Mara", "", "unknown", "Kore"},
                       {"Tomas", "A gruff fisherman", "male", own.id}};
    server.clear_requests();
    const DesignedVoiceStore store;
    std::vector<std::string> seen;
    // design() changes the cast it is given. The empty fourth argument means no stop check, and
    // the last one is called for kept characters as well as designed ones.
    const auto done =
        CastVoiceDesigner(voices, store)
            .design(cast, "", "gemini-3.8-flash-tts", {},
                    [&seen](const CastVoiceDesign& d, const Cast& so_far) {
                        // Reads the voice from the cast passed in, which shows that a new voice is
                        // already stored there when the callback runs. A caller can therefore save
                        // the cast after each character.
                        seen.push_back(d.character + "=" + so_far.speaker_voice(d.character));
                    });
    ASSERT_EQ(done.size(), 2u);
    EXPECT_TRUE(done[0].designed);
    EXPECT_FALSE(done[1].designed);
    EXPECT_EQ(cast.characters[1].voice, own.id);
    EXPECT_EQ(seen,
              (std::vector<std::string>{"Mara=" + cast.characters[0].voice, "Tomas=" + own.id}));
    const std::vector<Json> bodies = design_bodies(server);
    ASSERT_EQ(bodies.size(), 1u);
    // No description and no gender from the cast: the persona names the character, the API
    // chooses the rest.
    EXPECT_FALSE(bodies[0].contains("gender") && !bodies[0]["gender"].get<std::string>().empty());
    EXPECT_EQ(bodies[0]["model"], "gemini-3.8-flash-tts");
    EXPECT_NE(bodies[0]["prompted"]["input"].get<std::string>().find("Mara"), std::string::npos);

    // A stop before the next character leaves the cast as it stands.
    Cast other;
    other.characters = {{"Ilya", "", "male", ""}};
    // The stop check answers true the first time it is asked, so the error comes before Ilya gets
    // a voice.
    EXPECT_THROW(CastVoiceDesigner(voices, store).design(other, "", "", [] { return true; }),
                 CancelledError);
    EXPECT_TRUE(other.characters[0].voice.empty());
}

TEST(CastVoices, WithoutAKeyTheCastIsLeftAsItWas) {
    testing::TempFolder work;
    const fs::path cast_file = work.path() / "cast.json";
    Cast cast;
    cast.narrator_voice = "Charon";
    // Kore is not a designed voice, so the command has work to do and cannot succeed by keeping
    // what is there.
    cast.characters = {{"Mara", "tired", "female", "Kore"}};
    write_cast_file(cast_file, cast);
    config::set_runtime_api_key("");
    const auto run = testing::run_cli_in_process({"cast", "design", cast_file.string()});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("API key"), std::string::npos) << run.err;
    EXPECT_EQ(read_cast_file(cast_file).characters[0].voice, "Kore");
    // This call names no cast file and ends with 2, apart from the 1 that a missing key gives.
    EXPECT_EQ(testing::run_cli_in_process({"cast", "design", "--language", "fr"}).code, 2);
}

}  // namespace
}  // namespace quillsong
