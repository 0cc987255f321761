// The repair loop against the real speech client and the fake Gemini API over loopback: the
// fake's scripted answers (silence, a tone of another pitch, too-short audio) drive the loop.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillsong/application/services/audio_quality_analyzer.h"
#include "quillsong/application/services/synthesis_repair_service.h"
#include "quillsong/application/services/tts_provider.h"
#include "quillsong/application/services/voice_consistency_service.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/logging.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/providers/gemini_tts_client.h"
#include "quillsong/tools/fake_gemini_server.h"

namespace quillsong {
namespace {

using fakes::FakeGeminiServer;
using fakes::FakeReply;
using Kind = fakes::FakeReply::Kind;

const std::string kPrompt = "VOICE_PROFILE: calm\nTRANSCRIPT:\nA sentence of about forty letters.";

// Collects the repair loop's log records.
class LogCapture {
  public:
    LogCapture() {
        set_log_sink([this](LogLevel level, std::string_view logger, std::string_view message) {
            if (logger == "quillsong.synthesis_repair") {
                std::lock_guard<std::mutex> lock(mutex_);
                records_.emplace_back(std::string(log_level_name(level)) + " " +
                                      std::string(message));
            }
        });
    }
    ~LogCapture() { set_log_sink({}); }
    std::vector<std::string> records() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    int count_starting(const std::string& prefix) const {
        int n = 0;
        for (const auto& record : records()) {
            n += record.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> records_;
};

class RepairLoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config::set_runtime_api_key("repair-test-key");
        config::TTSConfig cfg;
        cfg.model = "gemini-test-tts";
        cfg.voice_name = "Charon";
        GeminiTTSClientOptions options;
        options.retry_delay_sec = 0.05;
        options.api.base_url = server.base_url();
        provider = std::make_unique<ClientProvider<GeminiTTSClient>>(
            std::make_unique<GeminiTTSClient>(cfg, options));
    }
    void TearDown() override { config::set_runtime_api_key(""); }

    std::vector<std::string> prompts() const {
        std::vector<std::string> out;
        for (const auto& request : server.generate_requests()) {
            out.push_back(request.json()["contents"][0]["parts"][0]["text"].get<std::string>());
        }
        return out;
    }

    FakeGeminiServer server;
    std::unique_ptr<ClientProvider<GeminiTTSClient>> provider;
    AudioQualityAnalyzer analyzer;
    SynthesisRepairService service{analyzer, RetryPolicy{}, VoiceConsistencyService{}};
};

TEST_F(RepairLoopTest, PassingFirstAttemptIsAcceptedAndJoinsTheVoiceState) {
    GlobalVoiceState state;
    PromptMemory memory;
    ChunkContext context;
    context.flow_position = "middle";
    context.continuity_weight = 0.7;
    const RepairOutcome outcome = service.synthesize_chunk_with_repair(*provider, kPrompt, 2,
                                                                       {.role = ChunkRole::NORMAL,
                                                                        .memory = &memory,
                                                                        .global_state = &state,
                                                                        .chunk_context = context});
    EXPECT_EQ(server.generate_requests().size(), 1u);
    EXPECT_EQ(prompts()[0], kPrompt + " Continue naturally from the previous section.");
    EXPECT_TRUE(outcome.accepted);
    EXPECT_EQ(outcome.attempt_used, 1);
    EXPECT_EQ(outcome.chunk_index, 2);
    EXPECT_TRUE(outcome.repair_actions.empty());
    EXPECT_TRUE(outcome.quality_reasons.empty());
    EXPECT_FALSE(outcome.consistency_adjusted);
    EXPECT_EQ(state.accepted_count, 1);
    ASSERT_EQ(memory.history().size(), 1u);
    EXPECT_EQ(memory.history()[0], (PromptMemoryEntry{2, 1, "", true}));
}

TEST_F(RepairLoopTest, NormalChunkThatAlwaysFailsUsesThreeAttemptsWithRepairTexts) {
    LogCapture logs;
    set_log_level(LogLevel::kDebug);
    server.push(FakeReply::silence(1.0), 5);
    PromptMemory memory;
    GlobalVoiceState state;
    const RepairOutcome outcome = service.synthesize_chunk_with_repair(
        *provider, kPrompt, 4, {.memory = &memory, .global_state = &state});
    set_log_level(LogLevel::kWarning);

    const std::string texts =
        " Increase speaking energy and project your voice clearly. Speak with more energy and "
        "clarity. Speak clearly and naturally. Do not remain silent.";
    const auto sent = prompts();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], kPrompt);
    EXPECT_EQ(sent[1], kPrompt + texts);
    EXPECT_EQ(sent[2],
              kPrompt + texts + " [energy=high] [volume=louder] [pace=steady] [pause=none]");
    EXPECT_FALSE(outcome.accepted);
    EXPECT_EQ(outcome.attempt_used, 3);
    ASSERT_EQ(outcome.repair_actions.size(), 2u);
    EXPECT_EQ(outcome.repair_actions[0].attempt, 2);
    EXPECT_EQ(outcome.repair_actions[1].attempt, 3);
    EXPECT_EQ(outcome.quality_reasons,
              (std::vector<std::string>{
                  "too_silent: silence_ratio 100.00% > 40%", "low_energy: RMS 0 < 200",
                  "no_speech: speech_prob 0.00% < 30%", "low_quality_score: 0.300 < 0.55"}));
    EXPECT_EQ(state.accepted_count, 0);

