// The repair loop against the real speech client and the fake Gemini API over loopback: the
// fake's scripted answers (silence, a tone of another pitch, too-short audio) drive the loop.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillsong/application/services/audio_quality_analyzer.h"
#include "quillsong/application/services/spoken_length_check.h"
#include "quillsong/application/services/synthesis_repair_service.h"
#include "quillsong/application/services/tts_provider.h"
#include "quillsong/application/services/voice_consistency_service.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/logging.h"
#include "quillsong/common/utf8.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/providers/gemini_tts_client.h"
#include "quillsong/tools/fake_gemini_server.h"

namespace quillsong {
namespace {

using fakes::FakeGeminiServer;
using fakes::FakeReply;
using Kind = fakes::FakeReply::Kind;

// The instructions end in a blank line, so prompt_with can append the next block directly. The
// transcript has 34 characters, about 2.4 s at the fake's 14 characters a second, which is why a
// whole take is expected to last over 2 s.
const ChunkSpeech kChunk{.transcript = "A sentence of about forty letters.",
                         .instructions = "VOICE_PROFILE: calm\n\n",
                         .style = "Calm teacher."};

// The prompt an instruction model gets for kChunk with these adjustments.
std::string prompt_with(const std::string& direction = {}) {
    // An empty direction drops the whole DIRECTION block, heading included, so the transcript
    // follows the instructions directly. With "X" the middle becomes "DIRECTION:", "X" and a blank
    // line.
    return kChunk.instructions + (direction.empty() ? "" : "DIRECTION:\n" + direction + "\n\n") +
           "TRANSCRIPT:\n" + kChunk.transcript + "\n";
}

// Collects the repair loop's log records.
class LogCapture {
  public:
    // The sink is one setting for the whole process and holds a pointer to this object, so only
    // one capture can be in use at a time.
    LogCapture() {
        set_log_sink([this](LogLevel level, std::string_view logger, std::string_view message) {
            if (logger == "quillsong.synthesis_repair") {
                std::lock_guard<std::mutex> lock(mutex_);
                // Records are stored as level name, space, message, for example "DEBUG chunk 4
                // ...", so the prefixes passed to count_starting must begin with the level.
                records_.emplace_back(std::string(log_level_name(level)) + " " +
                                      std::string(message));
            }
        });
    }
    // Detaches the sink before the members go away; a later log call would otherwise write through
    // a dangling pointer.
    ~LogCapture() { set_log_sink({}); }
    // Returns a copy made under the lock, so callers can walk the records while new ones arrive.
    std::vector<std::string> records() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    // Takes no lock itself because records() does; std::mutex is not recursive, so locking here as
    // well would deadlock.
    int count_starting(const std::string& prefix) const {
        int n = 0;
        for (const auto& record : records()) {
            // rfind with position 0 can match only at the start of the record, which makes it a
            // prefix test.
            n += record.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

  private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> records_;
};

// Used for both the client's configuration and the composer; the two must name the same model, or
// the request would be composed for one and sent to another.
constexpr const char* kInstructionModel = "gemini-2.5-flash-preview-tts";

// GoogleTest builds a new fixture for each test, so the server's request list and reply queue, the
// provider and the service do not carry over. The API key is process state and needs TearDown.
class RepairLoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config::set_runtime_api_key("repair-test-key");
        config::TTSConfig cfg;
        cfg.model = kInstructionModel;
        cfg.voice_name = "Charon";
        GeminiTTSClientOptions options;
        // Some tests script answers that the client itself retries, and a short delay keeps those
        // tests quick.
        options.retry_delay_sec = 0.05;
        // The address comes from the running fake, so the server has to exist before the client is
        // built.
        options.api.base_url = server.base_url();
        provider = std::make_unique<ClientProvider<GeminiTTSClient>>(
            std::make_unique<GeminiTTSClient>(cfg, options));
    }
    // Takes the test key out of the process-wide setting so that later tests do not inherit it.
    void TearDown() override { config::set_runtime_api_key(""); }

