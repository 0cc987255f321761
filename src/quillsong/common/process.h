#pragma once

// Runs an external program without a shell: arguments are passed as a list, so nothing in them
// can change what runs. Standard output and error are captured; a time-out kills the program.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillsong {

struct ProcessResult {
    int exit_code = -1;  // -1 when the program was killed or could not start
    bool timed_out = false;
    bool started = false;
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    std::optional<std::string> working_dir;
    // Extra environment entries "KEY=VALUE" added to the inherited environment.
    std::vector<std::string> extra_env;
};

// argv[0] is looked up on the PATH when it holds no slash. Never throws for the program's own
// failure; read `started`, `timed_out` and `exit_code`.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Starts a program detached from this process (no waiting, no shell). Returns false when it
// could not be started.
bool start_detached(const std::vector<std::string>& argv);

// Windows: the shell's default "open" action on a file or folder (an installer runs, asking for
// elevation when its manifest wants it; a folder opens in the Explorer). False when the shell
// refused. Elsewhere there is no such shell and this returns false.
bool shell_open(const std::filesystem::path& path);

}  // namespace quillsong
