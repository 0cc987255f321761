/*
 * Runs the whole narration workflow for the editor's text and delivers its outcome. run() hands
 * RunWorkflow the steps from workflow_steps(), the cancel probe and the status and progress
 * callbacks, all of which act on this worker. The steps wrap the injected services and share one
 * usage ledger. The cancellation flag is read before the work, through the probe during it and
 * once more before the result is sent.
 */
#include "quillsong/interfaces/desktop/workers/tts_worker.h"

#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/repositories/price_file.h"
#include "quillsong/interfaces/desktop/workers/worker_support.h"

namespace quillsong::desktop {

using namespace worker_support;

TTSWorker::TTSWorker(RunParams params, WorkerServices services)
    : params_(std::move(params)), services_(std::move(services)) {}

CancelProbe TTSWorker::probe() const {
    // The probe reads the flag through this worker, so it must not be used after the worker is
    // gone.
    return [this] { return cancelled_.load(); };
}

void TTSWorker::run() {
    // Cancelled before it began: no step is built and no service is called.
    if (cancelled_) {
        emit cancelled();
        return;
    }
    run_speech_work(*this, cancelled_, [&] {
        // A workflow name other than kDirectWorkflow is run as kRewriteWorkflow, so an unknown
        // name does not reach RunWorkflow.
        const WorkflowOutcome outcome =
            RunWorkflow(workflow_steps())
                .run(
                    {
                        .workflow =
                            std::string(params_.workflow == kDirectWorkflow ? kDirectWorkflow
                                                                            : kRewriteWorkflow),
                        .text = params_.text,
                        .prompt_targets = params_.prompt_targets,
                    },
                    probe(), [this](const std::string& message) { emit status(qtext(message)); },
                    [this](int index, int total) {
                        // Each chunk report gives two signals, a line of text and the bare
                        // numbers: chunk 3 of 12 sends "Synthesizing chunk 3/12..." and then
                        // progress(3, 12).
                        emit status(
                            QStringLiteral("Synthesizing chunk %1/%2...").arg(index).arg(total));
                        emit progress(index, total);
                    });
        if (cancelled_) {
            // What the run already wrote stays on disk; its result is not delivered.
            emit cancelled();
            return;
        }
        PromptPaths prompt_paths;
        // The paths are turned into plain strings for the signal's RunOutcome.
        for (const auto& [target, path] : outcome.prompt_paths) {
            prompt_paths.emplace_back(target, path.string());
        }
        emit finished(RunOutcome{outcome.workflow, outcome.narrated_text, outcome.result,
                                 std::move(prompt_paths)});
    });
}

// The steps capture this worker and read its parameters when called, so they must not outlive it;
// run() uses them only within its own call.
WorkflowSteps TTSWorker::workflow_steps() const {
    WorkflowSteps steps;
    // One ledger for the run: the rewrite before the speech, the speech, the prompts beside it,
    // so the result card's cost is the whole run's.
    steps.usage = std::make_shared<UsageLedger>(price_table_for(config::settings()),
                                                config::settings().max_cost_usd);
    // Each step holds its own shared pointer to the one ledger, which therefore lives as long as
    // any step or request that uses it.
    steps.narrate = [this, usage = steps.usage](const std::string& text,
                                                const CancelProbe& cancel_probe,
                                                const std::function<void(int, int)>& progress) {
        // The text is compared by content: a direct run narrates the editor's text and keeps its
        // chapter marks, while a rewrite gets none. A mark at offset 120 of the editor's text
        // would point to some other place in a shorter rewrite.
        SpeechRequest request{text, params_.voice, params_.pacing, params_.profile,
                              params_.language, params_.pronunciation, params_.style, params_.model,
                              // The chapters mark the editor's text, not a rewrite of it.
                              text == params_.text ? params_.chapters : ChapterMarks{},
                              params_.delivery_target, params_.say};
        if (text == params_.text) {
            request.import_report = params_.import_report;  // the report is of the editor's text
        }
        request.usage = usage;
        // The cast's lines are found in the narrated text by their words.
        request.cast = params_.cast;
        return services_.synthesize(request, cancel_probe, progress);
    };
    steps.rewrite = [this, usage = steps.usage](const std::string& text,
                                                const CancelProbe& cancel_probe) {
        // The model name is read from the settings when the step runs, not when the steps are
        // built.
        return services_.rewrite_to_narration(config::settings().rewrite_model, text, cancel_probe,
                                              usage);
    };
    steps.video_prompt = [this, usage = steps.usage](const std::string& text,
                                                     const std::string& target,
                                                     const CancelProbe& cancel_probe) {
        // The target is handed through unchanged, and the folder is asked for again at each
        // prompt.
        return services_.generate_video_prompt(text, target, services_.prompts_dir(), cancel_probe,
                                               usage);
    };
    return steps;
}

}  // namespace quillsong::desktop