    // Returns the first text part of each request in the order sent, so index 0 is the first
    // request since the last clear_requests. Requests the client repeats on its own are listed
    // too.
    std::vector<std::string> prompts() const {
        std::vector<std::string> out;
        for (const auto& request : server.generate_requests()) {
            out.push_back(request.json()["contents"][0]["parts"][0]["text"].get<std::string>());
        }
        return out;
    }

    // Declared before the provider and so destroyed after it: the client never outlives the server
    // it points to.
    FakeGeminiServer server;
    std::unique_ptr<ClientProvider<GeminiTTSClient>> provider;
    AudioQualityAnalyzer analyzer;
    // Members are initialised in declaration order, so the analyzer must stay above the service
    // that is built from it.
    SynthesisRepairService service{analyzer, RetryPolicy{}, VoiceConsistencyService{}};
    SpeechRequestComposer composer{presets::models::speech_model(kInstructionModel)};
};

// No reply is scripted, so the fake gives its default answer, which passes the checks on the first
// attempt.
TEST_F(RepairLoopTest, PassingFirstAttemptIsAcceptedAndJoinsTheVoiceState) {
    GlobalVoiceState state;
    PromptMemory memory;
    ChunkContext context;
    context.flow_position = "middle";
    context.continuity_weight = 0.7;
    const RepairOutcome outcome =
        service.synthesize_chunk_with_repair(*provider, composer, kChunk, 2,
                                             {.role = ChunkRole::NORMAL,
                                              .memory = &memory,
                                              .global_state = &state,
                                              .chunk_context = context});
    EXPECT_EQ(server.generate_requests().size(), 1u);
    // The continuity hint sits in the direction, before the transcript: nothing follows it.
    EXPECT_EQ(prompts()[0], prompt_with("Continue naturally from the previous section."));
    EXPECT_TRUE(outcome.accepted);
    EXPECT_EQ(outcome.attempt_used, 1);
    EXPECT_EQ(outcome.chunk_index, 2);
    EXPECT_TRUE(outcome.repair_actions.empty());
    EXPECT_TRUE(outcome.quality_reasons.empty());
    EXPECT_FALSE(outcome.consistency_adjusted);
    EXPECT_EQ(state.accepted_count, 1);
    ASSERT_EQ(memory.history().size(), 1u);
    // The fields are chunk index, attempt, adjustment and accepted. The adjustment is empty
    // although the prompt carried the continuity hint: memory records repair text only.
    EXPECT_EQ(memory.history()[0], (PromptMemoryEntry{2, 1, "", true}));
}

TEST_F(RepairLoopTest, NormalChunkThatAlwaysFailsUsesThreeAttemptsWithRepairTexts) {
    LogCapture logs;
    // The "retrying" records are logged at debug level and would not reach the sink at the warning
    // level restored below.
    set_log_level(LogLevel::kDebug);
    // Five silent answers for three attempts: the loop must stop at its own limit, not because the
    // script ran out and a good default answer arrived.
    server.push(FakeReply::silence(1.0), 5);
    PromptMemory memory;
    GlobalVoiceState state;
    const RepairOutcome outcome = service.synthesize_chunk_with_repair(
        *provider, composer, kChunk, 4, {.memory = &memory, .global_state = &state});
    // Restored before the first ASSERT, which would leave the test early and keep debug logging on
    // for the tests after it.
    set_log_level(LogLevel::kWarning);

    const std::string texts =
        "Increase speaking energy and project your voice clearly. Speak with more energy and "
        "clarity. Speak clearly and naturally. Do not remain silent.";
    const auto sent = prompts();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], prompt_with());
    EXPECT_EQ(sent[1], prompt_with(texts));
    // The third attempt keeps the second's sentences and adds the bracketed tags, so repairs grow
    // stronger when the same failure repeats.
    EXPECT_EQ(sent[2],
              prompt_with(texts + " [energy=high] [volume=louder] [pace=steady] [pause=none]"));
    // No take passed: the chunk is rejected, not accepted.
    EXPECT_FALSE(outcome.accepted);
    EXPECT_EQ(outcome.attempt_used, 3);
    // Three attempts give two repairs, since the first prompt has none. Each action carries the
    // number of the attempt it shaped, hence 2 and 3.
    ASSERT_EQ(outcome.repair_actions.size(), 2u);
    EXPECT_EQ(outcome.repair_actions[0].attempt, 2);
    EXPECT_EQ(outcome.repair_actions[1].attempt, 3);
    EXPECT_EQ(outcome.quality_reasons,
              (std::vector<std::string>{
                  "too_silent: silence_ratio 100.00% > 40%", "low_energy: RMS 0 < 200",
                  "no_speech: speech_prob 0.00% < 30%", "low_quality_score: 0.300 < 0.55"}));
    // There are four reasons but three failed checks: the low score is reported as text and has no
    // entry here.
    EXPECT_EQ(outcome.failed_checks,
              (std::vector<RetryReason>{RetryReason::TOO_SILENT, RetryReason::LOW_ENERGY,
                                        RetryReason::NO_SPEECH}));
    // A rejected take must not become part of the voice that later chunks are compared with.
    EXPECT_EQ(state.accepted_count, 0);

