/*
 * Walks the argument list once and fills an IntakeArgs, either telling the command to go on or
 * handing it an exit code. The order of the tests matters: options are tried first, then the
 * subject, and whatever is left is an error. After "--" the option tests are switched off, so
 * "--json" can then be the subject.
 */
#include "quillsong/cli/intake_args.h"

#include <ostream>

#include "quillsong/common/utf8.h"

namespace quillsong::cli {

namespace {

std::vector<std::string> parse_language_list(const std::string& text) {
    std::vector<std::string> codes;
    for (const auto& piece : utf8::split(text, ",")) {
        std::string code = utf8::trim(piece);
        if (!code.empty()) {
            codes.push_back(std::move(code));
        }
    }
    return codes;
}

}  // namespace

std::optional<int> parse_intake_args(CommandContext& context, const char* command,
                                     const char* usage, bool takes_no_fallback,
                                     IntakeArgs& parsed) {
    bool options_ended = false;
    const auto& args = context.args;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!options_ended && (arg == "--help" || arg == "-h")) {
            context.out << usage;
            return 0;
        } else if (!options_ended && arg == "--languages" && i + 1 < args.size()) {
            // Takes the next argument as the value and steps over it. As the last argument,
            // "--languages" has no value and ends up as an unexpected argument.
            parsed.languages = parse_language_list(args[++i]);
        } else if (!options_ended && utf8::starts_with(arg, "--languages=")) {
            // 12 is the length of "--languages=".
            parsed.languages = parse_language_list(arg.substr(12));
        } else if (!options_ended && takes_no_fallback && arg == "--no-fallback") {
            parsed.no_fallback = true;
        } else if (!options_ended && arg == "--json") {
            parsed.json = true;
        } else if (!options_ended && arg == "--") {
            options_ended = true;
        } else if ((options_ended || !utf8::starts_with(arg, "-")) && !parsed.subject) {
            // A second subject fails this test and is refused below.
            parsed.subject = arg;
        } else {
            context.err << "quillsong-cli " << command << ": unexpected argument '" << arg << "'\n"
                        << usage;
            return 2;
        }
    }
    if (!parsed.subject) {
        context.err << usage;
        return 2;
    }
    return std::nullopt;
}

}  // namespace quillsong::cli
