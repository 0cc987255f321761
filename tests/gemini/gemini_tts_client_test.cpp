/*
 * Runs the speech client against a local fake server and checks both what it sends and what it
 * makes of the answers. A test queues replies, calls synthesize_pcm (which throws on failure) or
 * synthesize (which returns a take carrying the failure text), then reads the server's request
 * log. With nothing queued the fake answers with ordinary speech, so a test queues only the
 * replies that must differ. The runtime key is process-wide state and has to be set before a
 * client is built, because the constructor reads it.
 */
#include <gtest/gtest.h>

#include "quillsong/common/errors.h"
#include "quillsong/common/json.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/providers/gemini_tts_client.h"
#include "quillsong/tools/fake_gemini_server.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quillsong {
namespace {

using fakes::FakeGeminiServer;
using fakes::FakeReply;
using Kind = fakes::FakeReply::Kind;

constexpr const char* kKey = "tts-key-0987";
constexpr double kDelay = 0.2;  // the back-off base for tests (the studio's is 2.0 s)

config::TTSConfig tts_config() {
    config::TTSConfig cfg;
    cfg.model = "gemini-2.5-pro-preview-tts";
    cfg.voice_name = "Puck";
    return cfg;
}

// Two retry layers are shortened separately: retry_delay_sec spaces the speech client's repeats
// after unusable answers, while api.retry governs the REST layer underneath, which repeats
// rate-limited requests.
GeminiTTSClientOptions options_for(const FakeGeminiServer& server) {
    GeminiTTSClientOptions options;
    options.retry_delay_sec = kDelay;
    options.api.base_url = server.base_url();
    options.api.retry.initial_backoff_sec = 0.05;
    options.api.retry.max_backoff_sec = 0.1;
    return options;
}

// Seconds between two arrivals as the server saw them; a must be the earlier request, otherwise
// the result is negative.
double gap(const fakes::FakeRequest& a, const fakes::FakeRequest& b) {
    return std::chrono::duration<double>(b.received_at - a.received_at).count();
}

// The fake speaks only what follows the TRANSCRIPT line for this prompt, trailing newline
// included, so expected PCM must be built from "Speak this sentence, please.\n" and not from the
// whole prompt.
const std::string kPrompt = "VOICE_PROFILE:\nwarm\nTRANSCRIPT:\nSpeak this sentence, please.\n";

class GeminiTTSTest : public ::testing::Test {
  protected:
    // Runs before the test body and so before the first client() call, which is when the key is
    // read.
    void SetUp() override { config::set_runtime_api_key(kKey); }
    // The key outlives the fixture, so it is reset here to keep one test's key from reaching the
    // next.
    void TearDown() override { config::set_runtime_api_key(""); }

    // Turns the thrown Error into its text so that tests can compare messages directly. Exceptions
    // of other types pass through and fail the test. Without a probe argument an empty CancelProbe
    // is passed, which means the call cannot be cancelled.
    std::string failure_of(const CancelProbe& probe = {}) {
        try {
            client().synthesize_pcm(kPrompt, probe);
        } catch (const Error& error) {
            return error.what();
        }
        // A marker that equals none of the expected messages, so an unexpected success shows up as
        // a readable mismatch.
        return "<no error>";
    }

    // Built on first use and then kept, so a test can still change the key or the server before
    // that call, and later calls share the same client and its connection.
    GeminiTTSClient& client() {
        if (!client_) {
            client_ = std::make_unique<GeminiTTSClient>(tts_config(), options_for(server));
        }
        return *client_;
    }

