// quillsong-cli: the narration studio's command-line tool.
#include <iostream>
#include <string>
#include <vector>

#include "quillsong/cli/cli_commands.h"

#ifdef _WIN32
#include <windows.h>
// The wide command line holds what the user typed (Khmer file names included), which the narrow
// argv of the C runtime, in the system's code page, cannot; the commands take UTF-8 throughout.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include "quillsong/common/platform.h"

int main() {
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
    // Bytes as they are, as on every other system: a JSON answer or a text piped in keeps its
    // line feeds.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    if (!quillsong::paths_read_utf8()) {
        std::cerr << "quillsong-cli: this build reads file names in the wrong encoding\n";
        return 1;
    }
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) {
        args.push_back(quillsong::narrow(wide[i]));
    }
    LocalFree(wide);
    return quillsong::cli::run_cli(args, std::cin, std::cout, std::cerr);
}
#else
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return quillsong::cli::run_cli(args, std::cin, std::cout, std::cerr);
}
#endif
