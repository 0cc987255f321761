/*
 * Runs the Gemini REST client against a fake server held in the test and checks both ends: the
 * requests that arrived and the answers or errors the caller got. A test typically pushes scripted
 * replies, calls the client, then reads the server's recorded requests or their count. Scripted
 * replies are used up in the order they were pushed, one per attempt, and once they run out the
 * fake answers normally. A wrong retry therefore shows up twice, as a higher request count and as
 * a success where an error was expected. The last parts cover file uploads, the parsing of long
 * audio answers without a server, and batch jobs that are created, polled and read back.
 */
#include <gtest/gtest.h>

#include "quillsong/common/errors.h"
#include "quillsong/common/logging.h"
#include "quillsong/common/sha256.h"
#include "quillsong/infrastructure/http/request_limiter.h"
#include "quillsong/infrastructure/providers/base64.h"
#include "quillsong/infrastructure/providers/gemini_rest_client.h"
#include "quillsong/tools/fake_gemini_server.h"
#include "support/test_env.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillsong {
namespace {

using fakes::FakeGeminiServer;
using fakes::FakeReply;
using Kind = fakes::FakeReply::Kind;

// A distinctive value, so that finding it in a path, a body, an error message or a log record can
// only mean that the key itself got there.
constexpr const char* kKey = "test-key-5Ecr3t";

// Shared settings for clients that talk to the fake. They keep retry waits short but leave the
// number of attempts at its default; tests that depend on an exact number set max_attempts
// themselves.
GeminiClientOptions fast_options(const FakeGeminiServer& server) {
    GeminiClientOptions options;
    options.base_url = server.base_url();
    options.connect_timeout_sec = 2.0;
    options.request_timeout_sec = 20.0;
    options.retry.initial_backoff_sec = 0.05;
    options.retry.max_backoff_sec = 0.2;
    // The waiting budget decides how a delay named by the server is treated: 0.4 s fits and is
    // waited out, 120 s does not and fails at once. CancellationReachesARetryWait raises it for
    // this reason.
    options.retry.max_total_wait_sec = 5.0;
    return options;
}

// Returns the message of the exception the call throws. If nothing is thrown, the result is a
// marker that holds none of the texts the tests look for, so the following check fails and prints
// it. A check that something is absent would pass on the marker, so it needs a positive check
// beside it.
std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<no error>";
}

bool contains(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

// A probe that turns true after the given time.
CancelProbe cancel_after(double seconds) {
    // The clock starts when the probe is made, not when it is first asked. Tests build it in the
    // argument list of the call, so the delay covers the whole request.
    const auto start = std::chrono::steady_clock::now();
    // Both values are captured by copy because the probe is used after this function has returned.
    return [start, seconds] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
               seconds;
    };
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The server must be declared before the client: members are initialised in this order and the
// client reads the server's address, and on destruction the client goes first. GoogleTest builds a
// new fixture for each test, so scripted replies and counts do not carry over.
class GeminiRestTest : public ::testing::Test {
  protected:
    FakeGeminiServer server;
    GeminiRestClient client{kKey, fast_options(server)};
};

TEST_F(GeminiRestTest, SpeechRequestHasTheWireShape) {
    const auto response = client.generate_content(GeminiGenerateRequest::speech(
        "gemini-2.5-pro-preview-tts", "TRANSCRIPT:\nHello.\n", "Kore"));
    ASSERT_TRUE(response.has_value());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1beta/models/gemini-2.5-pro-preview-tts:generateContent");
    // The key travels in a header, so the URL carries no query at all.
    EXPECT_EQ(request.query, "");
    EXPECT_EQ(request.header("x-goog-api-key"), kKey);
    EXPECT_EQ(request.header("content-type"), "application/json");
    // Parsed JSON is compared, so spacing and key order do not matter, but a missing or additional
    // field fails the test.
    const Json expected = Json::parse(R"({
        "contents": [{"role": "user", "parts": [{"text": "TRANSCRIPT:\nHello.\n"}]}],
        "generationConfig": {
            "responseModalities": ["AUDIO"],
            "speechConfig": {"voiceConfig": {"prebuiltVoiceConfig": {"voiceName": "Kore"}}}
        }
    })");
    EXPECT_EQ(request.json(), expected);
    EXPECT_FALSE(contains(request.path + request.query + request.body, kKey));

    const auto& part = response->candidates->at(0).content->parts->at(0);
    ASSERT_TRUE(part.inline_data.has_value());
    EXPECT_EQ(part.inline_data->mime_type, "audio/L16;codec=pcm;rate=24000");
    // The data is already decoded from Base64 here. The fake speaks only what follows the
    // "TRANSCRIPT:" line, which is why the expected audio is made from "Hello.\n" alone.
    EXPECT_EQ(part.inline_data->data, fakes::fake_speech_pcm("Hello.\n", "Kore"));
    EXPECT_EQ(response->candidates->at(0).finish_reason, "STOP");
}

