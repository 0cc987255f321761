/*
 * Runs the Gemini speech provider against a fake HTTP server in the same process and checks what
 * is sent, how failures are worded and what is written to disk. The fixture points the provider at
 * that server; a test queues replies, calls the provider, then reads back the recorded requests.
 * Two ways of getting speech are told apart: a chunk call makes one attempt, while the PCM call
 * tries again and uses other messages. One test needs no server, since it checks only the rules of
 * the asset record.
 */
#include <gtest/gtest.h>

#include "quillsong/common/errors.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/providers/gemini_tts_provider.h"
#include "quillsong/tools/fake_gemini_server.h"
#include "support/test_env.h"

#include <filesystem>
#include <string>
#include <vector>

namespace quillsong {
namespace {

using fakes::FakeGeminiServer;
using fakes::FakeReply;
using Kind = fakes::FakeReply::Kind;

// The server is declared before the provider, so it is constructed first and destroyed last: its
// address is known in SetUp, and the provider never outlives the server it talks to.
class GeminiProviderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config::set_runtime_api_key("provider-key");
        config::TTSConfig cfg;
        cfg.model = "gemini-2.5-flash-preview-tts";
        cfg.voice_name = "Kore";
        GeminiTTSClientOptions options;
        // A short delay keeps the test that goes through three failed attempts fast.
        options.retry_delay_sec = 0.05;
        options.api.base_url = server.base_url();
        provider = std::make_unique<GeminiTTSProvider>(cfg, options);
    }
    // The key is set through a global function, so it is cleared here to keep it from reaching
    // tests that run later in the same process.
    void TearDown() override { config::set_runtime_api_key(""); }

    // Turns the outcome of a chunk call into a string, so that a test can compare messages with
    // one EXPECT_EQ. A call that succeeds gives "<no error>", which matches none of the expected
    // messages and so fails the comparison. An exception not derived from Error passes through and
    // fails the test.
    std::string chunk_failure(const CancelProbe& probe = {}) {
        try {
            provider->synthesize_chunk("TRANSCRIPT:\nHi.\n", probe);
        } catch (const Error& error) {
            return error.what();
        }
        return "<no error>";
    }

    FakeGeminiServer server;
    std::unique_ptr<GeminiTTSProvider> provider;
    testing::TempFolder folder;
};

