/*
 * Holds the command table of the command-line tool and the dispatcher that picks an entry by the
 * first argument and runs it. The usage text and the lookup read the same table, so a new entry
 * appears in the help and becomes callable at once. Control passes from the help check to the
 * lookup, then to loading the settings, clearing stale temporary files and running the command,
 * whose return value becomes the exit code. Bad usage or refused settings give 2, a cancellation
 * 130 and other standard exceptions 1.
 */
#include "quillsong/cli/cli_commands.h"

#include <cstdio>
#include <iostream>

#include "quillsong/common/errors.h"
#include "quillsong/config/settings.h"
#include "quillsong/user_data/stale_temp_files.h"

namespace quillsong::cli {

// The list is built on the first call and lives until the program ends, so pointers to its entries
// stay valid.
const std::vector<Command>& commands() {
    static const std::vector<Command> list = {
        {"config", "print the resolved settings as JSON", command_config},
        {"analyze", "measure a PCM16 WAV file and print its quality as JSON", command_analyze},
        {"prepare", "show the chunks and prompts a run would send (no network)", command_prepare},
        {"models", "list the speech and text models the studio knows", command_models, true},
        {"voices", "list the key's voices, design a stored voice, or delete one", command_voices,
         true},
        {"narrate", "narrate a text into chunk files, a final WAV and a trace", command_narrate,
         true},
        {"batch", "narrate every document of a folder or plan, on one machine or many",
         command_batch, true},
        {"runs", "list the narration runs with their state (resume the incomplete ones)",
         command_runs},
        {"redo", "make one chunk of a run again and assemble the final again", command_redo, true},
        {"review", "list the chunks of a run that listening heard say other words", command_review},
        {"export", "write a run as MP3, Opus, M4B or FLAC at a loudness target, with subtitles",
         command_export, true},
        {"import", "print the text of a file (text, PDF, image, audio, video)", command_import},
        {"url", "print the text of a YouTube or Facebook video", command_url},
        {"cast", "propose, show or design voices for the cast of a story (who speaks each line)",
         command_cast, true},
    };
    return list;
}

namespace {

void print_usage(std::ostream& out) {
    out << "usage: quillsong-cli [--version] [--help] <command> [options]\n\ncommands:\n";
    for (const auto& command : commands()) {
        // Pads names to a 12-column field: "config" gets 6 spaces. The cap of 11 keeps the
        // unsigned subtraction from wrapping and leaves at least one space after a longer name.
        out << "  " << command.name
            << std::string(12 - std::min<size_t>(11, std::string(command.name).size()), ' ')
            << command.summary << "\n";
    }
}

}  // namespace

int run_cli(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
            std::ostream& err) {
    // Help is answered before the settings load, so it works even when they would be refused. With
    // no arguments the usage goes to the error stream and the result is 2.
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        print_usage(args.empty() ? err : out);
        return args.empty() ? 2 : 0;
    }
    const Command* command = nullptr;
    // The loop does not stop at a match, so names must stay unique: a later duplicate would win.
    for (const auto& candidate : commands()) {
        if (args[0] == candidate.name) {
            command = &candidate;
        }
    }
    // "--version" goes on with a null command, which the code below must check before using it.
    if (command == nullptr && args[0] != "--version") {
        err << "quillsong-cli: unknown command '" << args[0] << "'\n";
        print_usage(err);
        return 2;
    }
    // The boundary of the tool: every error becomes a message and an exit code.
    try {
        // The settings are loaded before anything reads them, and with the data folders only for
        // a command that writes there: reading commands work on a read-only home.
        const bool writes_data_folder = command != nullptr && command->writes_data_folder;
        const config::Settings& settings =
            config::init_settings({.create_data_folders = writes_data_folder});
        if (!settings.setting_problems.empty()) {
            for (const std::string& problem : settings.setting_problems) {
                err << "quillsong-cli: setting refused: " << problem << "\n";
            }
            return 2;
        }
        if (writes_data_folder) {
            user_data::remove_stale_temp_files();  // what interrupted writes left behind
        }
        if (command == nullptr) {
            out << config::constants().APP_VERSION << "\n";
            return 0;
        }
        CommandContext context{{args.begin() + 1, args.end()}, in, out, err};
        return command->run(context);
    } catch (const CancelledError& error) {
        err << error_text(error) << "\n";
        return 130;
    } catch (const std::exception& error) {
        err << error_text(error) << "\n";
        return 1;
    }
}

// Rounds to whole seconds before splitting, so a carry reaches minutes and hours: 3725.6 becomes
// 3726 and gives "1:02:06", and 59.6 gives "0:01:00".
std::string hours_clock_text(double seconds) {
    const long long total = static_cast<long long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, (total / 60) % 60,
                  total % 60);
    return text;
}

}  // namespace quillsong::cli