TEST_F(GeminiRestTest, InlineAndFilePartsAreSentInCamelCase) {
    GeminiGenerateRequest request;
    // The model may be given with its "models/" prefix; the path checked below shows that the
    // prefix is not doubled.
    request.model = "models/gemini-2.5-flash";
    // The image bytes contain a zero byte, so the string needs its explicit length of 6; built
    // from the bare literal it would end after "PNG".
    request.contents.push_back(GeminiContent{
        "user", std::vector<GeminiPart>{
                    GeminiPart::from_inline_data("image/png", std::string("\x89PNG\x00\xff", 6)),
                    GeminiPart::from_file("video/mp4", "https://example/files/abc"),
                    GeminiPart::from_text("Extract ALL text visible in this image.")}});
    const auto response = client.generate_content(request);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->text(), "Text recognised in the image by the fake Gemini server.");

    const auto sent = server.requests().at(0);
    EXPECT_EQ(sent.path, "/v1beta/models/gemini-2.5-flash:generateContent");
    const Json parts = sent.json()["contents"][0]["parts"];
    // Six bytes give eight Base64 characters without padding. Requests use the standard alphabet,
    // with '/' rather than '_'.
    EXPECT_EQ(parts[0],
              Json::parse(R"({"inlineData": {"mimeType": "image/png", "data": "iVBORwD/"}})"));
    EXPECT_EQ(
        parts[1],
        Json::parse(
            R"({"fileData": {"mimeType": "video/mp4", "fileUri": "https://example/files/abc"}})"));
    // A config that was not set is left out of the body rather than sent as an empty object.
    EXPECT_FALSE(sent.json().contains("generationConfig"));
}

TEST_F(GeminiRestTest, AnswersAreParsed) {
    // Thoughts are left out of the text; URL-safe unpadded Base64 is accepted.
    server.push(FakeReply::raw_body(R"({"candidates": [{"content": {"role": "model", "parts": [
        {"text": "thinking...", "thought": true}, {"text": "ab"}, {"text": "c"},
        {"inlineData": {"mimeType": "audio/wav", "data": "-_-_AAE"}}]},
        "finishReason": "STOP"}], "usageMetadata": {"promptTokenCount": 3, "totalTokenCount": 9},
        "modelVersion": "m1", "responseId": "r1"})"));
    auto response = client.generate_content(GeminiGenerateRequest::text_prompt("m", "x"));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->text(), "abc");
    // Index 3 shows that the thought is still in the list of parts and is skipped only by text().
    // The seven characters "-_-_AAE" decode to five bytes: the first four give fb ff bf, the
    // remaining three give 00 01.
    EXPECT_EQ(response->candidates->at(0).content->parts->at(3).inline_data->data,
              std::string("\xfb\xff\xbf\x00\x01", 5));
    EXPECT_EQ(response->usage.prompt_token_count, 3);
    EXPECT_EQ(response->usage.total_token_count, 9);
    EXPECT_EQ(response->model_version, "m1");

    server.push(FakeReply::of(Kind::kBlocked));
    response = client.generate_content(GeminiGenerateRequest::text_prompt("m", "x"));
    ASSERT_TRUE(response.has_value());
    // A blocked prompt is an answer, not an error: the response has a value, its candidates are
    // absent and block_reason says why.
    EXPECT_FALSE(response->candidates.has_value());
    EXPECT_EQ(response->block_reason, "PROHIBITED_CONTENT");

    server.push(FakeReply::of(Kind::kNoParts));
    response = client.generate_content(GeminiGenerateRequest::text_prompt("m", "x"));
    // Here the candidate exists and its list of parts is present but empty, so text() gives an
    // empty string instead of failing.
    ASSERT_TRUE(response->candidates->at(0).content->parts.has_value());
    EXPECT_TRUE(response->candidates->at(0).content->parts->empty());
    EXPECT_EQ(response->text(), "");

    server.push(FakeReply::of(Kind::kEmptyBody));
    // An empty body and a JSON null both come back as no value, without an exception, so callers
    // must test the result before using it.
    EXPECT_FALSE(client.generate_content(GeminiGenerateRequest::text_prompt("m", "x")).has_value());
    server.push(FakeReply::raw_body("null"));
    EXPECT_FALSE(client.generate_content(GeminiGenerateRequest::text_prompt("m", "x")).has_value());

    server.push(FakeReply::raw_body(R"({"candidates": [)"));
    // Only one broken body was pushed. A retry would have received a normal answer and no error,
    // so this also shows that unreadable JSON is not retried.
    EXPECT_TRUE(contains(
        error_of([&] { client.generate_content(GeminiGenerateRequest::text_prompt("m", "x")); }),
        "unreadable answer"));
    server.push(FakeReply::raw_body(
        R"({"candidates": [{"content": {"parts": [{"inlineData": {"data": "%%%"}}]}}]})"));
    // '%' belongs to neither Base64 alphabet. Bad audio data makes the whole call throw instead of
    // yielding a part with partial data.
    EXPECT_THROW(client.generate_content(GeminiGenerateRequest::text_prompt("m", "x")),
                 RuntimeError);
}

// Errors that a repeat cannot cure must reach the caller after one request, with the HTTP status
// kept in the exception and a message that helps the user. For a 404 the message is built from the
// requested model and the setting to change.
TEST_F(GeminiRestTest, HttpErrorsFailAtOnceWithAUsefulMessage) {
    struct Case {
        FakeReply reply;
        int status;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {FakeReply::http_error(400, "Invalid value at 'contents'"),
         400,
         {"rejected the request", "HTTP 400 INVALID_ARGUMENT", "Invalid value at 'contents'"}},
        {FakeReply::http_error(403, "Permission denied"),
         403,
         {"refused access", "HTTP 403 PERMISSION_DENIED"}},
        {FakeReply::http_error(404, "models/nope is not found"),
         404,
         {"The text model nope is no longer available. Choose gemini-3.8-flash (TEXT_MODEL)."}},
        // A server message that quotes the key is shown without it.
        {FakeReply::http_error(400, std::string("bad key ") + kKey), 400, {"bad key ***"}},
    };
    for (const auto& c : cases) {
        server.clear_requests();
        server.push(c.reply);
        try {
            client.generate_content(GeminiGenerateRequest::text_prompt("nope", "x"));
            // FAIL records the failure and returns from the test; it throws nothing, so the
            // handler below cannot swallow it.
            FAIL() << "expected an error for " << c.status;
        } catch (const GeminiApiError& error) {
            EXPECT_EQ(error.http_status(), c.status);
            for (const auto& needle : c.expected) {
                EXPECT_TRUE(contains(error.what(), needle)) << error.what();
            }
            // Checked for each case, though only the last one has the server quote the key.
            EXPECT_FALSE(contains(error.what(), kKey)) << error.what();
        }
        EXPECT_EQ(server.request_count(), 1u) << "no retry for " << c.status;
    }
}

