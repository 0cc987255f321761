// quillsong-cli review after runs that listening repaired and rejected: the chunks that differed,
// their written and heard text with the spans marked, and the exit code (0 when none is left
// differing, 3 when one is).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillsong/common/json.h"
#include "quillsong/config/settings.h"
#include "quillsong/tools/fake_gemini_server.h"
#include "support/cli_run.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

using fakes::FakeGeminiServer;
using fakes::FakeReply;

// Scripts the fake server's replies so that listening finds misread words, narrates the text in
// process, and then checks what review says about that run. Replies must be queued before
// narrate(), whose returned run id is passed on to review. The CLI shares this process's settings,
// key and environment, so the fixture changes them for a test and puts them back or clears them
// afterwards.
const std::string kText =
    "Rivers carry water from the high hills down to the sea. Warm air lifts the water up and "
    "the clouds carry it back. Rain falls on the hills and the journey starts once more.";

class ReviewCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Saved before the change because settings() outlives the test. The sentences have 55, 57
        // and 57 characters, so a limit of 60 gives one chunk for each and three in all.
        saved_policy = config::settings().adaptive_policy;
        config::settings().adaptive_policy.base_max_chars = 60;
        config::set_runtime_api_key("review-test-key");
    }
    void TearDown() override {
        config::settings().adaptive_policy = saved_policy;
        config::set_runtime_api_key("");
    }

    // Narrates kText in process; the run's id.
    std::string narrate(int expected_code) {
        const testing::CliRun run =
            testing::run_cli_in_process({"narrate", "--language", "en_neutral"}, kText);
        // The caller names the code it expects, because a run with rejected chunks exits with 3
        // and still prints a result. The id is the name of the folder that holds the final file.
        EXPECT_EQ(run.code, expected_code) << run.err;
        const Json result = Json::parse(run.out);
        return std::filesystem::path(result["final_path"].get<std::string>())
            .parent_path()
            .filename()
            .string();
    }

    config::AdaptiveChunkPolicy saved_policy;
    FakeGeminiServer server;
    // Declared after server because its value comes from server.base_url(); members are
    // initialised in order of declaration.
    testing::ScopedEnv base_url{"GEMINI_API_BASE_URL", server.base_url()};
};

TEST_F(ReviewCommandTest, ARepairedChunkIsListedWithItsSpansAndExitsZero) {
    server.push(FakeReply::speech());
    // The single bad reply is used up by the first take, so the repeat gets ordinary speech and
    // the chunk counts as repaired.
    server.push(FakeReply::of(FakeReply::Kind::kMisread));  // chunk 2's first take
    const std::string run_id = narrate(0);

    const testing::CliRun review = testing::run_cli_in_process({"review", run_id});
    EXPECT_EQ(review.code, 0) << review.err;
    EXPECT_NE(review.out.find("3 chunk(s) verified by listening, 1 repaired, 0 still differ."),
              std::string::npos)
        << review.out;
    EXPECT_NE(review.out.find("chunk 2: repaired (words_misread"), std::string::npos);
    EXPECT_NE(review.out.find("[[elephant"), std::string::npos) << review.out;

    const Json doc = Json::parse(testing::run_cli_in_process({"review", run_id, "--json"}).out);
    EXPECT_EQ(doc["differs"], 0);
    // Three chunks were verified, but the list holds just the one that differed.
    ASSERT_EQ(doc["chunks"].size(), 1u);
    EXPECT_EQ(doc["chunks"][0]["chunk"], 2);
    EXPECT_EQ(doc["chunks"][0]["state"], "repaired");
    EXPECT_EQ(doc["chunks"][0]["spans"][0]["heard"].get<std::string>().rfind("elephant", 0), 0u);
}

TEST_F(ReviewCommandTest, ChunksLeftDifferingAreRejectedAndExitThree) {
    // Enough misread replies for every retry of every chunk, so no repair can succeed and all
    // three stay different.
    server.push(FakeReply::of(FakeReply::Kind::kMisread), 1000);
    const std::string run_id = narrate(3);
    const testing::CliRun review = testing::run_cli_in_process({"review", run_id, "--json"});
    EXPECT_EQ(review.code, 3);
    const Json doc = Json::parse(review.out);
    EXPECT_EQ(doc["differs"], 3);
    for (const Json& chunk : doc["chunks"]) {
        EXPECT_EQ(chunk["state"], "rejected");
        EXPECT_EQ(chunk["failures"][0], "words_misread");
        EXPECT_FALSE(chunk["spans"].empty());
    }
}

TEST_F(ReviewCommandTest, AnUnknownRunFailsAndAMissingIdIsAUsageError) {
    // This id is well formed but has no run, which is a failure at run time (1); leaving the id
    // out is a usage error (2).
    EXPECT_EQ(testing::run_cli_in_process({"review", "tts_20270101T000000Z_00000000"}).code, 1);
    EXPECT_EQ(testing::run_cli_in_process({"review"}).code, 2);
}

}  // namespace
}  // namespace quillsong
