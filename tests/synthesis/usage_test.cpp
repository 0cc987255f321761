// What runs cost, against the fake Gemini API over loopback: the run's usage ledger sums exactly
// what the fake billed in its answers' usageMetadata, by kind and model, and writes it to the
// result, the trace and run.json; MAX_COST_USD stops a run before the request that would pass it
// and a resume under a higher cap finishes it without paying twice; the estimate of a run is
// near what the run cost; a PRICES_FILE lays its prices over the compiled-in table.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quillsong/application/services/cost_estimate.h"
#include "quillsong/application/services/usage_ledger.h"
#include "quillsong/application/usecases/run_workflow.h"
#include "quillsong/application/usecases/synthesize_text.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/json.h"
#include "quillsong/config/settings.h"
#include "quillsong/presets/models.h"
#include "quillsong/infrastructure/repositories/price_file.h"
#include "quillsong/infrastructure/storage/run_manifest_file.h"
#include "quillsong/tools/fake_gemini_server.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using fakes::FakeGeminiServer;
using fakes::FakeReply;
using testing::ScopedEnv;

constexpr const char* kModel = "gemini-3.8-flash-tts";

// `count` paragraphs of about 600 characters, one chunk each.
std::string paragraphs(int count) {
    std::string text;
    for (int p = 0; p < count; ++p) {
        text += p == 0 ? "" : "\n\n";
        for (int i = 1; i <= 8; ++i) {
            text += "Sentence " + std::to_string(i) + " of part " + std::to_string(p) +
                    " tells how the river carries water down to the sea. ";
        }
    }
    return text;
}

// What the fake billed, all models together.
fakes::FakeUsage billed_in_all(const FakeGeminiServer& server) {
    fakes::FakeUsage sum;
    for (const auto& [model, usage] : server.usage()) {
        sum.answers += usage.answers;
        sum.prompt_tokens += usage.prompt_tokens;
        sum.audio_tokens += usage.audio_tokens;
        sum.text_tokens += usage.text_tokens;
    }
    return sum;
}

class UsageTest : public ::testing::Test {
  protected:
    // The speech requests' figures; the listening check's transcriptions are counted on their
    // own (TranscriptionsAreAKindOfTheirOwn).
    void SetUp() override {
        config::set_runtime_api_key("usage-test-key");
        saved_listen = config::settings().listen;
        config::settings().listen = "off";
    }
    void TearDown() override {
        config::settings().listen = saved_listen;
        config::set_runtime_api_key("");
    }
    std::string saved_listen;

    static SynthesizeTextCommand command(int chunks) {
        SynthesizeTextCommand cmd;
        cmd.text = paragraphs(chunks);
        cmd.language = "en_neutral";
        cmd.model = kModel;
        return cmd;
    }

    FakeGeminiServer server;
    ScopedEnv base_url{"GEMINI_API_BASE_URL", server.base_url()};
};

TEST_F(UsageTest, LedgerSumsWhatTheFakeBilledByKindAndWritesItEverywhere) {
    // One take too short: its chunk is repaired, a request of its own kind.
    server.push(FakeReply::of(FakeReply::Kind::kTooShort));
    const TTSResult result = SynthesizeTextUseCase().execute(command(3));
    const Json& usage = result.usage;

    const fakes::FakeUsage billed = billed_in_all(server);
    EXPECT_EQ(billed.answers, 4);
    EXPECT_EQ(usage["requests"], billed.answers);
    EXPECT_EQ(usage["prompt_tokens"], billed.prompt_tokens);
    EXPECT_EQ(usage["output_tokens"], billed.audio_tokens + billed.text_tokens);
    EXPECT_EQ(usage["audio_tokens"], billed.audio_tokens);
    EXPECT_EQ(usage["total_tokens"],
              billed.prompt_tokens + billed.audio_tokens + billed.text_tokens);
    EXPECT_EQ(usage["by_kind"]["first_take"]["requests"], 3);
    EXPECT_EQ(usage["by_kind"]["repair"]["requests"], 1);
    EXPECT_EQ(usage["by_model"][kModel]["audio_tokens"], billed.audio_tokens);
    // $1 per million prompt tokens, $18 per million audio tokens.
    const double expected_usd = (static_cast<double>(billed.prompt_tokens) * 1.0 +
                                 static_cast<double>(billed.audio_tokens) * 18.0) /
                                1e6;
    EXPECT_NEAR(usage["cost_usd"].get<double>(), expected_usd, 1e-6);
    EXPECT_EQ(usage["prices"]["date"], "2027-01-01");

    const Json trace = Json::parse(testing::read_text(result.trace_path));
    EXPECT_EQ(trace["processing"]["usage"], usage);
    const auto manifest = read_run_manifest(result.final_path.parent_path());
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(manifest->usage, usage);
}