// Compares whole messages, since the wording tells the user which model to choose and where. Both
// reasons are covered: a model closed to new projects (403) and one shut down for everybody (404).
TEST_F(GeminiRestTest, ModelsAKeyMayNotUseNameTheirReplacementAfterOneRequest) {
    server.set_new_project(true);
    struct Case {
        GeminiGenerateRequest request;
        int status;
        std::string message;
    };
    GeminiGenerateRequest rewrite = GeminiGenerateRequest::text_prompt("gemini-2.5-flash", "x");
    // Changes only the setting named at the end of the message. The otherwise equal request in the
    // first case names TEXT_MODEL.
    rewrite.model_setting = "REWRITE_MODEL";
    const std::vector<Case> cases = {
        {GeminiGenerateRequest::text_prompt("gemini-2.5-flash", "x"), 403,
         "The text model gemini-2.5-flash is not available to this project (it is kept for "
         "projects that used it before). Choose gemini-3.8-flash (TEXT_MODEL)."},
        {rewrite, 403,
         "The text model gemini-2.5-flash is not available to this project (it is kept for "
         "projects that used it before). Choose gemini-3.8-flash (REWRITE_MODEL)."},
        {GeminiGenerateRequest::speech("gemini-2.5-pro-preview-tts", "Hello.", "Kore"), 403,
         "The speech model gemini-2.5-pro-preview-tts is not available to this project (it is "
         "kept for projects that used it before). Choose gemini-3.8-flash-tts (Settings, "
         "--model, or DEFAULT_MODEL)."},
        // Shut down for everybody: 404.
        {GeminiGenerateRequest::text_prompt("gemini-3.1-flash-lite-preview", "x"), 404,
         "The text model gemini-3.1-flash-lite-preview is no longer available. Choose "
         "gemini-3.1-flash-lite (TEXT_MODEL)."},
    };
    for (const Case& c : cases) {
        server.clear_requests();
        try {
            client.generate_content(c.request);
            FAIL() << "expected an error for " << c.request.model;
        } catch (const GeminiApiError& error) {
            EXPECT_EQ(error.http_status(), c.status);
            // One side is a C string and the other a std::string, so the comparison is by content
            // and must match in full.
            EXPECT_EQ(error.what(), c.message);
        }
        EXPECT_EQ(server.request_count(), 1u) << c.request.model;
    }
    // A project that used the 2.5 models before is still served; a routed id answers as its
    // replacement.
    server.set_new_project(false);
    // The same model and key that were refused with 403 above now succeed, so the refusal came
    // from the project's state and not from a fixed list in the client.
    EXPECT_TRUE(client.generate_content(GeminiGenerateRequest::text_prompt("gemini-2.5-flash", "x"))
                    .has_value());
    EXPECT_EQ(client.generate_content(GeminiGenerateRequest::text_prompt("gemini-3.7-flash", "x"))
                  ->model_version,
              "gemini-3.8-flash");
}

TEST_F(GeminiRestTest, SamplingParametersGoOnlyToModelsThatTakeThem) {
    // The loop variable is a std::string so that the comparisons with model names below compare
    // text and not pointers.
    for (const std::string model : {"gemini-3.8-flash", "gemini-3.6-flash", "gemini-3.5-flash-lite",
                                    "gemini-2.5-flash", "my-tuned-model"}) {
        server.clear_requests();
        GeminiGenerateRequest request = GeminiGenerateRequest::text_prompt(model, "x");
        // The config is optional and must be given a value before the arrow below may reach into
        // it.
        request.config = GeminiGenerationConfig{};
        request.config->temperature = 0.2;
        request.config->top_k = 40;
        ASSERT_TRUE(client.generate_content(request).has_value()) << model;
        const Json config = server.requests().at(0).json()["generationConfig"];
        // Only these two of the five models get the parameters. For the others the client drops
        // them silently and the call still succeeds; a name it does not know, such as
        // my-tuned-model, is treated the same way.
        const bool takes = model == "gemini-3.5-flash-lite" || model == "gemini-2.5-flash";
        EXPECT_EQ(config.contains("temperature"), takes) << model;
        EXPECT_EQ(config.contains("topK"), takes) << model;
    }
}

