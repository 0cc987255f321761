// quillsong-cli url: the spoken words of a YouTube or Facebook video, as the studio's URL panel
// would get them.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quillsong/application/services/url_to_text_service.h"
#include "quillsong/cli/cli_commands.h"
#include "quillsong/cli/language_list.h"
#include "quillsong/common/json.h"
#include "quillsong/common/utf8.h"

namespace quillsong::cli {

namespace {

constexpr const char* kUrlUsage =
    "usage: quillsong-cli url ADDRESS [--languages km,th,en] [--no-fallback] [--json]\n"
    "\n"
    "Prints the text of a YouTube or Facebook video: a YouTube video's transcript in the first\n"
    "listed language it offers, or else (unless --no-fallback) its audio downloaded with yt-dlp\n"
    "(QUILLSONG_YTDLP, default \"yt-dlp\") and transcribed by a Gemini model. Facebook videos are\n"
    "always downloaded. The text goes to standard output and the method (\"transcript\" or\n"
    "\"audio_fallback\") to standard error; --json prints one JSON object with \"url\",\n"
    "\"method\" and \"text\" instead. Put \"--\" before an address that starts with \"-\".\n";

}  // namespace

int command_url(CommandContext& context) {
    std::optional<std::string> address;
    std::vector<std::string> languages;
    bool allow_fallback = true;
    bool json = false;
    bool options_ended = false;
    const auto& args = context.args;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!options_ended && (arg == "--help" || arg == "-h")) {
            context.out << kUrlUsage;
            return 0;
        } else if (!options_ended && arg == "--languages" && i + 1 < args.size()) {
            languages = parse_language_list(args[++i]);
        } else if (!options_ended && utf8::starts_with(arg, "--languages=")) {
            languages = parse_language_list(arg.substr(12));
        } else if (!options_ended && arg == "--no-fallback") {
            allow_fallback = false;
        } else if (!options_ended && arg == "--json") {
            json = true;
        } else if (!options_ended && arg == "--") {
            options_ended = true;
        } else if ((options_ended || !utf8::starts_with(arg, "-")) && !address) {
            address = arg;
        } else {
            context.err << "quillsong-cli url: unexpected argument '" << arg << "'\n" << kUrlUsage;
            return 2;
        }
    }
    if (!address) {
        context.err << kUrlUsage;
        return 2;
    }

    const UrlExtractResult result = UrlToTextService().extract(*address, languages, allow_fallback);
    if (json) {
        context.out << dump_json(Json{
                           {"url", *address}, {"method", result.method}, {"text", result.text}})
                    << "\n";
    } else {
        context.err << "method: " << result.method << "\n";
        context.out << result.text << "\n";
    }
    return 0;
}

}  // namespace quillsong::cli
