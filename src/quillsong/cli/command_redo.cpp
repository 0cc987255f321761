// quillsong-cli redo: makes one chunk of a finished run again - through the same repair loop, with
// the run's own text and settings - then assembles the final file again and rewrites the trace,
// which records the redo. --say TERM=SPOKEN replaces a term in that chunk's spoken text (every
// occurrence, literally); --style TEXT gives the chunk its own delivery direction. The edits stay
// with the run (a later resume keeps them) and replace any earlier redo's of the chunk. The other
// chunk files are not touched.
//
// Prints the result as JSON. Exit codes: 0 done, 1 failed (message on standard error), 2 usage
// error, 3 done but the final needs attention (the chunk or another was rejected, or the final
// check failed). The new take replaces the chunk only when it passes its checks; a take that does
// not pass, a model that refuses and an interrupted redo leave the chunk file, the final, the
// trace and the manifest exactly as they were (exit 1, with the reason).

#include <optional>
#include <ostream>
#include <string>

#include "quillsong/application/usecases/stored_run.h"
#include "quillsong/application/usecases/synthesize_text.h"
#include "quillsong/cli/cli_commands.h"
#include "quillsong/cli/delivery_report.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/json.h"
#include "quillsong/config/settings.h"

namespace quillsong::cli {

namespace {

constexpr const char* kUsage =
    "usage: quillsong-cli redo RUN_ID --chunk N [--say TERM=SPOKEN]... [--style TEXT]\n"
    "                          [--target acx|podcast|broadcast|studio]\n"
    "Makes chunk N of a finished run again and assembles the final file again (see\n"
    "quillsong-cli runs). --say replaces TERM in that chunk's spoken text; --style gives the\n"
    "chunk its own delivery direction. The other chunks are kept as they are. The new take\n"
    "replaces the chunk only when it passes its checks; otherwise the run stays as it was. The\n"
    "final is delivered again to the run's target, or to --target (see quillsong-cli narrate\n"
    "--help).\n"
    "Exit codes: 0 done, 1 failed, 2 usage error, 3 done but the final needs attention.\n";

struct RedoArgs {
    std::string run_id;
    ChunkRedo redo;
    std::optional<std::string> target;
};

std::optional<RedoArgs> parse_args(const std::vector<std::string>& args, std::ostream& err) {
    RedoArgs parsed;
    bool has_chunk = false;
    auto fail = [&](const std::string& problem) -> std::optional<RedoArgs> {
        err << "quillsong-cli redo: " << problem << "\n" << kUsage;
        return std::nullopt;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool takes_value =
            arg == "--chunk" || arg == "--say" || arg == "--style" || arg == "--target";
        if (takes_value && i + 1 >= args.size()) {
            return fail(arg + " needs a value");
        }
        if (arg == "--chunk") {
            const std::string& value = args[++i];
            std::size_t used = 0;
            int number = 0;
            try {
                number = std::stoi(value, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used == 0 || used != value.size() || number < 1) {
                return fail("--chunk wants a chunk number >= 1, got '" + value + "'");
            }
            parsed.redo.chunk = number;
            has_chunk = true;
        } else if (arg == "--say") {
            const std::string& pair = args[++i];
            const std::size_t eq = pair.find('=');
            if (eq == std::string::npos || eq == 0) {
                return fail("--say wants TERM=SPOKEN, got '" + pair + "'");
            }
            parsed.redo.say.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
        } else if (arg == "--style") {
            parsed.redo.style = args[++i];
        } else if (arg == "--target") {
            parsed.target = args[++i];
        } else if (arg.rfind("--", 0) == 0 || !parsed.run_id.empty()) {
            return fail("unexpected argument '" + arg + "'");
        } else {
            parsed.run_id = arg;
        }
    }
    if (parsed.run_id.empty()) {
        return fail("RUN_ID is required");
    }
    if (!has_chunk) {
        return fail("--chunk is required");
    }
    return parsed;
}

}  // namespace

int command_redo(CommandContext& context) {
    for (const std::string& arg : context.args) {
        if (arg == "--help" || arg == "-h") {
            context.out << kUsage;
            return 0;
        }
    }
    const auto args = parse_args(context.args, context.err);
    if (!args) {
        return 2;
    }
    // The boundary of the command: every error becomes a message and an exit code.
    try {
        SynthesizeTextUseCase use_case;
        const TTSResult result = redo_stored_chunk(use_case, config::settings().audio_dir(),
                                                   args->run_id, args->redo, {}, {}, args->target);
        Json out = Json::object();
        out["status"] = result.status;
        out["run_id"] = args->run_id;
        out["redone_chunk"] = args->redo.chunk;
        out["model"] = result.model;
        out["chunks"] = result.chunks;
        out["final_path"] = result.final_path.string();
        out["trace_path"] = result.trace_path.string();
        out["rejected_chunks"] = result.rejected_chunks;
        out["final_check_errors"] = result.final_check_errors;
        out["delivery"] = result.delivery.value("delivery", Json::object());
        context.out << dump_json(out) << "\n";
        const bool delivery_met = report_delivery(out["delivery"], "redo", context.err);
        if (result.needs_attention()) {
            context.err << "quillsong-cli redo: the final file needs attention\n";
            return 3;
        }
        return delivery_met ? 0 : 3;
    } catch (const std::exception& error) {
        if (std::string(error.what()) == config::kMissingApiKeyMessage) {
            context.err << "quillsong-cli redo: no Gemini API key: set GEMINI_API_KEY in the "
                           "environment or in the .env file\n";
            return 1;
        }
        context.err << "quillsong-cli redo: " << error_text(error) << "\n";
        return 1;
    }
}

}  // namespace quillsong::cli
