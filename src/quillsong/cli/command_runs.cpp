// quillsong-cli runs: the runs of the data folder that have a manifest, oldest first, with their
// state as the studio shows it (run_status.h: done, attention, incomplete, cancelled, failed),
// chunks done of the total, the final's length (the audio made so far without one), speech model,
// requests and estimated cost, creation time and, for a run that needs attention or stopped,
// what it concerns. --json prints an array of run_status_json objects ("run_id", "state",
// "headline", "chunks_done", "chunks_total", "duration_sec", "model", "created_at",
// "attention_chunks", "missed_targets", ...) with "usage" (the run's requests, tokens and cost by
// kind and model; null for a run made before runs were counted). Reads only; exit codes 0, or 2 for
// a usage error.

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "quillsong/application/services/usage_ledger.h"
#include "quillsong/application/usecases/run_status.h"
#include "quillsong/cli/cli_commands.h"
#include "quillsong/common/json.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/storage/run_manifest_file.h"

namespace quillsong::cli {

namespace {

constexpr const char* kUsage =
    "usage: quillsong-cli runs [--json]\n"
    "Lists the narration runs of the data folder: state (done, attention, incomplete,\n"
    "cancelled, failed), chunks done of the total, the final's length, speech model, requests\n"
    "and estimated cost so far, creation time, and what a run that needs attention or stopped "
    "concerns. An unfinished run goes on\n"
    "with quillsong-cli narrate --resume RUN_ID; one chunk is made again with quillsong-cli\n"
    "redo RUN_ID --chunk N.\n";

std::string padded(std::string text, std::size_t width) {
    if (text.size() < width) {
        text.append(width - text.size(), ' ');
    }
    return text;
}

// The figures of a run's usage document for the listing: requests, tokens and cost in all and
// by kind (without the per-line detail kept for resumes).
Json usage_figures(const Json& usage) {
    Json out = usage;
    out.erase("lines");
    return out;
}

}  // namespace

int command_runs(CommandContext& context) {
    bool json = false;
    for (const std::string& arg : context.args) {
        if (arg == "--help" || arg == "-h") {
            context.out << kUsage;
            return 0;
        }
        if (arg != "--json") {
            context.err << "quillsong-cli runs: unexpected argument '" << arg << "'\n" << kUsage;
            return 2;
        }
        json = true;
    }
    const auto& settings = config::settings();
    std::vector<RunStatus> runs;
    std::vector<Json> usages;  // what each run's requests cost so far (null: not counted)
    for (const RunManifest& manifest : list_run_manifests(settings.audio_dir())) {
        runs.push_back(
            run_status(manifest, settings.audio_dir() / manifest.run_id, settings.traces_dir()));
        usages.push_back(manifest.usage);
    }
    if (json) {
        Json list = Json::array();
        for (std::size_t i = 0; i < runs.size(); ++i) {
            Json entry = run_status_json(runs[i]);
            entry["usage"] = usages[i].is_object() ? usage_figures(usages[i]) : Json(nullptr);
            list.push_back(std::move(entry));
        }
        context.out << dump_json(list) << "\n";
        return 0;
    }
    context.out << padded("RUN ID", 32) << padded("STATE", 12) << padded("CHUNKS", 10)
                << padded("AUDIO", 10) << padded("MODEL", 30) << padded("REQUESTS", 10)
                << padded("COST", 10) << "CREATED\n";
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const RunStatus& run = runs[i];
        const Json& usage = usages[i];
        const bool counted = usage.is_object();
        context.out << padded(run.run_id, 32) << padded(to_text(run.condition), 12)
                    << padded(
                           std::to_string(run.chunks_done) + "/" + std::to_string(run.chunks_total),
                           10)
                    << padded(hours_clock_text(run.duration_sec), 10) << padded(run.model, 30)
                    << padded(counted ? std::to_string(usage.value("requests", 0LL)) : "-", 10)
                    << padded(counted ? usd_text(usage.value("cost_usd", 0.0)) : "-", 10)
                    << run.created_at << "\n";
        if (run.condition != RunCondition::DONE) {
            context.out << "    " << run_status_headline(run) << "\n";
        }
    }
    return 0;
}

}  // namespace quillsong::cli
