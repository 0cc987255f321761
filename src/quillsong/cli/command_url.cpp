// quillsong-cli url: the spoken words of a YouTube or Facebook video, as the studio's URL panel
// would get them.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quillsong/application/services/url_to_text_service.h"
#include "quillsong/cli/cli_commands.h"
#include "quillsong/cli/intake_args.h"
#include "quillsong/common/json.h"

namespace quillsong::cli {

namespace {

// Parses the shared intake arguments, hands the address to UrlToTextService in a single call, and
// writes the outcome either as plain text or as one JSON object. Nothing is caught here, so a
// failed extraction reaches the caller as an exception.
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
    IntakeArgs args;
    // A returned code ends the command at once. Going on relies on args.subject being set, since
    // it is dereferenced below without a check.
    if (const auto exit_code = parse_intake_args(context, "url", kUrlUsage, true, args)) {
        return *exit_code;
    }

    // The flag is negated because extract takes whether the fallback is allowed.
    const UrlExtractResult result =
        UrlToTextService().extract(*args.subject, args.languages, !args.no_fallback);
    if (args.json) {
        context.out << dump_json(Json{{"url", *args.subject},
                                      {"method", result.method},
                                      {"text", result.text}})
                    << "\n";
    } else {
        // Kept off standard output so that a pipe or redirect receives the text alone.
        context.err << "method: " << result.method << "\n";
        context.out << result.text << "\n";
    }
    return 0;
}

}  // namespace quillsong::cli
