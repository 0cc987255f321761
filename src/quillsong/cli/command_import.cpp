// quillsong-cli import: the text of a file, as the studio's source panel would import it.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quillsong/application/services/file_import_service.h"
#include "quillsong/cli/cli_commands.h"
#include "quillsong/cli/intake_args.h"
#include "quillsong/common/json.h"
#include "quillsong/domain/value_objects/chapter_list.h"

namespace quillsong::cli {

namespace {

// Describes --chapters next to the shared options, although command_import removes that one before
// the shared parser sees the arguments.
constexpr const char* kImportUsage =
    "usage: quillsong-cli import PATH [--languages km,th,en] [--chapters] [--json]\n"
    "\n"
    "Prints the text of a file: .txt and .pdf are read directly; ebooks and web pages (.epub\n"
    ".fb2 .html .htm .xhtml), Markdown (.md .markdown) and Word files (.docx) are read with\n"
    "their chapters; images (.png .jpg .jpeg .bmp .webp) are read and audio or video (.m4a .mp3\n"
    ".ogg .wav .flac .mov .mp4 .webm) transcribed by a Gemini model, then adapted to the one\n"
    "selected language. The text goes to standard output, progress, warnings (such as the pages\n"
    "a damaged PDF lost) and the method to standard error. --chapters prints the chapter list\n"
    "instead of the text, one \"<offset><TAB><title>\" line per chapter (the offset counts\n"
    "characters into the text), which is what narrate --chapters reads. --json prints one JSON\n"
    "object with \"path\", \"method\", \"text\", \"chapters\" ([{\"title\", \"offset\"}], with\n"
    "\"level\" from 2 for the sections of a table of contents), \"warnings\" and \"report\"\n"
    "instead (the warnings still go to standard error too).\n"
    "What the import left out or changed (running headers, page numbers, the printed table of\n"
    "contents, hidden blocks, navigation lines, hyphenated words joined, ligatures, ...) is\n"
    "counted in the report (\"report\": {\"running_headers\": 261, ...}) and told on standard\n"
    "error (\"Left out: 261 running headers, ... Changed: ...\").\n";

}  // namespace

// Takes out its own option, lets the shared parser handle the rest, imports the file, then prints.
// Exceptions are not caught here; one thrown by the import goes on to the caller.
int command_import(CommandContext& context) {
    // --chapters is this command's own option; the others are shared with url.
    bool chapters = false;
    // Removes each --chapters from context.args so that parse_intake_args does not meet it. Since
    // erase returns the element after the removed one, only the other branch advances; advancing
    // in both would skip an argument. The search stops at "--", so a file named "--chapters" can
    // still be given after it.
    for (auto arg = context.args.begin(); arg != context.args.end() && *arg != "--";) {
        if (*arg == "--chapters") {
            chapters = true;
            arg = context.args.erase(arg);
        } else {
            ++arg;
        }
    }
    IntakeArgs args;
    // A returned code means the command is over, even when that code is 0, because the condition
    // tests for a value being present. Going on means args is filled in, which the dereference of
    // args.subject below depends on.
    if (const auto exit_code = parse_intake_args(context, "import", kImportUsage, false, args)) {
        return *exit_code;
    }

    const FileImportService service;
    // Status lines go to err as they arrive, which keeps out for the text, the chapter list or the
    // JSON.
    const FileImportResult result = service.import_file(
        *args.subject, args.languages,
        [&context](const std::string& status) { context.err << status << "\n"; });
    // Warnings are told in both modes and do not change the exit code.
    for (const std::string& warning : result.warnings) {
        context.err << warning << "\n";
    }
    if (!result.report.empty()) {
        context.err << result.report.summary() << "\n";
    }
    // --json wins over --chapters: the chapters flag is read only in the other branch, and the
    // object holds both the text and the chapters anyway.
    if (args.json) {
        context.out << dump_json(Json{{"path", *args.subject},
                                      {"method", to_text(result.method)},
                                      {"text", result.text},
                                      {"chapters", chapter_marks_to_json(result.chapters)},
                                      {"warnings", result.warnings},
                                      {"report", result.report.to_json()}})
                    << "\n";
    } else {
        context.err << "method: " << to_text(result.method) << "\n";
        // A file without chapters prints nothing to out here; the text is not used as a fallback.
        if (chapters) {
            for (const ChapterMark& mark : result.chapters) {
                context.out << mark.offset << "\t" << mark.title << "\n";
            }
        } else {
            context.out << result.text << "\n";
        }
    }
    return 0;
}

}  // namespace quillsong::cli
