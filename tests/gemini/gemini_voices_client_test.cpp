/*
 * Checks the client that lists, designs, fetches and deletes voices, and the speech requests that
 * use the resulting ids, against a local fake server. The voices client and a REST client share
 * one server, so a voice designed through the first can be spoken through the second. Expected
 * counts rest on the fake's built-in voices plus whatever the test itself has designed. The last
 * test needs no server and looks only at the JSON built for a request.
 */
#include <gtest/gtest.h>

#include "quillsong/common/errors.h"
#include "quillsong/infrastructure/providers/gemini_tts_client.h"
#include "quillsong/infrastructure/providers/gemini_voices_client.h"
#include "quillsong/tools/fake_gemini_server.h"

#include <set>
#include <string>
#include <vector>

namespace quillsong {
namespace {

using fakes::FakeGeminiServer;

GeminiClientOptions options_of(const FakeGeminiServer& server) {
    GeminiClientOptions options;
    options.base_url = server.base_url();
    // A single attempt makes errors surface at once and keeps the request counts exact: one
    // request per page or call.
    options.retry.max_attempts = 1;
    return options;
}

class VoicesClientTest : public ::testing::Test {
  protected:
    // Must stay first: members are initialised in declaration order, and both clients read the
    // server's base_url.
    FakeGeminiServer server;
    GeminiVoicesClient voices{"voices-key", options_of(server)};
    GeminiRestClient rest{"voices-key", options_of(server)};
};

TEST_F(VoicesClientTest, ListingReadsEveryPageWithTheFilters) {
    struct Case {
        GeminiVoiceFilter filter;
        std::size_t count;
        std::size_t pages;
    };
    // Pages are the count divided by the page size, rounded up: 150 voices at 40 give 4 pages, 30
    // at 7 give 5, and 28 at 100 fit in one. The last case leaves page_size at its default.
    const std::vector<Case> cases = {
        {{.page_size = 40}, 150, 4},
        {{.language_code = "km", .page_size = 7}, 30, 5},
        {{.language_code = "en", .gender = "female", .page_size = 100}, 28, 1},
        {{.search = "warm"}, 5, 1},
    };
    for (const Case& c : cases) {
        server.clear_requests();
        const std::vector<GeminiVoice> listed = voices.list(c.filter);
        EXPECT_EQ(listed.size(), c.count) << c.filter.language_code << c.filter.search;
        EXPECT_EQ(server.request_count(), c.pages) << c.filter.language_code;
        std::set<std::string> ids;
        for (const GeminiVoice& voice : listed) {
            ids.insert(voice.id);
            if (!c.filter.language_code.empty()) {
                // A prefix match, because the filter may be a bare language such as "km" while a
                // voice carries a longer code such as "km-KH".
                EXPECT_EQ(voice.language_code.rfind(c.filter.language_code, 0), 0u) << voice.id;
            }
        }
        // The set drops repeated ids, so equal sizes mean that no voice came back on two pages.
        EXPECT_EQ(ids.size(), listed.size()) << "no voice twice across pages";
    }
    // The log is cleared at the start of each case, so its first entry here belongs to the last
    // case, the search for "warm".
    const auto first = server.requests().front();
    EXPECT_EQ(first.path, "/v1beta/voices");
    EXPECT_NE(first.query.find("search=warm"), std::string::npos) << first.query;
}

TEST_F(VoicesClientTest, ADesignedVoiceIsListedFirstSpeaksWithItsOwnVoiceAndCanBeDeleted) {
    const std::string description =
        "A warm, calm Cambodian teacher in her forties, speaking clear Khmer.";
    const GeminiVoice made = voices.design({.display_name = "Sokha",
                                            .description = description,
                                            .model = "gemini-3.8-flash-tts",
                                            .gender = "female",
                                            .language_code = "km-KH"});
    EXPECT_EQ(made.id.rfind("voice_", 0), 0u);
    EXPECT_EQ(made.type, "prompted");
    EXPECT_EQ(made.description, description);
    EXPECT_FALSE(made.expire_time.empty());
    // A plain WAV header takes 44 bytes, so a longer sample holds actual audio.
    ASSERT_GT(made.sample_audio.size(), 44u);
    EXPECT_EQ(made.sample_audio.substr(0, 4), "RIFF");
    // Read before any further call, while the design request is still the latest in the log.
    const Json sent = server.requests().back().json();
    EXPECT_EQ(sent["store"], true);
    EXPECT_EQ(sent["voice"]["type"], "prompted");
    EXPECT_EQ(sent["voice"]["display_name"], "Sokha");
    EXPECT_EQ(sent["voice"]["prompted"]["input"], description);

    const std::vector<GeminiVoice> listed = voices.list({.language_code = "km"});
    // The 30 Khmer voices of the listing test plus the new one. ASSERT stops the test here on a
    // mismatch, before front() is used on a possibly empty list.
    ASSERT_EQ(listed.size(), 31u);
    EXPECT_EQ(listed.front().id, made.id);
    EXPECT_TRUE(listed.front().custom());
    EXPECT_TRUE(listed.front().sample_audio.empty()) << "listings carry no samples";
    // Fetching one voice brings back the sample that the listing leaves out.
    EXPECT_EQ(voices.get(made.id).sample_audio, made.sample_audio);

    // The id speaks where a prebuilt name goes, with a voice of its own.
    const auto speak = [&](const std::string& voice) {
        const auto answer = rest.generate_content(gemini_speech_request(
            "gemini-3.8-flash-tts", SpeechRequest{.text = "Hello there."}, voice));
        // Every level is dereferenced unchecked, which relies on the fake giving a complete
        // answer; a refused request throws earlier, in generate_content.
        return answer->candidates->at(0).content->parts->at(0).inline_data->data;
    };
    const std::string designed = speak(made.id);
    EXPECT_NE(designed, speak("Kore"));
    // The log of generation requests starts with the designed voice, since it spoke before Kore
    // and the list and design calls are not counted among them.
    EXPECT_EQ(server.generate_requests().front().voice(), made.id);
    EXPECT_EQ(server.generate_requests().front().json()["generationConfig"]["speechConfig"]
                                                       ["voiceConfig"]["voice"],
              made.id);

    voices.remove(made.id);
    // Back to the 30 built-in voices, so the deletion took effect on the server.
    EXPECT_EQ(voices.list({.language_code = "km"}).size(), 30u);
    try {
        voices.get(made.id);
        FAIL() << "a deleted voice is gone";
    } catch (const GeminiApiError& error) {
        EXPECT_EQ(error.http_status(), 404);
        EXPECT_NE(std::string(error.what()).find("The voice " + made.id + " is not among"),
                  std::string::npos)
            << error.what();
    }
    // A deleted id no longer speaks.
    EXPECT_THROW(speak(made.id), GeminiApiError);
}

TEST_F(VoicesClientTest, BadDesignsAndIdsFailBeforeAnyRequest) {
    // A description of blanks alone counts as missing.
    EXPECT_THROW(voices.design({.display_name = "x", .description = "  "}), InvalidArgumentError);
    // An id holding path segments would change the request path, so it is refused before a URL is
    // used.
    EXPECT_THROW(voices.get("../files/abc"), InvalidArgumentError);
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(SpeechLanguageCode, SentOnlyWhenFixedAndTakenByTheModel) {
    struct Case {
        std::string model;
        std::string code;
        bool sent;
    };
    // The field goes out only if a code is given and the model takes one: the empty code is left
    // out for a model that accepts codes, and "km-KH" is left out for the 3.1 preview model.
    for (const Case& c :
         {Case{"gemini-3.8-flash-tts", "km-KH", true},
          Case{"gemini-3.8-flash-lite-tts", "en-US", true}, Case{"gemini-3.8-flash-tts", "", false},
          Case{"gemini-3.1-flash-tts-preview", "km-KH", false}}) {
        // Goes through the serialised text and back, so the check sees what would be sent and not
        // the request structure.
        const Json body = Json::parse(gemini_request_json(
            gemini_speech_request(c.model, SpeechRequest{.text = "x"}, "Kore", c.code)));
        const Json& speech = body["generationConfig"]["speechConfig"];
        EXPECT_EQ(speech.contains("languageCode"), c.sent) << c.model << " " << c.code;
        if (c.sent) {
            EXPECT_EQ(speech["languageCode"], c.code);
        }
    }
}

}  // namespace
}  // namespace quillsong