// Checks that one usage figure agrees in four places: the response, the on_usage callback, the
// converted TokenUsage and the fake's own totals.
TEST_F(GeminiRestTest, EveryAnswerCarriesItsUsageToTheCaller) {
    std::vector<std::pair<std::string, GeminiUsage>> seen;
    std::mutex seen_mutex;
    GeminiClientOptions options = fast_options(server);
    // The callback fills a local list by reference, so the list and its mutex must outlive the
    // client. The list is read without the lock below, after both calls have returned.
    options.on_usage = [&](const std::string& model, const GeminiUsage& usage) {
        const std::lock_guard<std::mutex> lock(seen_mutex);
        seen.emplace_back(model, usage);
    };
    const GeminiRestClient counting(kKey, options);
    const std::string transcript = "One sentence the fake speaks for about three seconds.";
    const auto speech = counting.generate_content(
        GeminiGenerateRequest::speech("gemini-3.8-flash-tts", transcript, "Kore"));
    ASSERT_TRUE(speech.has_value());
    // The fake's audio is 16-bit at 24000 samples a second, so one second takes 48000 bytes.
    const double seconds =
        static_cast<double>(fakes::fake_speech_pcm(transcript, "Kore").size()) / 48000.0;
    EXPECT_TRUE(speech->usage.present);
    // Audio is counted at 25 tokens a second: 144000 bytes would be 3 s and therefore 75 tokens.
    // The speech answer has no other output, so the same number is expected as the candidates'
    // total.
    EXPECT_EQ(speech->usage.candidates_tokens_of("AUDIO"), std::llround(25.0 * seconds));
    EXPECT_EQ(speech->usage.candidates_token_count, std::llround(25.0 * seconds));
    EXPECT_EQ(speech->usage.prompt_token_count, fakes::fake_text_tokens(transcript));
    EXPECT_EQ(speech->usage.total_token_count,
              speech->usage.prompt_token_count + speech->usage.candidates_token_count);
    const TokenUsage take = token_usage(speech->usage);
    EXPECT_TRUE(take.reported);
    EXPECT_EQ(take.audio_output_tokens, std::llround(25.0 * seconds));

    const auto text =
        counting.generate_content(GeminiGenerateRequest::text_prompt("gemini-3.8-flash", "abcde"));
    ASSERT_TRUE(text.has_value());
    // The five characters of "abcde" count as two tokens in the fake; its own total for this model
    // must say the same below.
    EXPECT_EQ(text->usage.prompt_token_count, 2);
    EXPECT_EQ(text->usage.candidates_tokens_of("TEXT"), fakes::fake_text_tokens(text->text()));
    EXPECT_EQ(text->usage.candidates_tokens_of("AUDIO"), 0);

    // One report for each answer, in the order of the calls, under the name of the model that was
    // asked.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, "gemini-3.8-flash-tts");
    EXPECT_EQ(seen[1].second.candidates_token_count, text->usage.candidates_token_count);
    // The fake's own count agrees with what the answers said.
    const auto usage = server.usage();
    EXPECT_EQ(usage.at("gemini-3.8-flash-tts").audio_tokens, speech->usage.candidates_token_count);
    EXPECT_EQ(usage.at("gemini-3.8-flash").text_tokens, text->usage.candidates_token_count);
    EXPECT_EQ(usage.at("gemini-3.8-flash").prompt_tokens, 2);
}