    // One entry for the chunk: the last prompt's addition, trimmed, not accepted.
    ASSERT_EQ(memory.history().size(), 1u);
    EXPECT_EQ(memory.history()[0].attempt, 3);
    EXPECT_EQ(memory.history()[0].adjustment,
              texts.substr(1) + " [energy=high] [volume=louder] [pace=steady] [pause=none]");
    EXPECT_FALSE(memory.history()[0].accepted);

    EXPECT_EQ(logs.count_starting("WARNING chunk 4 exhausted 3 attempts, accepting best result"),
              1);
    EXPECT_EQ(logs.count_starting(
                  "INFO chunk 4 attempt 1 failed quality: ['too_silent: silence_ratio 100.00% > "
                  "40%', 'low_energy: RMS 0 < 200', 'no_speech: speech_prob 0.00% < 30%', "
                  "'low_quality_score: 0.300 < 0.55']"),
              1);
    EXPECT_EQ(logs.count_starting("DEBUG chunk 4 retrying (retry_quality) on attempt 1"), 1);
    EXPECT_EQ(logs.count_starting("DEBUG chunk 4 retrying (retry_quality) on attempt 2"), 1);
}

TEST_F(RepairLoopTest, ImportantRolesGetFourAttempts) {
    for (const ChunkRole role : {ChunkRole::INTRO, ChunkRole::EMPHASIS, ChunkRole::OUTRO}) {
        server.clear_requests();
        server.clear_replies();
        server.push(FakeReply::silence(1.0), 5);
        const RepairOutcome outcome =
            service.synthesize_chunk_with_repair(*provider, kPrompt, 1, {.role = role});
        EXPECT_EQ(server.generate_requests().size(), 4u) << to_text(role);
        EXPECT_EQ(outcome.attempt_used, 4);
    }
}

TEST_F(RepairLoopTest, SilentOnceThenRepaired) {
    server.push(FakeReply::silence(1.0));
    PromptMemory memory;
    const RepairOutcome outcome =
        service.synthesize_chunk_with_repair(*provider, kPrompt, 3, {.memory = &memory});
    EXPECT_TRUE(outcome.accepted);
    EXPECT_EQ(outcome.attempt_used, 2);
    const auto sent = prompts();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[1].find("Increase speaking energy and project your voice clearly."),
              std::string::npos);
    // The repair that worked is remembered as a successful adjustment.
    ASSERT_EQ(memory.successful_adjustments().size(), 1u);
    EXPECT_EQ(memory.successful_adjustments()[0], sent[1].substr(kPrompt.size() + 1));
}