    // One entry for the chunk: the last prompt's addition, trimmed, not accepted.
    ASSERT_EQ(memory.history().size(), 1u);
    EXPECT_EQ(memory.history()[0].attempt, 3);
    EXPECT_EQ(memory.history()[0].adjustment,
              texts + " [energy=high] [volume=louder] [pace=steady] [pause=none]");
    EXPECT_FALSE(memory.history()[0].accepted);

    EXPECT_EQ(logs.count_starting("WARNING chunk 4 has no passing take after 3 attempts; rejected: "
                                  "['too_silent: silence_ratio 100.00% > 40%'"),
              1);
    // Naming the attempt in the prefix keeps the count at one, although later attempts fail in the
    // same way.
    EXPECT_EQ(logs.count_starting(
                  "INFO chunk 4 attempt 1 failed quality: ['too_silent: silence_ratio 100.00% > "
                  "40%', 'low_energy: RMS 0 < 200', 'no_speech: speech_prob 0.00% < 30%', "
                  "'low_quality_score: 0.300 < 0.55']"),
              1);
    // The retry record names the attempt that failed, not the one about to start, so attempts 1
    // and 2 have one each.
    EXPECT_EQ(logs.count_starting("DEBUG chunk 4 retrying (retry_quality) on attempt 1"), 1);
    EXPECT_EQ(logs.count_starting("DEBUG chunk 4 retrying (retry_quality) on attempt 2"), 1);
}

TEST_F(RepairLoopTest, ImportantRolesGetFourAttempts) {
    for (const ChunkRole role : {ChunkRole::INTRO, ChunkRole::EMPHASIS, ChunkRole::OUTRO}) {
        // The server is shared by the three rounds. Without this the request count would be 8 in
        // the second round instead of 4.
        server.clear_requests();
        // Each round uses four of its five silent answers; the leftover would otherwise stay in
        // the queue for the next round.
        server.clear_replies();
        server.push(FakeReply::silence(1.0), 5);
        const RepairOutcome outcome =
            service.synthesize_chunk_with_repair(*provider, composer, kChunk, 1, {.role = role});
        EXPECT_EQ(server.generate_requests().size(), 4u) << to_text(role);
        EXPECT_EQ(outcome.attempt_used, 4);
    }
}

TEST_F(RepairLoopTest, SilentOnceThenRepaired) {
    // Only one answer is scripted, so the second attempt gets the fake's default speech and
    // passes.
    server.push(FakeReply::silence(1.0));
    PromptMemory memory;
    const RepairOutcome outcome =
        service.synthesize_chunk_with_repair(*provider, composer, kChunk, 3, {.memory = &memory});
    EXPECT_TRUE(outcome.accepted);
    EXPECT_EQ(outcome.attempt_used, 2);
    const auto sent = prompts();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[1].find("Increase speaking energy and project your voice clearly."),
              std::string::npos);
    // The repair that worked is remembered as a successful adjustment.
    ASSERT_EQ(memory.successful_adjustments().size(), 1u);
    EXPECT_EQ(memory.successful_adjustments()[0],
              "Increase speaking energy and project your voice clearly. Speak with more energy and "
              "clarity. Speak clearly and naturally. Do not remain silent.");
    // Ties memory to the wire: the remembered text is exactly the direction that was sent, with
    // nothing added or lost.
    EXPECT_EQ(sent[1], prompt_with(memory.successful_adjustments()[0]));
}