TEST_F(UsageTest, TranscriptionsAreAKindOfTheirOwn) {
    config::settings().listen = "repair";
    // One take too short: it is not transcribed; the three takes that passed are.
    server.push(FakeReply::of(FakeReply::Kind::kTooShort));
    const TTSResult result = SynthesizeTextUseCase().execute(command(3));
    const Json& usage = result.usage;
    EXPECT_EQ(server.transcription_requests().size(), 3u);
    EXPECT_EQ(usage["by_kind"]["first_take"]["requests"], 3);
    EXPECT_EQ(usage["by_kind"]["repair"]["requests"], 1);
    EXPECT_EQ(usage["by_kind"]["transcription"]["requests"], 3);
    EXPECT_EQ(usage["requests"], 7);
    const std::string listener =
        config::settings().listen_model.empty()
            ? std::string(presets::models::default_text_model(presets::models::TextUse::LISTENING))
            : config::settings().listen_model;
    const fakes::FakeUsage billed = server.usage().at(listener);
    EXPECT_EQ(billed.answers, 3);
    EXPECT_EQ(usage["by_model"][listener]["prompt_tokens"], billed.prompt_tokens);
    EXPECT_EQ(result.listening["transcription_requests"], 3);
    EXPECT_EQ(result.listening["verified"], 3);
}

TEST_F(UsageTest, TheRewriteAndTheVideoPromptsAreCountedInTheSameRun) {
    SynthesizeTextCommand cmd = command(1);
    cmd.model.reset();
    const WorkflowOutcome outcome = RunWorkflow(default_workflow_steps(cmd))
                                        .run({.workflow = std::string(kRewriteWorkflow),
                                              .text = paragraphs(1),
                                              .prompt_targets = {"google_flow"}});
    const Json& usage = outcome.result.usage;
    EXPECT_EQ(usage["by_kind"]["rewrite"]["requests"], 1);
    EXPECT_EQ(usage["by_kind"]["video_prompts"]["requests"], 1);
    EXPECT_GE(usage["by_kind"]["first_take"]["requests"].get<int>(), 1);
    const fakes::FakeUsage billed = billed_in_all(server);
    EXPECT_EQ(usage["requests"], billed.answers);
    EXPECT_EQ(usage["prompt_tokens"], billed.prompt_tokens);
    EXPECT_EQ(usage["output_tokens"], billed.audio_tokens + billed.text_tokens);
    EXPECT_EQ(usage["by_model"].size(), server.usage().size());
}

TEST_F(UsageTest, MaxCostStopsBeforeTheRequestThatWouldPassItAndAResumeFinishes) {
    // A cap of about two chunks' first takes: the third is never sent.
    const SynthesizeTextCommand cmd = command(4);
    const RunFirstRequests first = SynthesizeTextUseCase().first_requests(cmd, "tts_x");
    const RunCostEstimate estimate =
        estimate_speech_cost(kModel, first.requests, "en", presets::models::compiled_prices());
    const double cap = estimate.cost_usd / 4.0 * 2.5;

    SynthesizeTextCommand capped = cmd;
    capped.usage = std::make_shared<UsageLedger>(presets::models::compiled_prices(), cap);
    const auto started = fs::file_time_type::clock::now();
    std::string message;
    try {
        SynthesizeTextUseCase().execute(capped);
    } catch (const CostLimitError& error) {
        message = error.what();
    }
    ASSERT_NE(message, "");
    EXPECT_EQ(message.rfind("The run stopped before a request that would take its cost past "
                            "MAX_COST_USD (",
                            0),
              0u)
        << message;
    EXPECT_EQ(message.find("cancel"), std::string::npos);  // a stop of its own, not the user's
    const std::size_t sent = server.generate_requests().size();
    EXPECT_LT(sent, 4u);
    EXPECT_LE(capped.usage->cost_usd(), cap);

    // The run stays resumable: its manifest holds what it made and what that cost.
    const fs::path audio_dir = config::settings().audio_dir();
    const std::optional<std::string> run = newest_run_written_since(audio_dir, started);
    ASSERT_TRUE(run.has_value());
    const auto stopped = read_run_manifest(audio_dir / *run);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->usage["requests"].get<long long>(), static_cast<long long>(sent));
    EXPECT_EQ(stopped->chunks_done(), static_cast<int>(sent));

    // Under a higher cap the resume sends the rest only and counts the whole run.
    SynthesizeTextCommand resume = cmd;
    resume.resume_run_id = *run;
    resume.usage = std::make_shared<UsageLedger>(presets::models::compiled_prices(), 10.0);
    const TTSResult done = SynthesizeTextUseCase().execute(resume);
    EXPECT_EQ(done.chunks, 4);
    EXPECT_EQ(server.generate_requests().size(), 4u);
    EXPECT_EQ(done.usage["requests"], 4);
    EXPECT_EQ(done.usage["by_kind"]["first_take"]["requests"], 4);
    EXPECT_EQ(done.usage["audio_tokens"], billed_in_all(server).audio_tokens);
}

