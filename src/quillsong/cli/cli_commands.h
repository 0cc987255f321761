#pragma once

// quillsong-cli: sub-commands over the core. Each command writes to the streams it is given, so
// tests can run it in process. Exit codes: 0 success, 1 failure (message on `err`), 2 usage error,
// 3 done but needing attention (narrate: rejected chunks), 130 cancelled.

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace quillsong::cli {

struct CommandContext {
    std::vector<std::string> args;  // arguments after the command name
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
};

struct Command {
    const char* name;
    const char* summary;
    std::function<int(CommandContext&)> run;
    // Whether the command writes into the data folder. Only such a command has the data folder
    // created and tidied (stale temporary files of interrupted writes removed) before it runs;
    // every other command (and --version) leaves the disk exactly as it was.
    bool writes_data_folder = false;
};

// All commands, in the order `--help` lists them.
const std::vector<Command>& commands();

// Runs the tool with argv[1..] as `args`.
int run_cli(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
            std::ostream& err);

// Individual commands (one file each).
int command_config(CommandContext& context);
int command_voices(CommandContext& context);
int command_analyze(CommandContext& context);
int command_prepare(CommandContext& context);
int command_models(CommandContext& context);
int command_narrate(CommandContext& context);
int command_batch(CommandContext& context);
int command_runs(CommandContext& context);
int command_redo(CommandContext& context);
int command_review(CommandContext& context);
int command_export(CommandContext& context);
int command_import(CommandContext& context);
int command_url(CommandContext& context);
int command_cast(CommandContext& context);

// A duration as the commands' tables print it: H:MM:SS, rounded to the second ("0:04:05").
std::string hours_clock_text(double seconds);

}  // namespace quillsong::cli
