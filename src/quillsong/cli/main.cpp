// quillsong-cli: the narration studio's command-line tool.
#include <iostream>
#include <string>
#include <vector>

#include "quillsong/cli/cli_commands.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return quillsong::cli::run_cli(args, std::cin, std::cout, std::cerr);
}