TEST_F(RepairLoopTest, DriftGetsOneVoiceCorrection) {
    const VoiceFingerprint reference = extract_fingerprint(fakes::fake_tone_pcm(200.0, 2.0));
    // The second take is at 900 Hz too, far from the 200 Hz reference. It is accepted only because
    // the loop makes a single voice correction and does not compare again.
    server.push(FakeReply::tone(900.0, 2.0), 3);
    const RepairOutcome outcome = service.synthesize_chunk_with_repair(
        *provider, composer, kChunk, 2, {.base_fingerprint = reference});
    const auto sent = prompts();
    ASSERT_EQ(sent.size(), 2u);  // the second attempt is not compared again
    EXPECT_EQ(sent[1], prompt_with("Keep the same pitch and tone."));
    EXPECT_TRUE(outcome.consistency_adjusted);
    EXPECT_EQ(outcome.attempt_used, 2);  // the voice-correction take counts
    // A voice correction uses up an attempt but is not listed as a quality repair;
    // consistency_adjusted reports it instead.
    EXPECT_TRUE(outcome.repair_actions.empty());
    EXPECT_TRUE(outcome.accepted);
}

TEST_F(RepairLoopTest, DriftOnTheLastAttemptIsAccepted) {
    // With one attempt there is no room for a correction, so drift alone must not cost the chunk
    // its audio.
    SynthesisRepairService single{analyzer, RetryPolicy{.max_attempts = 1},
                                  VoiceConsistencyService{}};
    GlobalVoiceState state;
    // Seeds the shared state with a 200 Hz voice, which serves as the reference when no base
    // fingerprint is given. The accepted count is now 1.
    state.update(extract_fingerprint(fakes::fake_tone_pcm(200.0, 2.0)));
    server.push(FakeReply::tone(900.0, 2.0));
    const RepairOutcome outcome = single.synthesize_chunk_with_repair(*provider, composer, kChunk,
                                                                      2, {.global_state = &state});
    EXPECT_EQ(server.generate_requests().size(), 1u);
    EXPECT_TRUE(outcome.accepted);
    EXPECT_FALSE(outcome.consistency_adjusted);
    // One seeded voice plus this take: a drifted take that is accepted still joins the state.
    EXPECT_EQ(state.accepted_count, 2);
}

TEST_F(RepairLoopTest, WithoutReferenceNoVoiceComparison) {
    GlobalVoiceState state;  // nothing accepted yet, no base fingerprint: the first chunk
    // The same tone triggers a correction when a 200 Hz reference exists, so a single request here
    // shows that no comparison took place.
    server.push(FakeReply::tone(900.0, 2.0));
    const RepairOutcome outcome = service.synthesize_chunk_with_repair(*provider, composer, kChunk,
                                                                       1, {.global_state = &state});
    EXPECT_EQ(server.generate_requests().size(), 1u);
    EXPECT_FALSE(outcome.consistency_adjusted);
    EXPECT_EQ(state.accepted_count, 1);
}

// A take that fails a check never beats one that passes, whatever their scores: a 0.2 s fragment
// scores higher than full, loud speech, and noise about as high.
TEST_F(RepairLoopTest, APassingTakeAlwaysBeatsAFailingOne) {
    // The fragment comes first, so a loop that kept the best score would hold on to it and lose
    // the good second take.
    server.push(FakeReply::of(Kind::kTooShort));
    server.push(FakeReply::of(Kind::kTooLoud));
    const RepairOutcome outcome =
        service.synthesize_chunk_with_repair(*provider, composer, kChunk, 2);
    ASSERT_EQ(server.generate_requests().size(), 2u);
    EXPECT_GT(outcome.result.duration, 2.0);  // the loud, whole take
    EXPECT_TRUE(outcome.accepted);
    EXPECT_TRUE(outcome.quality_reasons.empty());
    EXPECT_EQ(outcome.attempt_used, 2);
}