TEST_F(GeminiRestTest, InvalidKeyIsNamed) {
    // The fake now expects a key other than the fixture's, so it refuses the request without any
    // scripted reply.
    server.set_expected_key("the-right-key");
    const std::string message =
        error_of([&] { client.generate_content(GeminiGenerateRequest::text_prompt("m", "x")); });
    EXPECT_TRUE(contains(message, "rejected the API key")) << message;
    EXPECT_TRUE(contains(message, "API key not valid")) << message;
    // The message must point to where the key can be changed, besides quoting the server's reason.
    EXPECT_TRUE(contains(message, "Settings")) << message;
    EXPECT_FALSE(contains(message, kKey));
    // A refused key is final: a second attempt would only be refused again.
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(GeminiRestTest, TransientErrorsAreRetried) {
    // The second argument queues the reply twice.
    server.push(FakeReply::http_error(503, "overloaded"), 2);
    server.push(FakeReply::of(Kind::kTruncated));
    const auto response = client.generate_content(GeminiGenerateRequest::text_prompt("m", "x"));
    ASSERT_TRUE(response.has_value());
    // Two 503 answers, one truncated answer and the normal one make four requests, so the default
    // attempt limit must be at least four.
    EXPECT_EQ(server.request_count(), 4u);

    // Retry-After is honoured.
    server.clear_requests();
    auto reply = FakeReply::http_error(502, "bad gateway");
    reply.retry_after = "0";
    server.push(reply);
    EXPECT_TRUE(client.generate_content(GeminiGenerateRequest::text_prompt("m", "x")).has_value());
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(GeminiRestTest, RetryDelayOfTheServerIsHonoured) {
    server.push(FakeReply::rate_limited("0.400s"));
    EXPECT_TRUE(client.generate_content(GeminiGenerateRequest::text_prompt("m", "x")).has_value());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The gap is measured by the server's arrival times. The client's own backoff is capped at 0.2
    // s here, so a gap of 0.4 s shows that the server's delay was used. Only a lower bound is
    // checked, as a slow machine may add to it.
    EXPECT_GE(
        std::chrono::duration<double>(requests[1].received_at - requests[0].received_at).count(),
        0.4);
}

// Requests that share a limiter: a 429 to one of them halves the limit and holds every new
// request, its own retry and the others', for the delay the server asked for.
TEST_F(GeminiRestTest, ASharedLimiterSlowsEveryRequestDownOnA429) {
    GeminiClientOptions options = fast_options(server);
    // The test keeps its own pointer to the limiter through options and so can read the state that
    // the client changes.
    options.limiter =
        std::make_shared<http::RequestLimiter>(http::RequestLimiterOptions{.max_concurrency = 4});
    const GeminiRestClient limited(kKey, options);
    server.push(FakeReply::rate_limited("0.400s"));
    EXPECT_TRUE(limited.generate_content(GeminiGenerateRequest::text_prompt("m", "x")).has_value());
    // One 429 halves the limit from 4 to 2, and the successful retry that follows does not raise
    // it again at once.
    EXPECT_EQ(options.limiter->limit(), 2);
    EXPECT_EQ(options.limiter->throttled_count(), 1);
    // Both the throttled attempt and its retry must have given their slot back; a slot kept here
    // would shrink the room for later requests for good.
    EXPECT_EQ(options.limiter->in_flight(), 0);
    EXPECT_TRUE(limited.generate_content(GeminiGenerateRequest::text_prompt("m", "y")).has_value());
    // The 429, its retry and the second call.
    EXPECT_EQ(server.request_count(), 3u);

    // A daily quota is no slow-down: it ends the call at once and leaves the limit alone.
    server.push(FakeReply::of(Kind::kDailyQuota));
    const std::string message =
        error_of([&] { limited.generate_content(GeminiGenerateRequest::text_prompt("m", "z")); });
    EXPECT_TRUE(contains(message, "daily Gemini API quota")) << message;
    EXPECT_EQ(options.limiter->throttled_count(), 1);
    EXPECT_EQ(options.limiter->in_flight(), 0);
}

// Two kinds of 429 that must not be waited out: a daily quota, whatever the delay, and a
// per-request delay of 120 s, which exceeds the 5 s budget of fast_options.
TEST_F(GeminiRestTest, QuotaThatWillNotClearSoonFailsAtOnce) {
    server.push(FakeReply::of(Kind::kDailyQuota));
    std::string message =
        error_of([&] { client.generate_content(GeminiGenerateRequest::text_prompt("m", "x")); });
    EXPECT_TRUE(contains(message, "daily Gemini API quota")) << message;
    EXPECT_TRUE(contains(message, "HTTP 429 RESOURCE_EXHAUSTED")) << message;
    EXPECT_EQ(server.request_count(), 1u);

    server.clear_requests();
    server.push(FakeReply::rate_limited("120s"));
    message =
        error_of([&] { client.generate_content(GeminiGenerateRequest::text_prompt("m", "x")); });
    EXPECT_TRUE(contains(message, "asks to wait 120 s")) << message;
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(GeminiRestTest, PersistentErrorsStopAfterTheLastAttempt) {
    GeminiClientOptions options = fast_options(server);
    // The limit includes the first request: 3 means one request and two retries.
    options.retry.max_attempts = 3;
    const GeminiRestClient limited(kKey, options);
    // Five errors are queued though only three are used, so the call ends because of the attempt
    // limit and not because the fake ran out of errors.
    server.push(FakeReply::http_error(500, "internal"), 5);
    const std::string message =
        error_of([&] { limited.generate_content(GeminiGenerateRequest::text_prompt("m", "x")); });
    EXPECT_TRUE(contains(message, "unavailable (HTTP 500 INTERNAL: internal) after 3 attempts"))
        << message;
    EXPECT_EQ(server.request_count(), 3u);
}

TEST(GeminiRest, ConnectionFailuresAreRetriedThenReported) {
    std::string base_url;
    {
        // The server is destroyed at the end of this block, after its address has been copied,
        // which leaves an address where nothing listens any more.
        FakeGeminiServer gone;
        base_url = gone.base_url();
    }
    GeminiClientOptions options;
    options.base_url = base_url;
    options.retry.max_attempts = 2;
    options.retry.initial_backoff_sec = 0.01;
    const GeminiRestClient client(kKey, options);
    const std::string message =
        error_of([&] { client.generate_content(GeminiGenerateRequest::text_prompt("m", "x")); });
    EXPECT_TRUE(contains(message, "Could not reach the Gemini API at " + base_url)) << message;
    EXPECT_TRUE(contains(message, "after 2 attempts")) << message;
}

TEST_F(GeminiRestTest, RequestTimeOutIsReportedAndNotRetried) {
    GeminiClientOptions options = fast_options(server);
    // Far below the 30 s hang, so the client's own time-out ends the call. The limit for
    // connecting stays at 2 s and plays no part, as the connection succeeds.
    options.request_timeout_sec = 0.5;
    const GeminiRestClient impatient(kKey, options);
    server.push(FakeReply::hang(30));
    const std::string message =
        error_of([&] { impatient.generate_content(GeminiGenerateRequest::text_prompt("m", "x")); });
    EXPECT_TRUE(contains(message, "did not answer within")) << message;
    // Unlike a 503 or a failed connection, a time-out ends the call after the first attempt.
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(GeminiRestTest, CancellationAbortsARunningRequest) {
    server.push(FakeReply::hang(30));
    const auto start = std::chrono::steady_clock::now();
    try {
        client.generate_content(GeminiGenerateRequest::text_prompt("m", "x"), cancel_after(0.3));
        FAIL() << "expected a cancellation";
    } catch (const CancelledError& error) {
        // Callers see one fixed message for a cancellation, whatever the request was doing.
        EXPECT_STREQ(error.what(), kGeminiCancelledMessage);
    }
    // The bound is loose enough for a slow machine and still below the 20 s request time-out, so a
    // pass means that the probe ended the call.
    EXPECT_LT(seconds_since(start), 10.0);  // long before the hang ends
    EXPECT_EQ(server.request_count(), 1u);

    // A probe that is already true sends nothing.
    server.clear_requests();
    EXPECT_THROW(
        client.generate_content(GeminiGenerateRequest::text_prompt("m", "x"), [] { return true; }),
        CancelledError);
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(GeminiRestTest, RequestsKeepOneConnectionUntilOneIsAbandoned) {
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(client.generate_content(GeminiGenerateRequest::text_prompt("m", "x")));
    }
    // Reuse is counted at the server: twenty requests one after another arrive on a single
    // connection.
    EXPECT_EQ(server.connection_count(), 1u);

    // A retried 503 stays on the connection; a cancelled request closes it, and the next request
    // opens a new one.
    server.push(FakeReply::http_error(503, "busy"));
    ASSERT_TRUE(client.generate_content(GeminiGenerateRequest::text_prompt("m", "x")));
    EXPECT_EQ(server.connection_count(), 1u);
    server.push(FakeReply::hang(30));
    EXPECT_THROW(
        client.generate_content(GeminiGenerateRequest::text_prompt("m", "x"), cancel_after(0.2)),
        CancelledError);
    ASSERT_TRUE(client.generate_content(GeminiGenerateRequest::text_prompt("m", "x")));
    EXPECT_EQ(server.connection_count(), 2u);
    // Twenty in the loop, two for the 503 and its retry, one cancelled and one after it.
    EXPECT_EQ(server.request_count(), 24u);
}

TEST_F(GeminiRestTest, CancellationReachesARetryWait) {
    GeminiClientOptions options = fast_options(server);
    // The budget must exceed the 50 s asked for below; with the usual 5 s the call would fail at
    // once and no wait would be there to cancel.
    options.retry.max_total_wait_sec = 120;
    // Hides the fixture's client of the same name, so the call below uses the larger budget.
    const GeminiRestClient client(kKey, options);
    server.push(FakeReply::rate_limited("50s"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(
        client.generate_content(GeminiGenerateRequest::text_prompt("m", "x"), cancel_after(0.3)),
        CancelledError);
    EXPECT_LT(seconds_since(start), 10.0);
    // The cancellation came during the wait, so the retry was not sent.
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(GeminiRestTest, KeyNeverReachesTheLog) {
    std::mutex mutex;
    std::vector<std::string> records;
    // The sink holds references to the two locals above, so it must be removed before they go out
    // of scope.
    set_log_sink([&](LogLevel, std::string_view, std::string_view message) {
        std::lock_guard<std::mutex> lock(mutex);
        records.emplace_back(message);
    });
    // At the most detailed of the levels used here more is written, so the check covers debug
    // records too.
    set_log_level(LogLevel::kDebug);
    // The server's own text contains the key, so a record that quotes it for the retry has to mask
    // it.
    server.push(FakeReply::http_error(503, std::string("echo ") + kKey));
    client.generate_content(GeminiGenerateRequest::text_prompt("m", "x"));
    // Sink and level are global to the process; both are put back so that later tests do not log
    // into destroyed locals.
    set_log_sink({});
    set_log_level(LogLevel::kWarning);
    // Without a record the loop below would pass and prove nothing.
    ASSERT_FALSE(records.empty());
    for (const auto& record : records) {
        EXPECT_FALSE(contains(record, kKey)) << record;
    }
}

TEST(GeminiRest, BaseAddressRules) {
    {
        // With the variable unset for this block, the public address is the default; an
        // environment that sets it cannot disturb the test.
        testing::ScopedEnv env("GEMINI_API_BASE_URL", std::nullopt);
        EXPECT_EQ(gemini_base_url_from_env(), "https://generativelanguage.googleapis.com");
        EXPECT_EQ(GeminiRestClient(kKey).base_url(), "https://generativelanguage.googleapis.com");
    }
    {
        // Surrounding blanks and the trailing slash are removed, so that paths can be appended
        // directly. Plain http is accepted here because the host is the local machine.
        testing::ScopedEnv env("GEMINI_API_BASE_URL", " http://127.0.0.1:9/ ");
        EXPECT_EQ(GeminiRestClient(kKey).base_url(), "http://127.0.0.1:9");
    }
    // One address for each rule: plain http to another host, another scheme, user information, a
    // query, and text that is no URL at all. The constructor refuses them, before any request can
    // carry the key there.
    for (const char* bad : {"http://example.com", "ftp://127.0.0.1", "https://user@host",
                            "https://host/?x=1", "nonsense"}) {
        GeminiClientOptions options;
        options.base_url = bad;
        EXPECT_THROW(GeminiRestClient(kKey, options), InvalidArgumentError) << bad;
    }
    // A key made only of blanks counts as missing.
    EXPECT_THROW(GeminiRestClient("  "), InvalidArgumentError);
}

// Model and file names become part of the URL path, so a slash, a dot segment, a question mark or
// a blank in them could address something else. They are checked before sending, hence the request
// count of zero.
TEST_F(GeminiRestTest, NamesThatWouldChangeThePathAreRefused) {
    for (const char* model : {"../files/x", "a/b", "m?key=1", "", "a b"}) {
        EXPECT_THROW(client.generate_content(GeminiGenerateRequest::text_prompt(model, "x")),
                     InvalidArgumentError)
            << model;
    }
    EXPECT_THROW(client.get_file("files/../x"), InvalidArgumentError);
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(GeminiRestTest, FileStoreUploadStateAndDelete) {
    testing::TempFolder folder;
    const auto path = folder.path() / "talk.mp3";
    std::string bytes;
    // The size, 3 MiB and 17 bytes, is no multiple of a round block size, and the pattern repeats
    // every 251 bytes. Pieces lost or swapped at block borders would change the hash compared
    // below.
    for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) {
        bytes += static_cast<char>(i * 7 % 251);
    }
    testing::write_text(path, bytes);
    // The file stays in PROCESSING for one state query and is ACTIVE from the next; the two
    // get_file calls below rely on this order.
    server.set_processing(1, false);

    const GeminiFile uploaded = client.upload_file(path, "audio/mpeg");
    EXPECT_EQ(uploaded.state, "PROCESSING");
    EXPECT_EQ(uploaded.size_bytes, static_cast<long long>(bytes.size()));
    EXPECT_EQ(uploaded.mime_type, "audio/mpeg");
    EXPECT_EQ(uploaded.display_name, "talk.mp3");
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(uploaded.name.rfind("files/", 0), 0u);
    EXPECT_EQ(uploaded.uri, server.base_url() + "/v1beta/" + uploaded.name);

    const auto requests = server.requests();
    // An upload is two requests: the first announces size, type and name, the second sends all the
    // bytes and finishes.
    ASSERT_EQ(requests.size(), 2u);
    const auto& start = requests[0];
    EXPECT_EQ(start.path, "/upload/v1beta/files");
    EXPECT_EQ(start.header("x-goog-upload-protocol"), "resumable");
    EXPECT_EQ(start.header("x-goog-upload-command"), "start");
    EXPECT_EQ(start.header("x-goog-upload-header-content-length"), std::to_string(bytes.size()));
    EXPECT_EQ(start.header("x-goog-upload-header-content-type"), "audio/mpeg");
    EXPECT_EQ(start.json(), Json::parse(R"({"file": {"displayName": "talk.mp3"}})"));
    const auto& send = requests[1];
    EXPECT_EQ(send.header("x-goog-upload-command"), "upload, finalize");
    // The content goes in one piece, starting at the beginning of the file.
    EXPECT_EQ(send.header("x-goog-upload-offset"), "0");
    for (const auto& request : requests) {
        EXPECT_FALSE(contains(request.path + request.query, kKey));
    }
    // The fake stores files under the bare id, so the six characters of "files/" are cut off.
    // Equal hashes show that the content arrived unchanged.
    const auto stored = server.files().at(uploaded.name.substr(6));
    EXPECT_EQ(stored.sha256, sha256_hex(bytes));

    EXPECT_EQ(client.get_file(uploaded.name).state, "PROCESSING");
    EXPECT_EQ(client.get_file(uploaded.name).state, "ACTIVE");
    client.delete_file(uploaded.name);
    // After the deletion the same name must give an error that names the file.
    const std::string message = error_of([&] { client.get_file(uploaded.name); });
    EXPECT_TRUE(contains(message, "\"" + uploaded.name + "\" was not found")) << message;
}

TEST_F(GeminiRestTest, FailedProcessingAndUnreadableFiles) {
    testing::TempFolder folder;
    const auto path = folder.path() / "clip.webm";
    testing::write_text(path, "not really a video");
    // No PROCESSING answer first, and the processing ends in failure, so the first state query
    // already reports FAILED.
    server.set_processing(0, true);
    // The third argument replaces the display name, which is otherwise taken from the file name.
    const GeminiFile uploaded = client.upload_file(path, "video/webm", "My clip");
    EXPECT_EQ(uploaded.display_name, "My clip");
    const GeminiFile state = client.get_file(uploaded.name);
    EXPECT_EQ(state.state, "FAILED");
    EXPECT_FALSE(state.error_message.empty());

    const std::string message =
        error_of([&] { client.upload_file(folder.path() / "missing.mp4", "video/mp4"); });
    EXPECT_TRUE(contains(message, "Cannot read the file to upload")) << message;
}

// Audio answers are read without lexing their Base64: whatever the layout around the audio, the
// parts come back exactly as a full JSON reading gives them.
TEST(GeminiAnswerParsing, LongAudioDataReadsAsTheFullJsonReadingDoes) {
    // 30000 bytes become 40000 Base64 characters, and as the size is a multiple of three there is
    // no padding.
    std::string audio(30000, '\0');
    for (std::size_t i = 0; i < audio.size(); ++i) {
        audio[i] = static_cast<char>((i * 7919) % 251);
    }
    const std::string b64 = base64_encode(audio);
    std::string slashes_escaped;  // "\/" is a valid spelling of '/' in JSON
    for (const char c : b64) {
        slashes_escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    }
    // A shorter second clip, so that swapped parts or data read from the wrong part cannot go
    // unnoticed.
    const std::string second = base64_encode(audio.substr(0, 9000));
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> expected;  // the data of each part, in order
        std::string first_text;
    };
    // The last case is the hardest: its text contains "data": as quoted words and ends in an
    // escaped backslash just before the closing quote. A search that ignores string borders, or
    // miscounts backslashes, would take the text for audio or run past its end.
    const std::vector<Case> cases = {
        {"compact",
         R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"audio/L16","data":")" +
             b64 + R"("}}]},"finishReason":"STOP"}]})",
         {audio},
         ""},
        {"spaced, key order reversed",
         "{ \"candidates\" : [ { \"content\" : { \"parts\" : [ { \"inline_data\" : { \"data\" :\n "
         "\"" +
             b64 + "\" , \"mime_type\" : \"audio/L16\" } } ] } } ] }",
         {audio},
         ""},
        {"escaped slashes",
         R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":")" + slashes_escaped +
             R"("}}]}}]})",
         {audio},
         ""},
        {"a text part that quotes a data key, then two audio parts",
         R"({"candidates":[{"content":{"parts":[{"text":"say \"data\": \"*0\" \\"},{"inlineData":{"data":")" +
             b64 + R"("}},{"inlineData":{"data":")" + second + R"("}}]}}]})",
         {"", audio, audio.substr(0, 9000)},
         "say \"data\": \"*0\" \\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = parse_gemini_response(c.body);
        ASSERT_TRUE(response && response->candidates);
        const auto& parts = *response->candidates->front().content->parts;
        ASSERT_EQ(parts.size(), c.expected.size());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            // A part without inline data counts as an empty string, which is what the text part in
            // the last case expects.
            EXPECT_EQ(parts[i].inline_data ? parts[i].inline_data->data : std::string(),
                      c.expected[i]);
        }
        if (!c.first_text.empty()) {
            EXPECT_EQ(parts[0].text.value_or(""), c.first_text);
        }
    }
    // The body stops within the Base64 string, after 5000 characters and with no closing quote.
    // That must be an error, not a shorter clip.
    EXPECT_THROW(
        parse_gemini_response(R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":")" +
                              b64.substr(0, 5000)),
        GeminiAnswerError);
}

}  // namespace
}  // namespace quillsong

