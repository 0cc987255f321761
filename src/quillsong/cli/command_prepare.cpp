// quillsong-cli prepare: a dry run of the text stages of a narration run. Shows what would be sent
// to the speech model (resolution, normalised and TTS-ready text, pronunciation log, chunks,
// prosody plans and prompts) without any network and without writing anything but the output.

#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "quillsong/application/usecases/run_preparation.h"
#include "quillsong/cli/cli_commands.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/json.h"
#include "quillsong/common/utf8.h"
#include "quillsong/config/settings.h"

namespace quillsong::cli {

namespace {

constexpr const char* kUsage =
    "usage: quillsong-cli prepare [FILE|-] [--voice KEY] [--pacing KEY] [--profile KEY]\n"
    "                             [--language KEY] [--pronunciation KEY] [--seed TEXT] [--hints]\n"
    "                             [--model ID] [--say TERM=SPOKEN]...\n"
    "Reads the text from FILE (or standard input) and prints, as JSON, what a narration run\n"
    "would send to the speech model: for every chunk the exact request body of its first\n"
    "attempt on the chosen model (default: DEFAULT_MODEL). Nothing is sent. --say replaces\n"
    "TERM by SPOKEN in the text, as narrate --say does.\n";

// The run's choices, with the defaults of a synthesis command.
struct PrepareArgs {
    std::optional<std::string> file;
    std::string voice = "charon";
    std::string pacing = "teacher_medium";
    std::string profile = "teacher_strict";
    std::string language = "km_teaching";
    std::string pronunciation = "km_translit";
    std::string seed = "prepare";
    std::string model;  // empty: the settings' DEFAULT_MODEL
    bool hints = false;
    std::vector<std::pair<std::string, std::string>> say;  // --say TERM=SPOKEN, in order
};

// nullopt after printing the problem when the arguments do not parse.
std::optional<PrepareArgs> parse_args(const std::vector<std::string>& args, std::ostream& err) {
    PrepareArgs parsed;
    const std::pair<const char*, std::string*> options[] = {
        {"--voice", &parsed.voice},
        {"--pacing", &parsed.pacing},
        {"--profile", &parsed.profile},
        {"--language", &parsed.language},
        {"--pronunciation", &parsed.pronunciation},
        {"--seed", &parsed.seed},
        {"--model", &parsed.model},
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--hints") {
            parsed.hints = true;
            continue;
        }
        if (arg == "--say") {
            const std::size_t eq = i + 1 < args.size() ? args[i + 1].find('=') : std::string::npos;
            if (eq == std::string::npos || eq == 0) {
                err << "quillsong-cli prepare: --say wants TERM=SPOKEN\n" << kUsage;
                return std::nullopt;
            }
            const std::string& pair = args[++i];
            parsed.say.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
            continue;
        }
        bool known = false;
        for (const auto& [name, target] : options) {
            if (arg == name) {
                if (i + 1 >= args.size()) {
                    err << "quillsong-cli prepare: " << name << " needs a value\n" << kUsage;
                    return std::nullopt;
                }
                *target = args[++i];
                known = true;
                break;
            }
        }
        if (known) {
            continue;
        }
        if (utf8::starts_with(arg, "--") || parsed.file) {
            err << "quillsong-cli prepare: unexpected argument '" << arg << "'\n" << kUsage;
            return std::nullopt;
        }
        parsed.file = arg;
    }
    return parsed;
}

std::string read_input(const PrepareArgs& args, std::istream& in) {
    if (!args.file || *args.file == "-") {
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::ifstream file(*args.file, std::ios::binary);
    if (!file) {
        throw RuntimeError("Cannot read input file: " + *args.file);
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

int command_prepare(CommandContext& context) {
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
    RunPreparationRequest request{.text = read_input(*args, context.in),
                                  .voice = args->voice,
                                  .pacing = args->pacing,
                                  .profile = args->profile,
                                  .language = args->language,
                                  .pronunciation = args->pronunciation,
                                  .seed = args->seed,
                                  .model = args->model,
                                  .hints = args->hints,
                                  .say = args->say};
    const Json doc = prepare_run(request, config::settings());
    context.out << dump_json(doc) << "\n";
    return 0;
}

}  // namespace quillsong::cli