TEST_F(UsageTest, EstimateOfARunIsNearWhatItCost) {
    const SynthesizeTextCommand cmd = command(3);
    const RunFirstRequests first = SynthesizeTextUseCase().first_requests(cmd, "tts_x");
    const RunCostEstimate estimate =
        estimate_speech_cost(kModel, first.requests, "en", presets::models::compiled_prices());
    const TTSResult result = SynthesizeTextUseCase().execute(cmd);

    EXPECT_EQ(estimate.requests, 3);
    EXPECT_EQ(result.usage["requests"], estimate.requests);
    // Prompt tokens are counted by the same rule as the fake's; the speech's length is a guess
    // from the language's speaking rate, the fake's own is 14 characters a second.
    EXPECT_EQ(result.usage["prompt_tokens"], estimate.prompt_tokens);
    const double audio_ratio =
        static_cast<double>(estimate.audio_tokens) / result.usage["audio_tokens"].get<double>();
    EXPECT_GT(audio_ratio, 0.7);
    EXPECT_LT(audio_ratio, 1.4);
    const double cost_ratio = estimate.cost_usd / result.usage["cost_usd"].get<double>();
    EXPECT_GT(cost_ratio, 0.7);
    EXPECT_LT(cost_ratio, 1.4);
}

TEST_F(UsageTest, ARunThatListensIsEstimatedAndCappedWithItsTranscriptions) {
    config::settings().listen = "repair";
    const std::string listener =
        config::settings().listen_model.empty()
            ? std::string(presets::models::default_text_model(presets::models::TextUse::LISTENING))
            : config::settings().listen_model;
    const SynthesizeTextCommand cmd = command(4);
    const RunFirstRequests first = SynthesizeTextUseCase().first_requests(cmd, "tts_x");
    const RunCostEstimate speech_only =
        estimate_speech_cost(kModel, first.requests, "en", presets::models::compiled_prices());
    const RunCostEstimate estimate = estimate_speech_cost(
        kModel, first.requests, "en", presets::models::compiled_prices(), listener);
    EXPECT_EQ(estimate.requests, 4);
    EXPECT_EQ(estimate.transcriptions, 4);
    EXPECT_TRUE(estimate.listening_priced);
    EXPECT_GT(estimate.listening_cost_usd, 0.0);
    EXPECT_NEAR(estimate.cost_usd, speech_only.cost_usd + estimate.listening_cost_usd, 1e-12);
    const Json doc = estimate.to_json();
    EXPECT_EQ(doc["listening"]["model"], listener);
    EXPECT_EQ(doc["listening"]["transcriptions"], 4);
    EXPECT_EQ(speech_only.to_json().count("listening"), 0u);

    // A cap that holds three first takes but not three with their transcriptions: counting the
    // speech alone would send the third take and pass the cap with its transcription.
    const double speech = speech_only.cost_usd / 4.0;
    const double heard = estimate.listening_cost_usd / 4.0;
    const double cap = 3.0 * speech + 2.5 * heard;
    SynthesizeTextCommand capped = cmd;
    capped.usage = std::make_shared<UsageLedger>(presets::models::compiled_prices(), cap);
    EXPECT_THROW(SynthesizeTextUseCase().execute(capped), CostLimitError);
    EXPECT_LE(capped.usage->cost_usd(), cap);
    EXPECT_LT(server.generate_requests().size(), 3u);
    // Every take that was sent was also heard: none was paid for and dropped.
    EXPECT_EQ(server.transcription_requests().size(), server.generate_requests().size());
}

