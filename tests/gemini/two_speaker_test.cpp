// Two-speaker speech requests: the client's wire shape (multiSpeakerVoiceConfig, one text part
// per turn naming its speaker) and the fake's answers - each part spoken in its speaker's voice
// and logged; the requests the API refuses refused with 400 INVALID_ARGUMENT.

#include <gtest/gtest.h>

#include "quillsong/infrastructure/providers/gemini_rest_client.h"
#include "quillsong/tools/fake_gemini_server.h"

#include <string>
#include <utility>
#include <vector>

namespace quillsong {
namespace {

using fakes::FakeGeminiServer;

using Turns = std::vector<std::pair<std::string, std::string>>;  // speaker, text

// Builds the request by hand, one text part per turn in order, with voices mapping each speaker to
// a voice. It does not check that the two agree, which lets the refusal test below build faulty
// requests with the same helper.
GeminiGenerateRequest two_speaker_request(const std::string& model, const Turns& turns,
                                          std::vector<std::pair<std::string, std::string>> voices) {
    GeminiGenerateRequest request;
    request.model = model;
    // parts starts as an empty vector and not as an unset value, so the loop may push into it.
    GeminiContent content{"user", std::vector<GeminiPart>{}};
    for (const auto& [speaker, text] : turns) {
        GeminiPart part = GeminiPart::from_text(text);
        // Set even when the name is empty, so that a part without a speaker reaches the server as
        // such.
        part.speaker = speaker;
        content.parts->push_back(std::move(part));
    }
    request.contents.push_back(std::move(content));
    GeminiGenerationConfig config;
    config.response_modalities = {"AUDIO"};
    GeminiSpeechConfig speech;
    // Selects the {"voice": ...} form for each speaker. It accepts designed ids such as
    // voice_mara01 as well as prebuilt names.
    speech.voice_field = true;
    speech.speakers = std::move(voices);
    config.speech_config = speech;
    request.config = config;
    return request;
}

GeminiClientOptions options_for(const FakeGeminiServer& server) {
    GeminiClientOptions options;
    options.base_url = server.base_url();
    // Caps the time spent waiting between retries, so a failing request cannot hold up the test
    // for long.
    options.retry.max_total_wait_sec = 0.5;
    return options;
}

TEST(TwoSpeakers, EachPartIsSpokenInItsSpeakersVoiceAndLogged) {
    FakeGeminiServer server;
    GeminiRestClient client("key", options_for(server));
    // Narrator speaks first and last, which shows that a voice is chosen by the speaker's name and
    // not by the position of the turn.
    const Turns turns = {{"Narrator", "The door opened."},
                         {"Mara", "You will not get across tonight."},
                         {"Narrator", "she said."}};
    const auto response = client.generate_content(two_speaker_request(
        "gemini-3.8-flash-tts", turns, {{"Narrator", "Charon"}, {"Mara", "voice_mara01"}}));
    ASSERT_TRUE(response.has_value());

    const Json sent = server.generate_requests().at(0).json();
    EXPECT_EQ(sent["generationConfig"]["speechConfig"], Json::parse(R"({
        "multiSpeakerVoiceConfig": {"speakerVoiceConfigs": [
            {"speaker": "Narrator", "voiceConfig": {"voice": "Charon"}},
            {"speaker": "Mara", "voiceConfig": {"voice": "voice_mara01"}}]}})"));
    // Part 1 is Mara's turn. Its speaker travels in speech_metadata next to the text, so the name
    // is not part of what is spoken.
    EXPECT_EQ(sent["contents"][0]["parts"][1],
              Json::parse(R"({"text": "You will not get across tonight.",
                              "speech_metadata": {"speaker": "Mara"}})"));

    const auto parts = server.spoken_parts();
    // Stops the test on a wrong count, since the loop below uses the same index for turns and
    // expected.
    ASSERT_EQ(parts.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Narrator", "Charon"}, {"Mara", "voice_mara01"}, {"Narrator", "Charon"}};
    std::string pcm;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(std::make_pair(parts[i].speaker, parts[i].voice), expected[i]) << i;
        EXPECT_EQ(parts[i].text, turns[i].second);
        const std::string part_pcm = fakes::fake_speech_pcm(turns[i].second, expected[i].second);
        // The fake counts 48000 bytes of PCM as one second, so a part of 24000 bytes lasts 0.5 s.
        EXPECT_DOUBLE_EQ(parts[i].seconds, static_cast<double>(part_pcm.size()) / 48000.0);
        pcm += part_pcm;
    }
    // The answer is the three parts, one after another, each in its own voice.
    const auto& data = response->candidates->at(0).content->parts->at(0).inline_data->data;
    // Skips the 44 bytes of the WAV header. The rest must equal the joined parts exactly, with no
    // silence or second header between them.
    EXPECT_EQ(data.substr(44), pcm);
}

TEST(TwoSpeakers, RequestsTheApiRefusesAreRefused) {
    FakeGeminiServer server;
    GeminiRestClient client("key", options_for(server));
    struct Case {
        const char* name;
        std::string model;
        Turns turns;
        std::vector<std::pair<std::string, std::string>> voices;
        std::string message;
    };
    // The first two cases are refused for the number of configured voices, although their only
    // turn names a valid speaker. The repeated speaker passes that count with two entries and
    // fails on uniqueness. The unknown and empty speakers have a valid voice list but a turn that
    // matches none of it. Each message is a fragment that tells these refusals apart.
    const std::vector<Case> cases = {
        {"three speakers",
         "gemini-3.8-flash-tts",
         {{"A", "One."}},
         {{"A", "Kore"}, {"B", "Puck"}, {"C", "Charon"}},
         "exactly 2"},
        {"one speaker", "gemini-3.8-flash-tts", {{"A", "One."}}, {{"A", "Kore"}}, "exactly 2"},
        {"unknown speaker",
         "gemini-3.8-flash-tts",
         {{"A", "One."}, {"Z", "Two."}},
         {{"A", "Kore"}, {"B", "Puck"}},
         "Speaker 'Z'"},
        {"a part without a speaker",
         "gemini-3.8-flash-tts",
         {{"", "One."}},
         {{"A", "Kore"}, {"B", "Puck"}},
         "Speaker ''"},
        {"the same speaker twice",
         "gemini-3.8-flash-tts",
         {{"A", "One."}},
         {{"A", "Kore"}, {"A", "Puck"}},
         "its own non-empty speaker"},
        {"a model that takes one speaker",
         "gemini-3.1-flash-tts-preview",
         {{"A", "One."}},
         {{"A", "Kore"}, {"B", "Puck"}},
         "not supported"},
    };
    for (const Case& c : cases) {
        try {
            client.generate_content(two_speaker_request(c.model, c.turns, c.voices));
            // ADD_FAILURE records the miss and goes on, so the remaining cases still run; FAIL
            // would leave the test.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const GeminiApiError& error) {
            EXPECT_EQ(error.http_status(), 400) << c.name;
            EXPECT_EQ(error.status(), "INVALID_ARGUMENT") << c.name;
            // Searches for a fragment, since the error text may hold more than the server's own
            // message.
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << c.name << ": " << error.what();
        }
    }
    // The log was never cleared, so this covers all the cases: a refused request is turned down
    // whole, with no valid part spoken first.
    EXPECT_TRUE(server.spoken_parts().empty());
}

}  // namespace
}  // namespace quillsong
