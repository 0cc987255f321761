#pragma once

// Runs quillsong-cli's commands in this process with their own streams. Test programs that
// include it link quillsong_cli_commands.

#include "quillsong/cli/cli_commands.h"

#include <sstream>
#include <string>
#include <vector>

namespace quillsong::testing {

struct CliRun {
    int code;
    std::string out;
    std::string err;
};

// `args` as after the program name; `input` is standard input.
inline CliRun run_cli_in_process(const std::vector<std::string>& args,
                                 const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    const int code = cli::run_cli(args, in, out, err);
    return {code, out.str(), err.str()};
}

}  // namespace quillsong::testing
