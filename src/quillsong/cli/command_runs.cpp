// quillsong-cli runs: the runs of the data folder that have a manifest, oldest first, with their
// state (done, incomplete, failed), chunks done of the total, audio made so far, speech model and
// creation time. --json prints an array of objects "run_id", "state", "chunks_done",
// "chunks_total", "duration_sec", "model", "created_at". Reads only; exit codes 0, or 2 for a usage
// error.

#include <cstdio>
#include <ostream>
#include <string>

#include "quillsong/cli/cli_commands.h"
#include "quillsong/common/json.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/storage/run_manifest_file.h"

namespace quillsong::cli {

namespace {

constexpr const char* kUsage =
    "usage: quillsong-cli runs [--json]\n"
    "Lists the narration runs of the data folder: state (done, incomplete, failed), chunks\n"
    "done of the total, audio made, speech model and creation time. An incomplete run goes on\n"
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
    const auto runs = list_run_manifests(config::settings().audio_dir());
    if (json) {
        Json list = Json::array();
        for (const RunManifest& run : runs) {
            Json entry = Json::object();
            entry["run_id"] = run.run_id;
            entry["state"] = to_text(run.state());
            entry["chunks_done"] = run.chunks_done();
            entry["chunks_total"] = run.chunks_total();
            entry["duration_sec"] = run.duration_sec();
            entry["model"] = run.settings.value("model", "");
            entry["created_at"] = run.created_at;
            list.push_back(std::move(entry));
        }
        context.out << dump_json(list) << "\n";
        return 0;
    }
    context.out << padded("RUN ID", 32) << padded("STATE", 12) << padded("CHUNKS", 10)
                << padded("AUDIO", 10) << padded("MODEL", 30) << "CREATED\n";
    for (const RunManifest& run : runs) {
        context.out << padded(run.run_id, 32) << padded(to_text(run.state()), 12)
                    << padded(std::to_string(run.chunks_done()) + "/" +
                                  std::to_string(run.chunks_total()),
                              10)
                    << padded(hours_clock_text(run.duration_sec()), 10)
                    << padded(run.settings.value("model", ""), 30) << run.created_at << "\n";
    }
    return 0;
}

}  // namespace quillsong::cli