TEST_F(RepairLoopTest, DriftGetsOneVoiceCorrection) {
    const VoiceFingerprint reference = extract_fingerprint(fakes::fake_tone_pcm(200.0, 2.0));
    server.push(FakeReply::tone(900.0, 2.0), 3);
    const RepairOutcome outcome = service.synthesize_chunk_with_repair(
        *provider, kPrompt, 2, {.base_fingerprint = reference});
    const auto sent = prompts();
    ASSERT_EQ(sent.size(), 2u);  // the second attempt is not compared again
    EXPECT_EQ(sent[1], kPrompt + " Keep the same pitch and tone.");
    EXPECT_TRUE(outcome.consistency_adjusted);
    EXPECT_EQ(outcome.attempt_used, 1);
    EXPECT_TRUE(outcome.repair_actions.empty());
    EXPECT_TRUE(outcome.accepted);
}

TEST_F(RepairLoopTest, DriftOnTheLastAttemptIsAccepted) {
    SynthesisRepairService single{analyzer, RetryPolicy{.max_attempts = 1},
                                  VoiceConsistencyService{}};
    GlobalVoiceState state;
    state.update(extract_fingerprint(fakes::fake_tone_pcm(200.0, 2.0)));
    server.push(FakeReply::tone(900.0, 2.0));
    const RepairOutcome outcome =
        single.synthesize_chunk_with_repair(*provider, kPrompt, 2, {.global_state = &state});
    EXPECT_EQ(server.generate_requests().size(), 1u);
    EXPECT_TRUE(outcome.accepted);
    EXPECT_FALSE(outcome.consistency_adjusted);
    EXPECT_EQ(state.accepted_count, 2);
}

TEST_F(RepairLoopTest, WithoutReferenceNoVoiceComparison) {
    GlobalVoiceState state;  // nothing accepted yet, no base fingerprint: the first chunk
    server.push(FakeReply::tone(900.0, 2.0));
    const RepairOutcome outcome =
        service.synthesize_chunk_with_repair(*provider, kPrompt, 1, {.global_state = &state});
    EXPECT_EQ(server.generate_requests().size(), 1u);
    EXPECT_FALSE(outcome.consistency_adjusted);
    EXPECT_EQ(state.accepted_count, 1);
}

TEST_F(RepairLoopTest, BestScoringAttemptIsReturnedEvenWhenItFailedARule) {
    server.push(FakeReply::of(Kind::kTooShort));
    server.push(FakeReply::of(Kind::kTooLoud));
    const RepairOutcome outcome = service.synthesize_chunk_with_repair(*provider, kPrompt, 2);
    ASSERT_EQ(server.generate_requests().size(), 2u);
    // The loop stopped on the accepted loud attempt, yet the short one scored higher.
    EXPECT_LT(outcome.result.duration, 0.5);
    EXPECT_FALSE(outcome.accepted);
    EXPECT_EQ(outcome.quality_reasons.at(0).rfind("too_short:", 0), 0u);
    EXPECT_EQ(outcome.attempt_used, 2);
}

TEST_F(RepairLoopTest, CancellationBeforeTheSecondAttempt) {
    server.push(FakeReply::silence(1.0), 3);
    PromptMemory memory;
    // Forwards to the real client and notes when the first answer is in, so the probe turns
    // true between the attempts rather than during the request.
    struct NotingProvider : TTSProviderProtocol {
        TTSProviderProtocol& inner;
        bool answered = false;
        explicit NotingProvider(TTSProviderProtocol& i) : inner(i) {}
        std::string synthesize_pcm(const std::string& prompt, const CancelProbe& c) override {
            std::string pcm = inner.synthesize_pcm(prompt, c);
            answered = true;
            return pcm;
        }
    } noting(*provider);
    const CancelProbe probe = [&] { return noting.answered; };
    try {
        service.synthesize_chunk_with_repair(noting, kPrompt, 2,
                                             {.cancelled = probe, .memory = &memory});
        FAIL() << "no cancellation";
    } catch (const CancelledError& error) {
        EXPECT_STREQ(error.what(), "TTS synthesis cancelled by user");
    }
    EXPECT_EQ(server.generate_requests().size(), 1u);
    EXPECT_TRUE(memory.history().empty());
}

}  // namespace
}  // namespace quillsong