TEST(UsageLedgerTest, ReservationsKeepRequestsInFlightWithinTheCap) {
    UsageLedger ledger(presets::models::compiled_prices(), 0.10);
    UsageLedger::Reservation a = ledger.reserve(0.04);
    UsageLedger::Reservation b = ledger.reserve(0.04);
    EXPECT_THROW(ledger.reserve(0.04), CostLimitError);  // 0.12 with the two out
    { UsageLedger::Reservation released = std::move(a); }
    UsageLedger::Reservation c = ledger.reserve(0.04);  // 0.08 again
    // 1,000,000 audio tokens at $18 per million: far past the cap.
    ledger.record(
        UsageKind::FIRST_TAKE, kModel,
        TokenUsage{.output_tokens = 1'000'000, .audio_output_tokens = 1'000'000, .requests = 1});
    EXPECT_NEAR(ledger.cost_usd(), 18.0, 1e-9);
    EXPECT_THROW(ledger.reserve(0.0001), CostLimitError);
    // Without a cap nothing is refused, and an unknown model counts 0 and is named.
    UsageLedger open;
    EXPECT_NO_THROW(open.reserve(1e9));
    open.record(UsageKind::REWRITE, "gemini-unknown",
                TokenUsage{.prompt_tokens = 10, .total_tokens = 10, .requests = 1});
    EXPECT_EQ(open.to_json()["unpriced_models"], Json::array({"gemini-unknown"}));
    EXPECT_EQ(open.cost_usd(), 0.0);
}

TEST(PriceFileTest, ReplacesAndAddsEntriesAndRefusesWhatIsNoTable) {
    testing::TempFolder folder;
    const fs::path file = folder.path() / "prices.json";
    testing::write_text(file, R"({"date": "2027-03-01", "source": "my invoice", "models": {
        "gemini-3.8-flash-tts": {"audio_output": 16.0},
        "gemini-4-flash-tts": {"input": 1.2, "audio_output": 20.0}}})");
    const presets::models::PriceTable table = read_price_table(file);
    EXPECT_EQ(table.date, "2027-03-01");
    EXPECT_EQ(table.source, "my invoice");
    const presets::models::ModelPrice* flash = table.find(kModel);
    ASSERT_NE(flash, nullptr);
    EXPECT_EQ(flash->audio_output, 16.0);
    EXPECT_EQ(flash->input, 1.0);  // not given: the compiled-in figure stays
    ASSERT_NE(table.find("models/gemini-4-flash-tts"), nullptr);
    EXPECT_EQ(table.find("gemini-4-flash-tts")->audio_output, 20.0);
    EXPECT_NE(table.find("gemini-3.8-flash-lite-tts"), nullptr);  // the others stay

    // A run priced by it.
    UsageLedger ledger(table);
    ledger.record(
        UsageKind::FIRST_TAKE, kModel,
        TokenUsage{.output_tokens = 1'000'000, .audio_output_tokens = 1'000'000, .requests = 1});
    EXPECT_NEAR(ledger.cost_usd(), 16.0, 1e-9);

    struct Case {
        const char* text;
        const char* what;
    };
    for (const Case& bad : {
             Case{"not json", "not a JSON object"},
             Case{R"({"date": "x"})", "\"models\" is missing or not an object"},
             Case{R"({"models": {"m": {"input": -1}}})", "the input price of m"},
             Case{R"({"models": {"m": {"audio_output": "cheap"}}})", "the audio_output price of m"},
             Case{R"({"models": {"m": 3}})", "the entry of m is not an object"},
         }) {
        testing::write_text(file, bad.text);
        try {
            read_price_table(file);
            ADD_FAILURE() << bad.text;
        } catch (const InvalidArgumentError& error) {
            EXPECT_NE(std::string(error.what()).find(bad.what), std::string::npos) << error.what();
        }
    }
    EXPECT_THROW(read_price_table(folder.path() / "missing.json"), RuntimeError);
}

}  // namespace
}  // namespace quillsong