namespace quillsong {
namespace {

// A Batch API job through the fake, inline and as a JSON-lines file: one create request of the
// API's shape, polled until it ends, its results carried back under the caller's keys - a
// scripted fault included, as the answer of that one request.
TEST(GeminiBatchRest, JobsRunInlineOrFromAFileAndCarryTheirKeysBack) {
    for (const bool as_file : {false, true}) {
        FakeGeminiServer server;
        // The first two polls report an unfinished job and the third gives the final state, which
        // matches the three get_batch calls below.
        server.set_batch(2, "BATCH_STATE_SUCCEEDED");
        // These replies are used by the requests inside the job, not by the HTTP calls that create
        // or poll it: "first" gets speech, "second" an answer without candidates.
        server.push(FakeReply::speech());
        server.push(FakeReply::of(Kind::kNoCandidates));
        const GeminiRestClient client(kKey, fast_options(server));
        std::vector<GeminiBatchRequest> requests;
        for (const char* key : {"first", "second"}) {
            requests.push_back({key, GeminiGenerateRequest::speech(
                                         "gemini-3.1-flash-tts-preview",
                                         std::string("TRANSCRIPT:\n") + key + " chunk.", "Kore")});
        }
        // The last argument is the size up to which the requests are sent inline. One byte is too
        // small for any job and forces the upload of a file; 20000000 leaves this small job
        // inline.
        const GeminiBatchJob created = client.create_batch("gemini-3.1-flash-tts-preview", "job-a",
                                                           requests, as_file ? 1 : 20000000);
        EXPECT_EQ(created.state, "BATCH_STATE_PENDING");
        EXPECT_EQ(created.display_name, "job-a");
        EXPECT_EQ(created.input_file.empty(), !as_file);

        // The create request is searched for by its path because a file upload comes before it in
        // one of the rounds. If none was sent the result is a null value, which the assertion
        // after it reports.
        const Json body = [&] {
            for (const auto& request : server.requests()) {
                if (contains(request.path, ":batchGenerateContent")) {
                    return request.json();
                }
            }
            return Json();
        }();
        ASSERT_TRUE(body.is_object());
        // The batch envelope has snake_case names, while each request wrapped in it keeps the
        // camelCase of a direct call.
        const Json& input = body["batch"]["input_config"];
        if (as_file) {
            EXPECT_TRUE(input["file_name"].get<std::string>().rfind("files/", 0) == 0);
        } else {
            const Json& item = input["requests"]["requests"][1];
            EXPECT_EQ(item["metadata"]["key"], "second");
            // Inside a job each request repeats its model, here with the "models/" prefix that the
            // caller left out.
            EXPECT_EQ(item["request"]["model"], "models/gemini-3.1-flash-tts-preview");
            EXPECT_EQ(item["request"]["generationConfig"]["responseModalities"][0], "AUDIO");
        }

        GeminiBatchJob job = client.get_batch(created.name);
        EXPECT_FALSE(job.finished());
        job = client.get_batch(created.name);
        EXPECT_FALSE(job.finished());
        job = client.get_batch(created.name);
        ASSERT_TRUE(job.succeeded());
        // Results come back the way the requests went in: in a file for a job made from a file,
        // otherwise within the job itself.
        EXPECT_EQ(!job.responses_file.empty(), as_file);
        const std::vector<GeminiBatchResult> results = client.batch_results(job);
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[0].key, "first");
        // A result holds the raw JSON of its answer, which goes through the same parser as a
        // direct answer.
        const auto answer = parse_gemini_response(results[0].response_json);
        ASSERT_TRUE(answer && answer->candidates && !answer->candidates->empty());
        EXPECT_EQ(results[1].key, "second");
        const auto empty = parse_gemini_response(results[1].response_json);
        ASSERT_TRUE(empty);
        // Absent and empty candidates mean the same here. The fault stays in this one result; the
        // job itself succeeded.
        EXPECT_TRUE(!empty->candidates || empty->candidates->empty());

        const std::vector<GeminiBatchJob> listed = client.list_batches();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].display_name, "job-a");
    }
}

