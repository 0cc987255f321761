// quillsong-cli runs: the runs of the data folder that have a manifest, oldest first, with their
// state as the studio shows it (run_status.h: done, attention, incomplete, cancelled, failed),
// chunks done of the total, the final's length (the audio made so far without one), speech model,
// creation time and, for a run that needs attention or stopped, what it concerns. --json prints
// an array of run_status_json objects ("run_id", "state", "headline", "chunks_done",
// "chunks_total", "duration_sec", "model", "created_at", "attention_chunks", "missed_targets",
// ...). Reads only; exit codes 0, or 2 for a usage error.

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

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
    "cancelled, failed), chunks done of the total, the final's length, speech model, creation\n"
    "time, and what a run that needs attention or stopped concerns. An unfinished run goes on\n"
    "with quillsong-cli narrate --resume RUN_ID; one chunk is made again with quillsong-cli\n"
    "redo RUN_ID --chunk N.\n";

std::string padded(std::string text, std::size_t width) {
    if (text.size() < width) {
        text.append(width - text.size(), ' ');
    }
    return text;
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
    for (const RunManifest& manifest : list_run_manifests(settings.audio_dir())) {
        runs.push_back(
            run_status(manifest, settings.audio_dir() / manifest.run_id, settings.traces_dir()));
    }
    if (json) {
        Json list = Json::array();
        for (const RunStatus& run : runs) {
            list.push_back(run_status_json(run));
        }
        context.out << dump_json(list) << "\n";
        return 0;
    }
    context.out << padded("RUN ID", 32) << padded("STATE", 12) << padded("CHUNKS", 10)
                << padded("AUDIO", 10) << padded("MODEL", 30) << "CREATED\n";
    for (const RunStatus& run : runs) {
        context.out << padded(run.run_id, 32) << padded(to_text(run.condition), 12)
                    << padded(
                           std::to_string(run.chunks_done) + "/" + std::to_string(run.chunks_total),
                           10)
                    << padded(hours_clock_text(run.duration_sec), 10) << padded(run.model, 30)
                    << run.created_at << "\n";
        if (run.condition != RunCondition::DONE) {
            context.out << "    " << run_status_headline(run) << "\n";
        }
    }
    return 0;
}

}  // namespace quillsong::cli
