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

#include "quillsong/application/services/run_choices.h"
#include "quillsong/application/usecases/run_preparation.h"
#include "quillsong/application/usecases/synthesize_text.h"
#include "quillsong/application/services/usage_ledger.h"
#include "quillsong/cli/cli_commands.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/json.h"
#include "quillsong/common/platform.h"
#include "quillsong/common/utf8.h"
#include "quillsong/config/settings.h"
#include "quillsong/domain/value_objects/chapter_list.h"

namespace quillsong::cli {

namespace {

// Turns the command-line words into a PrepareArgs, copies that into a RunPreparationRequest, and
// prints the document prepare_run builds from it. parse_args reports its own problems and answers
// nullopt, which command_prepare turns into exit code 2; a file that cannot be read throws a
// RuntimeError that passes through to the caller. The text has to be read before the chapter list,
// which is parsed against it, and the key check comes before prepare_run. The JSON goes to the
// output stream, while problems, warnings and the cost estimate go to the error stream, so the
// output can be piped as it is.
constexpr const char* kUsage =
    "usage: quillsong-cli prepare [FILE|-] [--voice KEY] [--pacing KEY] [--profile KEY]\n"
    "                             [--language KEY] [--pronunciation KEY | --no-pronunciation]\n"
    "                             [--style KEY] [--non-deterministic] [--set OPTION=VALUE]...\n"
    "                             [--say TERM=SPOKEN]... [--hints] [--chapters FILE]\n"
    "                             [--seed TEXT] [--model ID] [--cast CAST]\n"
    "Reads the text from FILE (or standard input) and prints, as JSON, what a narration run\n"
    "would send to the speech model: for every chunk the exact request body of its first\n"
    "attempt on the chosen model (default: DEFAULT_MODEL). Nothing is sent. The text options\n"
    "are narrate's: --say replaces TERM by SPOKEN before every built-in rule, --set sets a run\n"
    "option, --chapters prepares each chapter alone (the list file narrate takes). An unknown\n"
    "voice, pacing, profile, language or pronunciation key is refused (exit 2) with the valid\n"
    "keys; a text whose script disagrees with its language gets a warning. --cast CAST cuts\n"
    "the chunks into speaker turns as narrate --cast does: each chunk lists its \"turns\" and\n"
    "\"two_speakers\", its request is the one the run sends, and \"cast\" counts the lines "
    "found.\n";

// The run's choices, with the defaults of a synthesis command.
struct PrepareArgs {
    // Unset and "-" both mean standard input.
    std::optional<std::string> file;
    std::string voice = "charon";
    std::string pacing = "teacher_medium";
    std::string profile = "teacher_strict";
    std::string language = "km_teaching";
    // A plain string so the option table can point at it. no_pronunciation is weighed only when
    // the request is built, so --no-pronunciation wins wherever it stands among the options.
    std::string pronunciation = "km_translit";
    std::string seed = "prepare";
    std::string model;  // empty: the settings' DEFAULT_MODEL
    bool hints = false;
    bool no_pronunciation = false;
    bool non_deterministic = false;
    // Optional, so a style that was not given stays distinct from one given as empty text.
    std::optional<std::string> style;
    std::optional<std::string> chapters_file;
    std::optional<std::string> cast_file;
    // A repeated --set key keeps its last value, while the --say list below keeps each pair,
    // repeats included.
    Json overrides = Json::object();                       // --set OPTION=VALUE
    std::vector<std::pair<std::string, std::string>> say;  // --say TERM=SPOKEN, in order
};

// A --set value: a JSON number, true/false/null as themselves, anything else as text.
Json option_value(const std::string& text) {
    // The false turns exceptions off: text that is not JSON, such as fast, comes back as a
    // discarded value.
    const Json parsed = Json::parse(text, nullptr, false);
    // 0.7 becomes a number and true a boolean. JSON strings, arrays and objects fall through, so
    // "0.7" typed with its quotes stays text, quotes included.
    if (!parsed.is_discarded() && (parsed.is_number() || parsed.is_boolean() || parsed.is_null())) {
        return parsed;
    }
    return Json(text);
}

// nullopt after printing the problem when the arguments do not parse.
std::optional<PrepareArgs> parse_args(const std::vector<std::string>& args, std::ostream& err) {
    PrepareArgs parsed;
    // Options whose value is stored as given. The pointers lead into parsed, so the table is good
    // only inside this function; a repeated option overwrites the earlier value.
    const std::pair<const char*, std::string*> options[] = {
        {"--voice", &parsed.voice},
        {"--pacing", &parsed.pacing},
        {"--profile", &parsed.profile},
        {"--language", &parsed.language},
        {"--pronunciation", &parsed.pronunciation},
        {"--seed", &parsed.seed},
        {"--model", &parsed.model},
    };
    // Branches that take a value step i past it with ++i. The value is taken whatever it looks
    // like: after --voice, the word --hints is the voice, not an option.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--hints") {
            parsed.hints = true;
            continue;
        }
        if (arg == "--no-pronunciation") {
            parsed.no_pronunciation = true;
            continue;
        }
        if (arg == "--non-deterministic") {
            parsed.non_deterministic = true;
            continue;
        }
        // These three fill optionals, so they cannot share the table of plain strings.
        if (arg == "--style" || arg == "--chapters" || arg == "--cast") {
            if (i + 1 >= args.size()) {
                err << "quillsong-cli prepare: " << arg << " needs a value\n" << kUsage;
                return std::nullopt;
            }
            (arg == "--style"      ? parsed.style
             : arg == "--chapters" ? parsed.chapters_file
                                   : parsed.cast_file) = args[++i];
            continue;
        }
        if (arg == "--say" || arg == "--set") {
            // Looks ahead without moving i. A missing value and a value without '=' both give
            // npos, so one test refuses both; position 0 would mean an empty name.
            const std::size_t eq = i + 1 < args.size() ? args[i + 1].find('=') : std::string::npos;
            if (eq == std::string::npos || eq == 0) {
                err << "quillsong-cli prepare: " << arg
                    << (arg == "--say" ? " wants TERM=SPOKEN\n" : " wants OPTION=VALUE\n")
                    << kUsage;
                return std::nullopt;
            }
            const std::string& pair = args[++i];
            if (arg == "--say") {
                // Splits at the first '=' only: a=b=c gives a and b=c, and a= gives an empty
                // value.
                parsed.say.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
            } else {
                parsed.overrides[pair.substr(0, eq)] = option_value(pair.substr(eq + 1));
            }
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
        // A lone "-" does not start with "--", so it passes as the file. A second positional word
        // is refused because the file is already set.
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
    // Binary mode keeps the bytes as stored, with no line-ending translation that could shift the
    // offsets a chapter list counts in this text.
    std::ifstream file(path_from_utf8(*args.file), std::ios::binary);
    if (!file) {
        throw RuntimeError("Cannot read input file: " + *args.file);
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

int command_prepare(CommandContext& context) {
    // Help is looked for before any parsing, so it is printed with exit code 0 even when other
    // arguments are wrong.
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
    // Designated initialisers must follow the order in which the struct declares its members, so a
    // new field goes in at its declared place. The input is read here, once the arguments have
    // parsed.
    RunPreparationRequest request{
        .text = read_input(*args, context.in),
        .voice = args->voice,
        .pacing = args->pacing,
        .profile = args->profile,
        .language = args->language,
        .pronunciation =
            args->no_pronunciation ? std::nullopt : std::optional<std::string>(args->pronunciation),
        .seed = args->seed,
        .model = args->model,
        .hints = args->hints,
        .say = args->say,
        .style = args->style,
        .overrides = args->overrides,
        .deterministic = !args->non_deterministic};
    // Unlike FILE, "-" has no special meaning here and is opened as a file name.
    if (args->chapters_file) {
        std::ifstream file(path_from_utf8(*args->chapters_file), std::ios::binary);
        if (!file) {
            throw RuntimeError("Cannot read chapter list: " + *args->chapters_file);
        }
        request.chapters = parse_chapter_list(
            std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()),
            request.text);
    }
    if (args->cast_file) {
        request.cast = application::read_cast_file(*args->cast_file);
    }
    // Unknown keys are refused as narrate refuses them, before anything is prepared.
    const RunChoices choices = run_choices_of(request);
    // Exits with 2 like a parse error, but without printing the usage text.
    if (const auto problem = run_choice_problem(choices)) {
        context.err << "quillsong-cli prepare: " << *problem << "\n";
        return 2;
    }
    // Only a warning: the run is still prepared and the exit code does not change.
    if (const auto mismatch = script_mismatch(request.text, choices.language)) {
        context.err << "quillsong-cli prepare: warning: " << mismatch->message << " (--language "
                    << mismatch->suggested_language << ")\n";
    }
    const Json doc = prepare_run(request, config::settings());
    context.out << dump_json(doc) << "\n";
    // doc is const, so [] cannot add a missing key: prepare_run has to supply each one read below.
    const Json& estimate = doc["estimate"];
    context.err << "quillsong-cli prepare: estimate: " << estimate["requests"].get<long long>()
                << " requests, " << estimate["prompt_tokens"].get<long long>() << " prompt tokens, "
                << estimate["audio_tokens"].get<long long>() << " audio tokens ("
                << estimate["audio_seconds"].get<double>() << " s of speech), ";
    // The cost and the price date are read only when a price is known; otherwise the model is
    // named and the command still ends with 0.
    if (estimate["priced"].get<bool>()) {
        context.err << "about " << usd_text(estimate["cost_usd"].get<double>())
                    << " at the prices of " << estimate["prices_date"].get<std::string>()
                    << (estimate.contains("listening")
                            ? " (first takes and their transcriptions; repairs add to it)\n"
                            : " (first takes only; repairs add to it)\n");
    } else {
        context.err << "no price known for " << estimate["model"].get<std::string>() << "\n";
    }
    return 0;
}

}  // namespace quillsong::cli
