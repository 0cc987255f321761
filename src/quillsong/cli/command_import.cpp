// quillsong-cli import: the text of a file, as the studio's source panel would import it.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quillsong/application/services/file_import_service.h"
#include "quillsong/cli/cli_commands.h"
#include "quillsong/cli/intake_args.h"
#include "quillsong/common/json.h"

namespace quillsong::cli {

namespace {

constexpr const char* kImportUsage =
    "usage: quillsong-cli import PATH [--languages km,th,en] [--json]\n"
    "\n"
    "Prints the text of a file: .txt and .pdf are read directly; images (.png .jpg .jpeg .bmp\n"
    ".webp) are read and audio or video (.m4a .mp3 .ogg .wav .flac .mov .mp4 .webm) transcribed\n"
    "by a Gemini model, then adapted to the one selected language. The text goes to standard\n"
    "output, progress, warnings (such as the pages a damaged PDF lost) and the method to\n"
    "standard error; --json prints one JSON object with \"path\", \"method\", \"text\" and\n"
    "\"warnings\" instead (the warnings still go to standard error too).\n";

}  // namespace

int command_import(CommandContext& context) {
    // A returned exit code means the parser has already settled the call and nothing is imported;
    // without one, `args` is filled and its subject can be dereferenced.
    IntakeArgs args;
    if (const auto exit_code = parse_intake_args(context, "import", kImportUsage, false, args)) {
        return *exit_code;
    }

    const FileImportService service;
    // The status callback writes to `err`, which keeps `out` free for the result. It holds
    // `context` by reference, which outlives this call. An import that throws leaves `out` empty
    // and is turned into an exit code by run_cli.
    const FileImportResult result = service.import_file(
        *args.subject, args.languages,
        [&context](const std::string& status) { context.err << status << "\n"; });
    // Warnings do not change the exit code: a partly read file still returns 0.
    for (const std::string& warning : result.warnings) {
        context.err << warning << "\n";
    }
    if (args.json) {
        context.out << dump_json(Json{{"path", *args.subject},
                                      {"method", to_text(result.method)},
                                      {"text", result.text},
                                      {"warnings", result.warnings}})
                    << "\n";
    } else {
        // Printed only in text mode, since the JSON object already carries the method.
        context.err << "method: " << to_text(result.method) << "\n";
        context.out << result.text << "\n";
    }
    return 0;
}

}  // namespace quillsong::cli
