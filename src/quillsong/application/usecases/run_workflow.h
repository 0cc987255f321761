#pragma once

// RunWorkflow: a narration run as the studio starts it. The "direct_tts" workflow narrates the
// text as given; "rewrite_then_tts" first has the text model rewrite it into narration Khmer and
// narrates that. In both, the requested video prompts are written while the speech is made.
//
//   RunWorkflow workflow(default_workflow_steps(speech_settings));
//   WorkflowOutcome outcome = workflow.run(
//       {.workflow = "rewrite_then_tts", .text = text, .prompt_targets = {"google_flow"}},
//       probe, [](const std::string& message) { show(message); },
//       [](int chunk, int total) { show_progress(chunk, total); });
//
// Errors: the speech's error first, then the prompts' in the order of their targets, so the
// first error a user sees does not depend on which thread finished first. The rewrite's error
// ends the run before any speech. InvalidArgumentError for an unknown workflow;
// CancelledError "Run cancelled by user" when the probe says so between steps (a step that sees
// the probe itself raises its own).
//
// Threads: run() blocks the calling thread; the speech and each prompt run on threads of their
// own that join before run() returns, also when one of them fails. `status` is called on the
// calling thread, `progress` on the speech's thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillsong/application/dto/synthesize_text_command.h"
#include "quillsong/application/dto/tts_result.h"
#include "quillsong/common/cancel.h"
#include "quillsong/config/settings.h"

namespace quillsong {

class UsageLedger;

inline constexpr std::string_view kDirectWorkflow = "direct_tts";
inline constexpr std::string_view kRewriteWorkflow = "rewrite_then_tts";

struct WorkflowRequest {
    std::string workflow{kRewriteWorkflow};
    std::string text;
    std::vector<std::string> prompt_targets;  // "google_flow", "comfy_ui"; may be empty
};

struct WorkflowOutcome {
    std::string workflow;       // whichever ran
    std::string narrated_text;  // the input for "direct_tts", the rewrite for "rewrite_then_tts"
    TTSResult result;
    std::vector<std::pair<std::string, std::filesystem::path>> prompt_paths;  // target, file
};

// The steps a workflow is made of. The defaults are the application's services; a caller may
// replace any of them (the desktop's tests make one fail or wait).
struct WorkflowSteps {
    // Narrates the text: the synthesis use case with the caller's speech settings.
    std::function<TTSResult(const std::string& text, const CancelProbe&,
                            const std::function<void(int chunk, int total)>& progress)>
        narrate;
    // Rewrites the text into narration Khmer with the text model.
    std::function<std::string(const std::string& text, const CancelProbe&)> rewrite;
    // Writes the video prompt for one target; returns the file.
    std::function<std::filesystem::path(const std::string& text, const std::string& target,
                                        const CancelProbe&)>
        video_prompt;
    // The run's usage ledger, shared by the steps; the outcome's result carries its figures at
    // the end of the run. Null: the result keeps the speech's own.
    std::shared_ptr<UsageLedger> usage;
    // Refuses, before anything is sent, a request whose text models the key cannot use (the
    // last refresh of its models did not list them). Empty: nothing is checked.
    std::function<void(const WorkflowRequest&)> check_models;
};

// The application's steps: `speech` is the synthesis command whose text each narration replaces;
// the rewrite uses the settings' REWRITE_MODEL, the prompts go to the data folder's "prompts".
WorkflowSteps default_workflow_steps(SynthesizeTextCommand speech,
                                     config::Settings* settings_obj = nullptr);

class RunWorkflow {
  public:
    explicit RunWorkflow(WorkflowSteps steps);

    WorkflowOutcome run(const WorkflowRequest& request, const CancelProbe& cancelled = {},
                        const std::function<void(const std::string& message)>& status = {},
                        const std::function<void(int chunk, int total)>& progress = {}) const;

  private:
    // The speech and the prompts side by side, errors in the order stated above.
    WorkflowOutcome narrate_with_prompts(const std::string& text,
                                         const std::vector<std::string>& targets,
                                         const CancelProbe& cancelled,
                                         const std::function<void(int, int)>& progress) const;

    WorkflowSteps steps_;
};

}  // namespace quillsong
