#pragma once

// The arguments the intake commands share: one subject (a file path or a video address), the
// "--languages km,th,en" option, "--json", "--help" and "--" before a subject that starts with
// "-"; the url command also takes "--no-fallback".

#include <optional>
#include <string>
#include <vector>

#include "quillsong/cli/cli_commands.h"

namespace quillsong::cli {

struct IntakeArgs {
    std::optional<std::string> subject;
    std::vector<std::string> languages;  // split at commas, trimmed, empty codes dropped
    bool json = false;
    bool no_fallback = false;
};

// Reads context.args into `parsed`. Returns the exit code when the command must stop here (0
// after printing `usage` for --help; 2 after an unexpected argument or a missing subject, with the
// reason and `usage` on standard error), or nothing when it goes on.
std::optional<int> parse_intake_args(CommandContext& context, const char* command,
                                     const char* usage, bool takes_no_fallback, IntakeArgs& parsed);

}  // namespace quillsong::cli