    // Declared before client_ because members are destroyed in reverse order: the client goes
    // first, while its server still exists.
    FakeGeminiServer server;
    std::unique_ptr<GeminiTTSClient> client_;
};

TEST_F(GeminiTTSTest, SendsTheSpeechRequestAndReturnsThePcm) {
    const std::string pcm = client().synthesize_pcm(kPrompt);
    EXPECT_EQ(pcm, fakes::fake_speech_pcm("Speak this sentence, please.\n", "Puck"));

    const auto requests = server.generate_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1beta/models/gemini-2.5-pro-preview-tts:generateContent");
    EXPECT_EQ(requests[0].header("x-goog-api-key"), kKey);
    const Json body = requests[0].json();
    EXPECT_EQ(body["contents"][0]["parts"][0]["text"], kPrompt);
    EXPECT_EQ(body["generationConfig"]["responseModalities"], Json::array({"AUDIO"}));
    EXPECT_EQ(
        body["generationConfig"]["speechConfig"]["voiceConfig"]["prebuiltVoiceConfig"]["voiceName"],
        "Puck");
    EXPECT_EQ(body.size(), 2u);  // contents and generationConfig, nothing else
}

TEST_F(GeminiTTSTest, WithoutAKeyNoClientIsMade) {
    config::set_runtime_api_key("");
    try {
        // The constructor itself must throw; FAIL is reached only if it returns.
        GeminiTTSClient client(tts_config(), options_for(server));
        FAIL() << "expected the missing-key error";
    } catch (const RuntimeError& error) {
        EXPECT_STREQ(error.what(), config::kMissingApiKeyMessage);
    }
}

// Every answer without usable audio is tried again, three requests in all; the take then carries
// the last answer's fault instead of audio (synthesize_pcm throws it).
TEST_F(GeminiTTSTest, AnswerFaultsAreRetriedThenGiveTheirMessages) {
    struct Case {
        FakeReply reply;
        std::string message;
    };
    // Each reply lacks one more level of the answer than the next, from no body at all down to
    // empty audio data, and each level has its own message. The last one is JSON cut off in the
    // middle: its text is 28 characters once the escaped quotes are counted singly, which is the
    // size the message reports.
    const std::vector<Case> cases = {
        {FakeReply::of(Kind::kEmptyBody), "Gemini TTS returned empty response (resp is None)."},
        {FakeReply::of(Kind::kNoCandidates), "Gemini TTS returned no candidates."},
        {FakeReply::of(Kind::kNoContent), "Gemini TTS candidate has no content."},
        {FakeReply::of(Kind::kNoParts), "Gemini TTS content has no parts."},
        {FakeReply::of(Kind::kNoInlineData), "Gemini TTS part has no inline_data."},
        {FakeReply::of(Kind::kEmptyData), "Gemini TTS inline_data has no audio data."},
        {FakeReply::raw_body("{\"candidates\": [{\"content\": "),
         "The Gemini API returned an unreadable answer to generateContent (28 bytes)."},
    };
    for (const auto& c : cases) {
        server.clear_requests();
        server.clear_replies();
        // Three copies, one per attempt. With fewer, a later attempt would find the queue empty,
        // get ordinary speech and succeed.
        server.push(c.reply, 3);
        EXPECT_EQ(failure_of(), c.message);
        EXPECT_EQ(server.generate_requests().size(), 3u) << c.message;

        server.clear_requests();
        // The replies need no clearing here, since the three requests just counted have used them
        // up. This second round takes the path that returns a take instead of throwing.
        server.push(c.reply, 3);
        const SpeechTake take = client().synthesize(SpeechRequest{.text = kPrompt});
        EXPECT_FALSE(take.has_audio());
        EXPECT_TRUE(take.pcm.empty());
        EXPECT_EQ(take.failure, c.message);
    }
}

TEST_F(GeminiTTSTest, AStalledRequestIsAbandonedAndRetried) {
    GeminiTTSClientOptions options = options_for(server);
    // Must stay below the 4 s hang, so that the client's timeout ends the request before the
    // server does. The message quotes this value as "1 s".
    options.api.stall_timeout_sec = 1.0;
    GeminiTTSClient stalling(tts_config(), options);
    server.push(FakeReply::hang(4.0), 3);
    const auto start = std::chrono::steady_clock::now();
    const SpeechTake take = stalling.synthesize(SpeechRequest{.text = kPrompt});
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(take.failure, "The Gemini API sent nothing for 1 s; the request was abandoned.");
    EXPECT_EQ(server.generate_requests().size(), 3u);
    EXPECT_LT(elapsed, 10.0);  // three stalls of about a second, not three hangs

    // A stall followed by an answer gives the answer.
    server.clear_replies();
    server.clear_requests();
    // Only the first attempt hangs; the second finds the queue empty and is answered, which gives
    // the two requests counted below.
    server.push(FakeReply::hang(4.0));
    EXPECT_TRUE(stalling.synthesize(SpeechRequest{.text = kPrompt}).has_audio());
    EXPECT_EQ(server.generate_requests().size(), 2u);
}

// One request layout per generation, from the model catalogue.
TEST_F(GeminiTTSTest, RequestLayoutFollowsTheModelsGeneration) {
    const SpeechRequest request{.text = "Speak this sentence, please.",
                                .style = "Calm teacher. Medium pace."};
    // verbatim marks models that take the style as speech metadata beside the text and name the
    // voice in a plain "voice" field. The others get prebuiltVoiceConfig and no metadata. A model
    // the catalogue does not know is treated as verbatim.
    struct Case {
        std::string model;
        bool verbatim;
    };
    for (const Case& c :
         {Case{"gemini-3.8-flash-tts", true}, Case{"gemini-3.8-flash-lite-tts", true},
          Case{"a-model-nobody-knows", true}, Case{"gemini-2.5-flash-preview-tts", false}}) {
        server.clear_requests();
        config::TTSConfig cfg = tts_config();
        cfg.model = c.model;
        // The model is part of the config given at construction, so each case needs a client of
        // its own.
        GeminiTTSClient model_client(cfg, options_for(server));
        const SpeechTake take = model_client.synthesize(request);
        ASSERT_TRUE(take.has_audio()) << c.model << ": " << take.failure;
        EXPECT_EQ(take.finish_reason, "STOP");
        // Verbatim models speak the whole text part; both answers end up as the same PCM.
        EXPECT_EQ(take.pcm, fakes::fake_speech_pcm(request.text, "Puck")) << c.model;

        const auto sent = server.generate_requests().at(0);
        EXPECT_EQ(sent.model(), c.model);
        const Json body = sent.json();
        const Json& part = body["contents"][0]["parts"][0];
        // Holds for both layouts: the style is never mixed into the spoken text.
        EXPECT_EQ(part["text"], request.text);
        const Json& voice = body["generationConfig"]["speechConfig"]["voiceConfig"];
        if (c.verbatim) {
            EXPECT_EQ(sent.speech_style(), request.style) << c.model;
            EXPECT_EQ(voice, Json({{"voice", "Puck"}}));
        } else {
            EXPECT_FALSE(part.contains("speech_metadata")) << c.model;
            EXPECT_EQ(voice, Json({{"prebuiltVoiceConfig", {{"voiceName", "Puck"}}}}));
        }
        // The sampling fields must be absent, not merely null or set to a default.
        for (const char* sampling : {"temperature", "topP", "topK"}) {
            EXPECT_FALSE(body["generationConfig"].contains(sampling));
        }
    }
}

TEST_F(GeminiTTSTest, EmptyAnswersAreRetriedWithGrowingWaits) {
    server.push(FakeReply::of(Kind::kNoCandidates), 3);
    EXPECT_EQ(failure_of(), "Gemini TTS returned no candidates.");
    const auto requests = server.generate_requests();
    ASSERT_EQ(requests.size(), 3u);
    // The wait grows with the attempt: at least 0.2 s before the second request and 0.4 s before
    // the third. Only lower bounds are checked, since a busy machine can add delay but not remove
    // it.
    EXPECT_GE(gap(requests[0], requests[1]), 1 * kDelay);
    EXPECT_GE(gap(requests[1], requests[2]), 2 * kDelay);

    // A success on the third attempt is returned.
    server.clear_requests();
    server.push(FakeReply::of(Kind::kNoContent));
    server.push(FakeReply::of(Kind::kNoCandidates));
    // A tone differs from the speech the fake gives by default, so equality proves that this third
    // reply was the one returned.
    server.push(FakeReply::tone(300, 0.5));
    EXPECT_EQ(client().synthesize_pcm(kPrompt), fakes::fake_tone_pcm(300, 0.5));
    EXPECT_EQ(server.generate_requests().size(), 3u);
}

TEST_F(GeminiTTSTest, BlockedPromptSaysSo) {
    server.push(FakeReply::of(Kind::kBlocked), 3);
    const std::string message = failure_of();
    // rfind with position 0 matches only at the start, so the usual message must come first and
    // the block reason after it.
    EXPECT_EQ(message.rfind("Gemini TTS returned no candidates.", 0), 0u) << message;
    EXPECT_NE(message.find("blocked (blockReason: PROHIBITED_CONTENT)"), std::string::npos);
}

TEST_F(GeminiTTSTest, OnlyTheFirstPartIsReturned) {
    server.push(FakeReply::of(Kind::kTwoParts));
    const std::string pcm = client().synthesize_pcm(kPrompt);
    // The expected PCM is one tone alone; audio from the second part would make the result longer.
    EXPECT_EQ(pcm, fakes::fake_tone_pcm(220, 0.5));
}

TEST_F(GeminiTTSTest, WavAnswersGiveTheirSamples) {
    server.push(FakeReply::riff_wav());
    // Equal to the raw PCM of the other tests, so the WAV header has been taken off.
    EXPECT_EQ(client().synthesize_pcm(kPrompt),
              fakes::fake_speech_pcm("Speak this sentence, please.\n", "Puck"));

    server.push(FakeReply::riff_wav(16000));
    const std::string message = failure_of();
    EXPECT_NE(message.find("unsupported format (16000 Hz"), std::string::npos) << message;
    // The log was not cleared in between: one request is the successful WAV above, the other the
    // 16000 Hz answer.
    EXPECT_EQ(server.generate_requests().size(), 2u);  // not retried
}

TEST_F(GeminiTTSTest, ApiErrorsPassThroughWithoutRetriesOfTheirOwn) {
    // A model that is no longer served: one request, and the catalogue's replacement named.
    server.set_retired_models({"gemini-2.5-pro-preview-tts"});
    EXPECT_EQ(failure_of(),
              "The speech model gemini-2.5-pro-preview-tts is no longer available. Choose "
              "gemini-3.8-flash-tts (Settings, --model, or DEFAULT_MODEL).");
    EXPECT_EQ(server.generate_requests().size(), 1u);
    // Lifts the retirement, otherwise the requests below would fail on the model before reaching
    // their queued replies.
    server.set_retired_models({});

    // A refused request is not retried either, and its message is shown.
    server.clear_requests();
    server.push(FakeReply::http_error(400, "Invalid value at 'generation_config.temperature'"));
    const std::string refused = failure_of();
    EXPECT_NE(refused.find("Invalid value at 'generation_config.temperature'"), std::string::npos)
        << refused;
    EXPECT_EQ(server.generate_requests().size(), 1u);

    // The REST layer's own retry of a rate limit, then success.
    server.clear_requests();
    // One reply only: the first request is refused, the repeat gets ordinary speech, two requests
    // in all.
    server.push(FakeReply::rate_limited("0.1s"));
    EXPECT_FALSE(client().synthesize_pcm(kPrompt).empty());
    EXPECT_EQ(server.generate_requests().size(), 2u);
}

TEST_F(GeminiTTSTest, ProbeTrueBeforehandSendsNothing) {
    EXPECT_EQ(failure_of([] { return true; }), kTTSCancelledMessage);
    // Counts requests of every kind, not just generation, so the probe is asked before anything
    // goes out.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(GeminiTTSTest, StopDuringARequestReturnsAtOnce) {
    server.push(FakeReply::hang(30));
    std::atomic<bool> stop{false};
    // Sets the flag from another thread while the main one is blocked in the request, so the probe
    // has to be polled during the wait and not only between attempts.
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const std::string message = failure_of([&stop] { return stop.load(); });
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // failure_of returns normally even when the call throws an Error, so the join is reached. It
    // must come before stop goes out of scope, and a joinable std::thread may not be destroyed.
    stopper.join();
    EXPECT_EQ(message, kTTSCancelledMessage);
    EXPECT_LT(elapsed, 10.0);  // long before the hang ends
    // A cancelled request is not tried again.
    EXPECT_EQ(server.generate_requests().size(), 1u);

    // The client serves the next request normally.
    EXPECT_FALSE(client().synthesize_pcm(kPrompt, [] { return false; }).empty());
}

// One client serves a run; its requests one after another travel over one kept-alive connection,
// with a probe (each request on a thread of its own) as without one.
TEST_F(GeminiTTSTest, ARunsRequestsShareOneConnection) {
    for (int i = 0; i < 10; ++i) {
        const CancelProbe probe = [] { return false; };
        EXPECT_FALSE(client().synthesize_pcm(kPrompt, i % 2 == 0 ? probe : CancelProbe{}).empty());
    }
    EXPECT_EQ(server.generate_requests().size(), 10u);
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(GeminiTTSTest, WithAProbeThatStaysFalseTheAnswerArrives) {
    server.set_latency(0.7);  // longer than two poll slices
    EXPECT_EQ(client().synthesize_pcm(kPrompt, [] { return false; }),
              fakes::fake_speech_pcm("Speak this sentence, please.\n", "Puck"));
}

TEST_F(GeminiTTSTest, KeyIsTakenAtConstruction) {
    // The call matters although its result is dropped: client() builds lazily, so without it the
    // client would first be made after the key change and take the later key.
    client();  // built with kKey
    config::set_runtime_api_key("a-later-key");
    client().synthesize_pcm(kPrompt);
    EXPECT_EQ(server.generate_requests().at(0).header("x-goog-api-key"), kKey);
}

}  // namespace
}  // namespace quillsong
