// quillsong-cli import: the text of a file, as the studio's source panel would import it.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quillsong/application/services/file_import_service.h"
#include "quillsong/cli/cli_commands.h"
#include "quillsong/cli/language_list.h"
#include "quillsong/common/json.h"
#include "quillsong/common/utf8.h"

namespace quillsong::cli {

namespace {

constexpr const char* kImportUsage =
    "usage: quillsong-cli import PATH [--languages km,th,en] [--json]\n"
    "\n"
    "Prints the text of a file: .txt and .pdf are read directly; images (.png .jpg .jpeg .bmp\n"
    ".webp) are read and audio or video (.m4a .mp3 .ogg .wav .flac .mov .mp4 .webm) transcribed\n"
    "by a Gemini model, then adapted to the one selected language. The text goes to standard\n"
    "output, progress and the method to standard error; --json prints one JSON object with\n"
    "\"path\", \"method\" and \"text\" instead.\n";

}  // namespace

int command_import(CommandContext& context) {
    std::optional<std::string> path;
    std::vector<std::string> languages;
    bool json = false;
    bool options_ended = false;
    const auto& args = context.args;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!options_ended && (arg == "--help" || arg == "-h")) {
            context.out << kImportUsage;
            return 0;
        } else if (!options_ended && arg == "--languages" && i + 1 < args.size()) {
            languages = parse_language_list(args[++i]);
        } else if (!options_ended && utf8::starts_with(arg, "--languages=")) {
            languages = parse_language_list(arg.substr(12));
        } else if (!options_ended && arg == "--json") {
            json = true;
        } else if (!options_ended && arg == "--") {
            options_ended = true;
        } else if ((options_ended || !utf8::starts_with(arg, "-")) && !path) {
            path = arg;
        } else {
            context.err << "quillsong-cli import: unexpected argument '" << arg << "'\n"
                        << kImportUsage;
            return 2;
        }
    }
    if (!path) {
        context.err << kImportUsage;
        return 2;
    }

    const FileImportService service;
    const ImportMethod method = FileImportService::method_for(*path);
    const std::string text = service.extract(
        *path, languages, [&context](const std::string& status) { context.err << status << "\n"; });
    if (json) {
        context.out << dump_json(Json{{"path", *path}, {"method", to_text(method)}, {"text", text}})
                    << "\n";
    } else {
        context.err << "method: " << to_text(method) << "\n";
        context.out << text << "\n";
    }
    return 0;
}

}  // namespace quillsong::cli
