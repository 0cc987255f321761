/*
 * Checks a whole run: an optional rewrite, then the speech, with video prompts made beside it. The
 * tests with the fixture use the default steps and judge them by the requests the fake server
 * recorded. The last test puts in step functions that throw, so it needs no server and can fix
 * exactly which step fails. The rewrite has to finish first because the speech narrates its
 * result.
 */
#include "intake_test_support.h"

#include "quillsong/application/usecases/run_workflow.h"
#include "quillsong/common/errors.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using testing::failure_of;

class RunWorkflowTest : public testing::FakeGeminiTest {
  protected:
    // Sets just the voice and the language; the text to narrate comes with each run's request.
    static SynthesizeTextCommand speech() {
        SynthesizeTextCommand command;
        command.voice = "puck";
        command.language = "km_teaching";
        return command;
    }
};

TEST_F(RunWorkflowTest, RewriteThenSpeechWritesThePromptsBesideIt) {
    std::vector<std::string> said;
    // The empty braces pass no cancel probe, and the last argument collects the progress messages,
    // which are compared below in their exact order.
    const WorkflowOutcome outcome =
        RunWorkflow(default_workflow_steps(speech()))
            .run({.workflow = "rewrite_then_tts",
                  .text = "**Hello** class, today we learn Python.",
                  .prompt_targets = {"google_flow"}},
                 {}, [&](const std::string& message) { said.push_back(message); });
    EXPECT_EQ(outcome.workflow, "rewrite_then_tts");
    EXPECT_EQ(outcome.narrated_text, "សួស្តី! នេះជាការនិទានជាភាសាខ្មែរ ដែលសរសេរឡើងវិញដោយម៉ាស៊ីនមេសាកល្បង។");
    EXPECT_TRUE(fs::exists(outcome.result.final_path));
    ASSERT_EQ(outcome.prompt_paths.size(), 1u);
    EXPECT_EQ(outcome.prompt_paths[0].first, "google_flow");
    EXPECT_TRUE(fs::exists(outcome.prompt_paths[0].second));
    EXPECT_EQ(said, (std::vector<std::string>{"Analyzing text with Flash-Lite...",
                                              "Running TTS + Prompt generation..."}));

    // The rewrite goes first, to the rewrite model; the speech narrates the rewritten text.
    const auto requests = server().generate_requests();
    // Rewrite, speech and prompt make at least three requests. Only the first has a fixed place,
    // so the speech is searched for among all of them.
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].path,
              "/v1beta/models/" + config::settings().rewrite_model + ":generateContent");
    // The rewrite model receives the user's text with its Markdown marks still in place.
    EXPECT_NE(prompt_of(requests[0]).find("User text:\n**Hello** class"), std::string::npos);
    bool spoke_puck = false;
    for (const auto& request : requests) {
        spoke_puck = spoke_puck || request.model() == config::settings().default_model;
    }
    EXPECT_TRUE(spoke_puck);
}

TEST_F(RunWorkflowTest, DirectNarratesTheTextAsGiven) {
    const WorkflowOutcome outcome = RunWorkflow(default_workflow_steps(speech()))
                                        .run({.workflow = "direct_tts", .text = "សួស្តី។"});
    EXPECT_EQ(outcome.narrated_text, "សួស្តី។");
    EXPECT_TRUE(outcome.prompt_paths.empty());
    for (const auto& request : server().generate_requests()) {
        EXPECT_EQ(request.model(), config::settings().default_model);  // no rewrite
    }
}

TEST_F(RunWorkflowTest, StopsBeforeAndAfterTheRewrite) {
    // No workflow is named in the requests below, so the default applies, and the counts rely on
    // it starting with the rewrite.
    const RunWorkflow workflow(default_workflow_steps(speech()));
    EXPECT_EQ(failure_of<CancelledError>([&] { workflow.run({.text = "x"}, [] { return true; }); }),
              "Run cancelled by user");
    EXPECT_EQ(server().request_count(), 0u);

    // True from the fourth question on: before the rewrite, the text client's two, then the one
    // between the rewrite and the speech.
    std::atomic<int> asked{0};
    // The counter gives 0, 1 and 2 for the first three questions, which answer no, and 3 for the
    // fourth, which answers yes. One more question anywhere before that point would move the stop,
    // and this number would have to follow.
    EXPECT_EQ(failure_of<CancelledError>(
                  [&] { workflow.run({.text = "x"}, [&asked] { return asked++ >= 3; }); }),
              "Run cancelled by user");
    EXPECT_EQ(server().generate_requests().size(), 1u);  // the rewrite only, no speech
}

TEST(RunWorkflowErrorsTest, SpeechErrorFirstThenPromptsInTargetOrder) {
    WorkflowSteps steps;
    // The rewrite step is left unset, because direct_tts does not call it.
    steps.narrate = [](const std::string&, const CancelProbe&,
                       const std::function<void(int, int)>&) -> TTSResult {
        throw RuntimeError("speech failed");
    };
    steps.video_prompt = [](const std::string&, const std::string& target,
                            const CancelProbe&) -> fs::path {
        throw RuntimeError("prompt " + target + " failed");
    };
    const RunWorkflow failing(steps);
    const WorkflowRequest request{
        .workflow = "direct_tts", .text = "t", .prompt_targets = {"comfy_ui", "google_flow"}};
    // The speech and both prompts fail here, yet the speech error is the one reported.
    EXPECT_EQ(failure_of<RuntimeError>([&] { failing.run(request); }), "speech failed");

    steps.narrate = [](const std::string&, const CancelProbe&,
                       const std::function<void(int, int)>&) { return TTSResult{}; };
    // The speech now succeeds, so the first target in the request's list decides: comfy_ui is
    // reported although google_flow fails too.
    EXPECT_EQ(failure_of<RuntimeError>([&] { RunWorkflow(steps).run(request); }),
              "prompt comfy_ui failed");

    // An unknown name is refused with the allowed ones in the message, not replaced by the default
    // workflow.
    EXPECT_EQ(failure_of<InvalidArgumentError>(
                  [&] { RunWorkflow(steps).run({.workflow = "speak", .text = "t"}); }),
              "Unknown workflow \"speak\" (use direct_tts or rewrite_then_tts).");
}

}  // namespace
}  // namespace quillsong