// Among failing takes the least severe failure wins: noise beats a fragment, a fragment beats no
// audio at all.
TEST_F(RepairLoopTest, AmongFailingTakesTheLeastSevereWins) {
    server.push(FakeReply::of(Kind::kTooShort));
    server.push(FakeReply::of(Kind::kNoisy));
    // The client asks again by itself when an answer has no audio, so one attempt of the loop uses
    // up three of these answers.
    server.push(FakeReply::of(Kind::kNoParts), 3);  // the third attempt's answers hold no audio
    const RepairOutcome outcome =
        service.synthesize_chunk_with_repair(*provider, composer, kChunk, 2);
    EXPECT_FALSE(outcome.accepted);
    EXPECT_EQ(outcome.failed_checks, std::vector<RetryReason>{RetryReason::NOISY});
    // The kept take is the second of three, so the result is neither the first nor simply the
    // latest.
    EXPECT_GT(outcome.result.duration, 2.0);

    server.clear_requests();
    // Seven answers for three attempts: three without audio, then one fragment, then three without
    // audio again.
    server.push(FakeReply::of(Kind::kNoParts), 3);
    server.push(FakeReply::of(Kind::kTooShort));
    server.push(FakeReply::of(Kind::kNoParts), 3);
    const RepairOutcome fragment =
        service.synthesize_chunk_with_repair(*provider, composer, kChunk, 2);
    EXPECT_FALSE(fragment.accepted);
    EXPECT_EQ(fragment.failed_checks.front(), RetryReason::TOO_SHORT);

    // Answers without audio on every attempt: rejected with the answer's fault as the reason.
    server.push(FakeReply::of(Kind::kNoParts), 9);
    const RepairOutcome none = service.synthesize_chunk_with_repair(*provider, composer, kChunk, 2);
    EXPECT_FALSE(none.accepted);
    EXPECT_TRUE(none.result.audio_bytes().empty());
    EXPECT_EQ(none.quality_reasons,
              std::vector<std::string>{"no_audio: Gemini TTS content has no parts."});
}

// The spoken-length check catches text the model skipped or repeated, repairs it with its own
// text, and reports the ratio.
TEST_F(RepairLoopTest, LengthMismatchIsRepairedLikeAnyFailure) {
    const ChunkSpeech long_chunk{
        .transcript =
            "This long chunk has many words to say. It goes on for a while, sentence "
            "after sentence, so that half of it is missed by ear. And it keeps going "
            "with one more sentence at the end.",
        .instructions = "VOICE_PROFILE: calm\n\n"};
    SpokenLengthCheck check("en");
    // Three accepted chunks at the fake's 14 characters a second: the run's own rate is used.
    const double seconds = static_cast<double>(utf8::length(long_chunk.transcript)) / 14.0;
    for (int i = 0; i < 3; ++i) {
        check.record_accepted(long_chunk.transcript, seconds);
    }
    for (const Kind fault : {Kind::kSkipText, Kind::kRepeatText, Kind::kTruncatedOther}) {
        server.clear_requests();
        // One faulty answer per round; the second attempt gets the default full reading, whose
        // ratio is close to 1.
        server.push(FakeReply::of(fault));
        const RepairOutcome outcome = service.synthesize_chunk_with_repair(
            *provider, composer, long_chunk, 5, {.length_check = &check});
        ASSERT_EQ(server.generate_requests().size(), 2u);
        EXPECT_TRUE(outcome.accepted);
        ASSERT_TRUE(outcome.length.has_value());
        EXPECT_NEAR(outcome.length->ratio, 1.0, 0.05);
        // The search text runs from the heading to the transcript marker, so it also proves that
        // the direction holds nothing else.
        EXPECT_NE(prompts()[1].find("DIRECTION:\nRead the whole text exactly once, without "
                                    "skipping or repeating anything.\n\nTRANSCRIPT:"),
                  std::string::npos);
    }

    server.clear_requests();
    // One skipped reading for each of the three attempts, so no whole take can rescue the chunk.
    server.push(FakeReply::of(Kind::kSkipText), 3);
    const RepairOutcome rejected = service.synthesize_chunk_with_repair(
        *provider, composer, long_chunk, 5, {.length_check = &check});
    EXPECT_FALSE(rejected.accepted);
    // The audio itself is good and passes the other checks, so length is the only ground for
    // rejection.
    EXPECT_EQ(rejected.failed_checks, std::vector<RetryReason>{RetryReason::LENGTH_MISMATCH});
    ASSERT_EQ(rejected.quality_reasons.size(), 1u);
    EXPECT_EQ(rejected.quality_reasons[0].rfind("length_mismatch: spoken ", 0), 0u);
    // The ratio is spoken time over expected time: about 6.4 s of 12.7 s when half the text is
    // skipped.
    EXPECT_NEAR(rejected.length->ratio, 0.5, 0.05);
}

