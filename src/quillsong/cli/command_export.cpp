// quillsong-cli export: a finished run as the file people publish (MP3, Opus, M4B, FLAC), brought
// to a delivery target, with chapters, tags, cover and subtitles, beside the run's final WAV.
// Prints the export as JSON: the delivery's figures before and after, the encoded file's figures
// measured again, its chapters and subtitle files.
//
// Exit codes: 0 done, 1 failed, 2 usage error, 3 written but the encoded file misses its target.

#include <optional>
#include <ostream>
#include <string>

#include "quillsong/application/usecases/export_run.h"
#include "quillsong/cli/cli_commands.h"
#include "quillsong/cli/delivery_report.h"
#include "quillsong/common/errors.h"
#include "quillsong/config/settings.h"

namespace quillsong::cli {

namespace {

// Goes to out for --help and to err after a usage error. The exit codes it lists must stay in step
// with the returns of command_export.
constexpr const char* kUsage =
    "usage: quillsong-cli export RUN_ID --format mp3|opus|m4b|flac|epub\n"
    "       quillsong-cli export RUN_ID --target acx [--credits-open TEXT] [--credits-close TEXT]\n"
    "                            [--target acx|podcast|broadcast|studio]\n"
    "                            [--chapters auto|none|FILE] [--title TEXT] [--author TEXT]\n"
    "                            [--cover FILE.jpg|FILE.png] [--output DIR] [--force]\n"
    "Writes the run's final as MP3 (CBR; 192 kbps 44.1 kHz for acx), Opus in Ogg, M4B (AAC,\n"
    "an audiobook file) or FLAC beside its final WAV (or into --output DIR), named after the\n"
    "final and the target (final_ID.acx.mp3, final_ID.podcast.m4b), with the subtitles.\n"
    "--target brings the audio to a delivery standard first (default: the run's own, see\n"
    "quillsong-cli narrate --help); the encoded file is measured again against it.\n"
    "--chapters auto (default) takes the run's chapters (its headings, at the exact times their\n"
    "chunks start); none writes none; FILE holds lines \"H:MM:SS Title\".\n"
    "--title defaults to the text's first line; the cover goes into every format. The file\n"
    "is read back (chapters, duration, tags, cover, loudness): a difference is an error.\n"
    "The final must be the file its run made (the SHA-256 its trace recorded); --force exports\n"
    "one that is not, and says so. The chapter file's lines must be in order, inside the\n"
    "audio, with titles of at most 200 characters; the first wrong line is named.\n"
    "--target acx without --format writes the ACX set into final_ID.acx/ (with --format,\n"
    "one file at ACX's level): one MP3 per chapter (parts past 120 minutes), room tone at\n"
    "each head (0.75 s) and tail (2 s) from the run's own quietest audio, ID3 tags with track\n"
    "numbers, the credits narrated with the run's voice as files of their own, and\n"
    "acx_check.txt / acx_check.json: every ACX rule per file, measured on the encoded file;\n"
    "a file that misses one exits 3.\n"
    "--format epub writes a read-along EPUB 3: the run's text with its chapters as the\n"
    "navigation, the audio inside (MP3) and a media overlay timing every sentence, for\n"
    "readers that highlight the words as they are spoken; Khmer in Noto Sans Khmer.\n"
    "Exit codes: 0 done, 1 failed, 2 usage error, 3 written but missing its target.\n";

// Reads the arguments from left to right, so options may stand before or after RUN_ID. Rules that
// involve several options wait until the loop is done. An empty result means the problem is
// already written to err, and command_export only has to return 2.
std::optional<ExportRequest> parse_args(const std::vector<std::string>& args, std::ostream& err) {
    ExportRequest request;
    // Set by both --format branches. After the loop it decides between the ACX set and a single
    // file.
    bool has_format = false;
    // Writes the problem with the whole usage and gives back the empty result, so a caller can
    // report and leave in one return statement.
    auto fail = [&](const std::string& problem) -> std::optional<ExportRequest> {
        err << "quillsong-cli export: " << problem << "\n" << kUsage;
        return std::nullopt;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An option missing from this list skips the bounds check below, so a new option that
        // reads args[i + 1] or args[++i] must be added here too.
        const bool takes_value = arg == "--format" || arg == "--target" || arg == "--chapters" ||
                                 arg == "--title" || arg == "--author" || arg == "--cover" ||
                                 arg == "--output" || arg == "--credits-open" ||
                                 arg == "--credits-close";
        // Keeps the reads of the following argument in range for every branch below. With {"run1",
        // "--title"}, i is 1 and 2 >= 2, so the answer is "--title needs a value". A value is
        // taken as it stands: "--title --force" gives the title "--force".
        if (takes_value && i + 1 >= args.size()) {
            return fail(arg + " needs a value");
        }
        if (arg == "--force") {
            request.force = true;
        } else if (arg == "--format" && args[i + 1] == "epub") {
            // Steps over the word "epub", which the condition only peeked at. Without this the
            // next pass would take it for RUN_ID or reject it. The branch must stay ahead of the
            // general --format branch, which would otherwise match first and treat the word as an
            // AudioFormat.
            ++i;
            request.epub = true;
            has_format = true;
        } else if (arg == "--format") {
            // The increment moves onto the value and the loop's own increment then moves past it;
            // the other options with a value work the same way.
            const std::string& value = args[++i];
            try {
                request.format = from_text<AudioFormat>(value);
            } catch (const std::exception&) {
                return fail("--format wants mp3, opus, m4b, flac or epub, got '" + value + "'");
            }
            has_format = true;
        } else if (arg == "--target") {
            request.target = args[++i];
        } else if (arg == "--chapters") {
            request.chapters = args[++i];
        } else if (arg == "--title") {
            request.title = args[++i];
        } else if (arg == "--author") {
            request.author = args[++i];
        } else if (arg == "--cover") {
            request.cover = args[++i];
        } else if (arg == "--output") {
            request.output_dir = args[++i];
        } else if (arg == "--credits-open") {
            request.credits_open = args[++i];
        } else if (arg == "--credits-close") {
            request.credits_close = args[++i];
        } else if (arg.rfind("--", 0) == 0 || !request.run_id.empty()) {
            // Reached by an unknown option or by a second bare word: in "run1 run2" the second
            // finds run_id already filled. The rfind with position 0 tests for a prefix, so dashes
            // inside a run ID do no harm.
            return fail("unexpected argument '" + arg + "'");
        } else {
            request.run_id = arg;
        }
    }
    if (request.run_id.empty()) {
        return fail("RUN_ID is required");
    }
    // The first half guards the dereference when no --target was given. "--target acx" alone leads
    // to the set, "--target acx --format mp3" to one file, and "--target podcast" alone fails just
    // below for want of a format.
    const bool acx = request.target && *request.target == "acx";
    if (!has_format && !acx) {
        return fail("--format is required");
    }
    // --target acx alone is the ACX set; with --format, one file at ACX's level as before.
    request.acx_set = acx && !has_format;
    // Tests whether the options were given, not whether their text is empty. It relies on acx_set,
    // so it must come after that is worked out.
    if ((request.credits_open || request.credits_close) && !request.acx_set) {
        return fail("--credits-open and --credits-close belong to the ACX set (--target acx)");
    }
    return request;
}

}  // namespace

// Runs in three stages: help, parsing, then the export with its report. The JSON goes to out and
// every note or error to err, so the output can be piped into another program.
int command_export(CommandContext& context) {
    // Help is looked for among all arguments before any parsing, so it needs no RUN_ID and wins
    // over other mistakes. Even "--title -h" prints the usage and returns 0.
    for (const std::string& arg : context.args) {
        if (arg == "--help" || arg == "-h") {
            context.out << kUsage;
            return 0;
        }
    }
    const auto request = parse_args(context.args, context.err);
    if (!request) {
        return 2;
    }
    // The boundary of the command: every error becomes a message and an exit code.
    try {
        // Reading the settings happens inside the try as well, so an exception there also ends as
        // a message and exit code 1. The JSON is printed before the checks below, which means a
        // caller that gets exit code 3 still has the full figures.
        const ExportResult result = ExportRun(config::settings()).run(*request);
        const Json out = result.to_json();
        context.out << dump_json(out) << "\n";
        // A note only: a forced export keeps the exit code its measurements earn.
        if (result.final_check == "forced") {
            context.err
                << "quillsong-cli export: exported with --force: " << result.final_path.string()
                << " is not the final its run made (its SHA-256 differs from the trace's)\n";
        }
        // The ACX set is judged file by file and returns here, without the single-file report
        // below. The loops only name each missed rule on a line of its own; the exit code comes
        // from the passed flag of the whole set.
        if (result.acx) {
            for (const AcxFile& file : result.acx->files) {
                for (const AcxRule& rule : file.rules) {
                    if (!rule.passed) {
                        context.err << "quillsong-cli export: " << file.path.filename().string()
                                    << " misses ACX's " << rule.rule << " rule: " << rule.measured
                                    << " (" << rule.limit << ")\n";
                    }
                }
            }
            return result.acx->passed ? 0 : 3;
        }
        // The measurements are taken from the JSON just printed, so the verdict and the output
        // rest on the same figures.
        return report_delivery(out["encoded"], "export", context.err) ? 0 : 3;
    } catch (const std::exception& error) {
        context.err << "quillsong-cli export: " << error_text(error) << "\n";
        return 1;
    }
}

}  // namespace quillsong::cli