TEST(GeminiBatchRest, FailureStatesEndTheJobWithTheirMessage) {
    for (const char* state :
         {"BATCH_STATE_FAILED", "BATCH_STATE_CANCELLED", "BATCH_STATE_EXPIRED"}) {
        FakeGeminiServer server;
        // With no unfinished polls, the first get_batch already gives the final state.
        server.set_batch(0, state);
        const GeminiRestClient client(kKey, fast_options(server));
        const GeminiBatchJob created = client.create_batch(
            "gemini-3.1-flash-tts-preview", "job-b",
            {{"only",
              GeminiGenerateRequest::speech("gemini-3.1-flash-tts-preview", "Hello.", "Kore")}});
        const GeminiBatchJob job = client.get_batch(created.name);
        // These states count as finished but not as succeeded, so a loop that polls until
        // finished() ends on them and must still check succeeded().
        EXPECT_TRUE(job.finished()) << state;
        EXPECT_FALSE(job.succeeded());
        EXPECT_EQ(job.state, state);
        EXPECT_TRUE(contains(job.error_message, state)) << job.error_message;
    }
    // Batch names are refused under the same rule as model and file names.
    EXPECT_THROW(GeminiRestClient(kKey).get_batch("../files/x"), InvalidArgumentError);
}

}  // namespace
}  // namespace quillsong
