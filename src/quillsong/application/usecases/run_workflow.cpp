/*
 * Builds the steps of a narration run and drives them. default_workflow_steps binds the speech
 * command, the settings and one shared ledger into callbacks; run checks the request, rewrites the
 * text if asked, then hands it to narrate_with_prompts, which makes the speech and the prompts on
 * parallel threads and joins them. The ledger's total goes into the outcome after that join, so it
 * covers both. Cancellation is probed between the steps.
 */
#include "quillsong/application/usecases/run_workflow.h"

#include <exception>
#include <optional>
#include <thread>

#include "quillsong/application/services/usage_ledger.h"
#include "quillsong/application/services/video_prompt_service.h"
#include "quillsong/application/usecases/metered_provider.h"
#include "quillsong/application/usecases/synthesize_text.h"
#include "quillsong/common/errors.h"
#include "quillsong/infrastructure/providers/gemini_models_client.h"
#include "quillsong/infrastructure/providers/gemini_text_client.h"
#include "quillsong/infrastructure/repositories/price_file.h"
#include "quillsong/user_data/data_dirs.h"

namespace quillsong {
namespace {

void stop_if_cancelled(const CancelProbe& cancelled) {
    if (is_cancelled(cancelled)) {
        throw CancelledError("Run cancelled by user");
    }
}

}  // namespace

WorkflowSteps default_workflow_steps(SynthesizeTextCommand speech, config::Settings* settings_obj) {
    // The steps keep this raw pointer, so the settings object must outlive them; a model changed
    // in it later applies to the next call.
    config::Settings* settings = settings_obj != nullptr ? settings_obj : &config::settings();
    WorkflowSteps steps;
    // One ledger for the run: the rewrite before the speech, the speech, the prompts beside it.
    steps.usage = speech.usage ? speech.usage
                               : std::make_shared<UsageLedger>(price_table_for(*settings),
                                                               settings->max_cost_usd);
    // Must come before speech is moved into narrate below, or the speech would not count in the
    // shared ledger.
    speech.usage = steps.usage;
    const auto counted = [usage = steps.usage](UsageKind kind) {
        return counting_usage(usage, kind);
    };
    steps.narrate = [speech = std::move(speech), settings](const std::string& text,
                                                           const CancelProbe& cancelled,
                                                           const ProgressCallback& progress) {
        // Each call works on a copy, so the stored command stays an unchanged template for later
        // runs.
        SynthesizeTextCommand command = speech;
        command.text = text;
        return SynthesizeTextUseCase(nullptr, settings).execute(command, cancelled, progress);
    };
    steps.rewrite = [settings, options = counted(UsageKind::REWRITE)](
                        const std::string& text, const CancelProbe& cancelled) {
        return GeminiTextClient(settings->rewrite_model, options)
            .rewrite_to_tts_ready_khmer(text, cancelled);
    };
    steps.check_models = [settings](const WorkflowRequest& request) {
        // The rewrite and the video prompts use REWRITE_MODEL.
        if (request.workflow != kRewriteWorkflow && request.prompt_targets.empty()) {
            return;
        }
        // An empty message lets the request pass; otherwise the setting's name is added to show
        // which one chose the model.
        if (const std::string unlisted =
                unlisted_model_message(settings->rewrite_model, false, available_models_path());
            !unlisted.empty()) {
            throw RuntimeError(unlisted + " (REWRITE_MODEL)");
        }
    };
    // Runs on several threads at once when there are several targets, so each call builds its own
    // service; the ledger is shared between them.
    steps.video_prompt = [options = counted(UsageKind::VIDEO_PROMPTS)](
                             const std::string& text, const std::string& target,
                             const CancelProbe& cancelled) {
        return VideoPromptService(std::nullopt, options)
            .generate_and_save(text, target, user_data::prompts_dir(), cancelled);
    };
    return steps;
}

RunWorkflow::RunWorkflow(WorkflowSteps steps) : steps_(std::move(steps)) {}

WorkflowOutcome RunWorkflow::run(const WorkflowRequest& request, const CancelProbe& cancelled,
                                 const std::function<void(const std::string&)>& status,
                                 const std::function<void(int, int)>& progress) const {
    // status may be empty, and calling an empty std::function would throw bad_function_call.
    const auto say = [&status](const std::string& message) {
        if (status) {
            status(message);
        }
    };
    // Checked before any step, so a mistyped name costs no request.
    if (request.workflow != kDirectWorkflow && request.workflow != kRewriteWorkflow) {
        throw InvalidArgumentError("Unknown workflow \"" + request.workflow +
                                   "\" (use direct_tts or rewrite_then_tts).");
    }
    if (steps_.check_models) {
        steps_.check_models(request);
    }
    stop_if_cancelled(cancelled);
    std::string text = request.text;
    if (request.workflow == kRewriteWorkflow) {
        say("Analyzing text with Flash-Lite...");
        text = steps_.rewrite(request.text, cancelled);
        // A cancel that arrived during the rewrite stops here, before any speech is requested.
        stop_if_cancelled(cancelled);
        say("Running TTS + Prompt generation...");
    } else {
        say("Running TTS...");
    }
    WorkflowOutcome outcome =
        narrate_with_prompts(text, request.prompt_targets, cancelled, progress);
    // What the run already wrote stays on disk; a cancelled run's result is not delivered.
    stop_if_cancelled(cancelled);
    if (steps_.usage && steps_.usage->total().requests > 0) {
        // The prompts may have finished after the speech wrote its trace: the result counts
        // them too. (A ledger nothing was counted in leaves the speech's own figures.)
        outcome.result.usage = steps_.usage->to_json();
    }
    outcome.workflow = request.workflow;
    outcome.narrated_text = std::move(text);
    return outcome;
}

WorkflowOutcome RunWorkflow::narrate_with_prompts(
    const std::string& text, const std::vector<std::string>& targets, const CancelProbe& cancelled,
    const std::function<void(int, int)>& progress) const {
    std::optional<TTSResult> speech;
    std::exception_ptr speech_error;
    // Sized before a thread starts: each task writes to its own element, so no lock is needed and
    // nothing reallocates under a running task.
    std::vector<std::filesystem::path> prompt_files(targets.size());
    std::vector<std::exception_ptr> prompt_errors(targets.size());
    {
        // One thread for the speech and one per prompt target. The jthreads join when this block
        // ends, also when starting one of them throws, so no error leaves while a task runs.
        std::vector<std::jthread> pool;
        pool.reserve(1 + targets.size());
        // An exception leaving a thread's function would call std::terminate, so each task stores
        // its own, to be rethrown after the join.
        pool.emplace_back([&] {
            try {
                speech = steps_.narrate(text, cancelled, progress);
            } catch (...) {
                speech_error = std::current_exception();
            }
        });
        for (std::size_t i = 0; i < targets.size(); ++i) {
            // i is captured by value because the loop moves on while the task runs.
            pool.emplace_back([&, i] {
                try {
                    prompt_files[i] = steps_.video_prompt(text, targets[i], cancelled);
                } catch (...) {
                    prompt_errors[i] = std::current_exception();
                }
            });
        }
    }
    // Reached when all tasks have ended. A failed speech does not cut the prompts short: the tasks
    // take no stop token, so the join waits for them.
    if (speech_error) {
        std::rethrow_exception(speech_error);
    }
    WorkflowOutcome outcome;
    // No error means narrate returned, so speech holds a value here.
    outcome.result = std::move(*speech);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (prompt_errors[i]) {
            // If the second and third of three targets fail, the second's error is thrown, and the
            // first one's path is not returned.
            std::rethrow_exception(prompt_errors[i]);
        }
        outcome.prompt_paths.emplace_back(targets[i], prompt_files[i]);
    }
    return outcome;
}

}  // namespace quillsong