// Verbatim models get the transcript alone; continuity and repairs go into the style.
TEST_F(RepairLoopTest, VerbatimModelsGetRepairsInTheStyleNeverInTheText) {
    // The fixture's client is tied to the instruction model, so this test builds its own pair of
    // client and composer. Both talk to the same fake server.
    config::TTSConfig cfg;
    cfg.model = "gemini-3.8-flash-tts";
    cfg.voice_name = "Charon";
    GeminiTTSClientOptions options;
    options.retry_delay_sec = 0.05;
    options.api.base_url = server.base_url();
    ClientProvider<GeminiTTSClient> verbatim_provider(
        std::make_unique<GeminiTTSClient>(cfg, options));
    const SpeechRequestComposer verbatim(presets::models::speech_model(cfg.model));
    ChunkContext context;
    context.flow_position = "middle";
    context.previous_summary = "a summary that must not be spoken";
    const ChunkSpeech chunk{.transcript = "A calm sentence that the model reads aloud.",
                            .style = "Calm teacher."};
    server.push(FakeReply::silence(1.0));
    const RepairOutcome outcome = service.synthesize_chunk_with_repair(
        verbatim_provider, verbatim, chunk, 2, {.chunk_context = context});
    EXPECT_TRUE(outcome.accepted) << ::testing::PrintToString(outcome.quality_reasons);
    const auto sent = server.generate_requests();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& request : sent) {
        // An exact match, so a summary, hint or repair that slipped into the spoken text would
        // fail the test.
        EXPECT_EQ(request.json()["contents"][0]["parts"][0]["text"], chunk.transcript);
    }
    // The style is built in a fixed order: the chunk's own style, then continuity, then repairs.
    // The first attempt has no repairs yet.
    EXPECT_EQ(sent[0].speech_style(),
              "Calm teacher. Continue in the same voice as the previous passage.");
    EXPECT_EQ(sent[1].speech_style(),
              "Calm teacher. Continue in the same voice as the previous passage. Increase "
              "speaking energy and project your voice clearly. Speak with more energy and "
              "clarity. Speak clearly and naturally. Do not remain silent.");
    // The outcome holds the request of the take that was kept, here the second, not the first one
    // composed.
    EXPECT_EQ(outcome.request.style, sent[1].speech_style());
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
        SpeechTake synthesize(const SpeechRequest& request, const CancelProbe& c) override {
            SpeechTake take = inner.synthesize(request, c);
            // Set only after the inner call returns, so the probe stays false while the first
            // request is running and the client does not cancel it.
            answered = true;
            return take;
        }
    } noting(*provider);
    // Captures by reference, so each call reads the current flag.
    const CancelProbe probe = [&] { return noting.answered; };
    try {
        service.synthesize_chunk_with_repair(noting, composer, kChunk, 2,
                                             {.cancelled = probe, .memory = &memory});
        FAIL() << "no cancellation";
    } catch (const CancelledError& error) {
        EXPECT_STREQ(error.what(), "TTS synthesis cancelled by user");
    }
    // The second request was never sent: the probe is consulted before an attempt starts.
    EXPECT_EQ(server.generate_requests().size(), 1u);
    // Cancellation leaves no entry, even though the first attempt had already failed; memory is
    // written only for a chunk that reaches an outcome.
    EXPECT_TRUE(memory.history().empty());
}

}  // namespace
}  // namespace quillsong