TEST(AudioAsset, ChecksRunInOrder) {
    struct Case {
        AudioAssetFields fields;
        std::string message;
    };
    // Each row mends the field the row before it complained about and leaves the later ones bad.
    // The first row breaks all four rules, yet only the duration is reported; the last has a valid
    // index of 1 and fails on the blank format alone, so a single space counts as no format.
    const std::vector<Case> cases = {
        {{"a.wav", -1.0, 0, " ", 0}, "duration_sec must be >= 0"},
        {{"a.wav", 1.0, 0, " ", 0}, "sample_rate must be > 0"},
        {{"a.wav", 1.0, 24000, " ", 0}, "chunk_index must be >= 1 when provided"},
        {{"a.wav", 1.0, 24000, " ", 1}, "audio_format is required"},
    };
    for (const auto& c : cases) {
        try {
            AudioAsset asset(c.fields);
            FAIL() << "expected " << c.message;
        } catch (const InvalidArgumentError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
    // A duration of exactly 0 is accepted, and the fields left out take their defaults: wav, no
    // chunk index, mono, two bytes per sample.
    const AudioAsset asset({"b.wav", 0.0, 24000});
    EXPECT_EQ(asset.path(), "b.wav");
    EXPECT_EQ(asset.audio_format(), "wav");
    EXPECT_FALSE(asset.chunk_index().has_value());
    EXPECT_EQ(asset.channels(), 1);
    EXPECT_EQ(asset.sample_width(), 2);
}

TEST_F(GeminiProviderTest, NameVersionAndPayload) {
    EXPECT_EQ(provider->get_provider_name(), "gemini");
    EXPECT_EQ(provider->get_provider_version(), "1.0");
    // An empty model and a missing voice fall back to the configuration given in SetUp; the second
    // call below shows that given values win over it.
    auto payload = provider->map_internal_prompt_to_provider_payload("Hello", "", std::nullopt);
    EXPECT_EQ(payload.model, "gemini-2.5-flash-preview-tts");
    EXPECT_EQ(payload.config->speech_config->voice_name, "Kore");
    EXPECT_EQ(payload.config->response_modalities, std::vector<std::string>{"AUDIO"});
    EXPECT_EQ(*payload.contents.at(0).parts->at(0).text, "Hello");
    payload = provider->map_internal_prompt_to_provider_payload("Hello", "other-model", "Puck");
    EXPECT_EQ(payload.model, "other-model");
    EXPECT_EQ(payload.config->speech_config->voice_name, "Puck");
}

TEST_F(GeminiProviderTest, ChunkIsOneAttemptWithTheProviderMessages) {
    struct Case {
        Kind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {Kind::kEmptyBody, "Gemini provider returned empty response."},
        {Kind::kNoCandidates, "Gemini provider returned no candidates."},
        {Kind::kNoContent, "Gemini provider candidate has no content."},
        {Kind::kNoParts, "Gemini provider content has no parts."},
        {Kind::kNoInlineData, "Gemini provider part has no inline_data."},
        {Kind::kEmptyData, "Gemini provider inline_data has no audio bytes."},
    };
    for (const auto& c : cases) {
        // The request log is emptied for each case, so the count of 1 below belongs to this case
        // alone and proves that the chunk call did not try again.
        server.clear_requests();
        server.push(FakeReply::of(c.kind));
        EXPECT_EQ(chunk_failure(), c.message);
        EXPECT_EQ(server.generate_requests().size(), 1u) << c.message;
        // Drops a reply that was not used, which would otherwise be served to the next case.
        server.clear_replies();
    }
}

TEST_F(GeminiProviderTest, SynthesizePcmRetriesAsTheClientDoes) {
    // Exactly as many bad replies as attempts: the third failure is the one reported. With only
    // two queued, the third attempt would get the server's normal speech and no error would come.
    server.push(FakeReply::of(Kind::kNoCandidates), 3);
    try {
        provider->synthesize_pcm("TRANSCRIPT:\nHi.\n");
        FAIL() << "expected an error";
    } catch (const RuntimeError& error) {
        EXPECT_STREQ(error.what(), "Gemini TTS returned no candidates.");
    }
    EXPECT_EQ(server.generate_requests().size(), 3u);

    // Through the abstract contract too.
    server.clear_requests();
    BaseTTSProvider& base = *provider;
    // The three bad replies are used up, so this call gets the normal answer. The expected audio
    // is built from "Hi.\n", the text after the TRANSCRIPT line, and the configured voice.
    EXPECT_EQ(base.synthesize_pcm("TRANSCRIPT:\nHi.\n"), fakes::fake_speech_pcm("Hi.\n", "Kore"));
}

TEST_F(GeminiProviderTest, ChunkHonoursTheProbe) {
    // A probe that is true from the start stops the call before anything is sent, hence the
    // request count of 0.
    EXPECT_EQ(chunk_failure([] { return true; }), kTTSCancelledMessage);
    EXPECT_EQ(server.request_count(), 0u);
    server.push(FakeReply::hang(30));
    int asked = 0;
    // The probe answers false twice and true from the third question on. Getting the cancel
    // message therefore proves that the provider asks at least three times during one chunk, not
    // just once at the start.
    EXPECT_EQ(chunk_failure([&asked] { return ++asked > 2; }), kTTSCancelledMessage);
}

TEST_F(GeminiProviderTest, WriteRawAudioDescribesTheFile) {
    const auto path = folder.path() / "chunks" / "chunk_01.wav";
    // At 24000 samples per second, one channel and two bytes per sample, 48000 bytes last 1.0
    // second. The file is 44 bytes longer because of the WAV header. The test does not create the
    // "chunks" folder itself; the write has to.
    const AudioAsset asset = provider->write_raw_audio(std::string(48000, '\0'), path, 1);
    EXPECT_DOUBLE_EQ(asset.duration_sec(), 1.0);
    EXPECT_EQ(asset.audio_format(), "wav");
    EXPECT_EQ(asset.sample_rate(), 24000);
    EXPECT_EQ(asset.channels(), 1);
    EXPECT_EQ(asset.sample_width(), 2);
    EXPECT_EQ(asset.chunk_index(), 1);
    EXPECT_EQ(asset.path(), path);
    EXPECT_EQ(std::filesystem::file_size(path), 48044u);

    // The record's check comes after the write.
    const auto second = folder.path() / "chunk_00.wav";
    // Index 0 breaks the rule that an index is at least 1, but the audio is already on disk by
    // then: a caller that catches this error still finds the file.
    EXPECT_THROW(provider->write_raw_audio(std::string(480, '\0'), second, 0),
                 InvalidArgumentError);
    EXPECT_TRUE(std::filesystem::exists(second));
}

TEST_F(GeminiProviderTest, ChunkAssetSynthesisesAndWrites) {
    const auto path = folder.path() / "chunk_02.wav";
    const AudioAsset asset = provider->synthesize_chunk_asset("TRANSCRIPT:\nHi there.\n", path, 2);
    const std::string pcm = fakes::fake_speech_pcm("Hi there.\n", "Kore");
    // The length is worked out from the fake server's audio, at 48000 bytes per second, so the
    // test holds whatever amount of speech the server makes for this text.
    EXPECT_DOUBLE_EQ(asset.duration_sec(), static_cast<double>(pcm.size()) / 48000.0);
    EXPECT_EQ(std::filesystem::file_size(path), pcm.size() + 44);
}

}  // namespace
}  // namespace quillsong
