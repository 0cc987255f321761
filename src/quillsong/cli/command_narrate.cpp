// quillsong-cli narrate: one whole narration run from the command line. Reads the text from a file
// or standard input, runs the run workflow (direct, or rewrite then speech) and prints the result
// (TTSResult) as JSON on standard output. Progress goes to standard error: a live bar with the
// chunk, the elapsed time and an estimate of the time left when standard error is a terminal, plain
// lines otherwise. Ctrl-C (and SIGTERM or SIGHUP) asks the run to stop through the same
// cancellation probe the desktop's Stop button uses; the chunk files written so far stay, the
// run's lock is released and no trace is written. A second signal ends the program at once.
//
// Exit codes: 0 done, 1 failed (message on standard error), 2 usage error (an unknown voice,
// pacing, profile, language or pronunciation key among them, refused before any request, with the
// valid keys), 3 done but needing
// attention - some chunks were rejected or the final check failed (the final exists; the reasons
// are in the JSON and on standard error), 130 cancelled (Ctrl-C; 143 for SIGTERM, 129 for
// SIGHUP).

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quillsong/application/services/run_progress.h"
#include "quillsong/application/services/usage_ledger.h"
#include "quillsong/application/usecases/run_delivery.h"
#include "quillsong/application/usecases/run_ledger.h"
#include "quillsong/application/usecases/run_workflow.h"
#include "quillsong/application/usecases/synthesize_text.h"
#include "quillsong/application/usecases/run_status.h"
#include "quillsong/cli/cli_commands.h"
#include "quillsong/cli/stop_signals.h"
#include "quillsong/cli/delivery_report.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/json.h"
#include "quillsong/common/platform.h"
#include "quillsong/common/utf8.h"
#include "quillsong/config/settings.h"
#include "quillsong/domain/value_objects/chapter_list.h"
#include "quillsong/infrastructure/storage/run_manifest_file.h"
#include "quillsong/user_data/data_dirs.h"

namespace quillsong::cli {

namespace {

constexpr const char* kUsage =
    "usage: quillsong-cli narrate [FILE|-] [--voice KEY] [--pacing KEY] [--profile KEY]\n"
    "                             [--language KEY] [--pronunciation KEY | --no-pronunciation]\n"
    "                             [--style KEY] [--output NAME] [--non-deterministic]\n"
    "                             [--set OPTION=VALUE]... [--say TERM=SPOKEN]... [--hints]\n"
    "                             [--crossfade-ms N] [--target-rms N] [--model ID]\n"
    "                             [--workflow direct|rewrite] [--prompts TARGET[,TARGET]]\n"
    "                             [--resume RUN_ID] [--reuse-unchanged] [--chapters FILE]\n"
    "                             [--target acx|podcast|broadcast|studio]\n"
    "                             [--import-report FILE] [--cast CAST]\n"
    "Narrates the text of FILE (or standard input) with the Gemini speech model and writes the\n"
    "chunk files, the final WAV and the run trace into the data folder. Prints the result as\n"
    "JSON. --output names the final file (a relative name goes into the run folder).\n"
    "--workflow rewrite first has the text model (REWRITE_MODEL) rewrite the text into\n"
    "narration Khmer and narrates that (default: direct, the text as given). --prompts writes\n"
    "video prompts for the targets (google_flow, comfy_ui) into the data folder's prompts\n"
    "folder while the speech is made.\n"
    "--model picks the speech model (default: DEFAULT_MODEL; see quillsong-cli models).\n"
    "--resume RUN_ID continues an interrupted run in its folder with its own text and settings\n"
    "(see quillsong-cli runs): the chunks already made are kept and only the rest is sent; a\n"
    "finished run is only assembled again. Options and FILE given with it change the run, which\n"
    "is refused unless --reuse-unchanged is given too. --reuse-unchanged takes every chunk whose\n"
    "request did not change from earlier runs (the chunk store) and sends only the others.\n"
    "--chapters FILE gives the text's chapters: one line per chapter, either\n"
    "\"<offset><TAB><title>\" (the chapter starts <offset> characters into the text) or just the\n"
    "title (the chapter starts at the next line of the text that reads it); blank lines and\n"
    "lines starting with # are skipped. import --chapters prints such a list. No chunk spans a\n"
    "chapter boundary, and the trace and the run manifest list the chapters with their chunks.\n"
    "--cast CAST speaks each quoted line in its character's voice (cast.json, see quillsong-cli\n"
    "cast): a chunk is cut into turns; the narrator and one character go as one two-speaker\n"
    "request where the model takes it, other turns are spoken one by one. A line keeps its\n"
    "speaker through the text's normalisation; with --workflow rewrite, the lines found word\n"
    "for word in the rewritten text keep theirs and the others are the narrator's (the run\n"
    "says how many kept theirs: \"cast\" in the printed JSON and the trace). The run keeps its\n"
    "cast: --resume and redo speak each turn as it was.\n"
    "--import-report FILE takes what the import of the text left out or changed (the JSON that\n"
    "import --json prints, or its \"report\") into the trace (\"import_report\").\n"
    "--target brings the final file to a delivery standard with one gain for the whole file\n"
    "and a true-peak limiter where needed: acx (ACX/Audible), podcast (-19 LUFS mono),\n"
    "broadcast (EBU R128, -23 LUFS), studio (the default: RMS 1600, unchanged). The final's\n"
    "subtitles are written beside it (.srt, .vtt).\n"
    "Defaults: voice charon, pacing teacher_medium, profile teacher_strict, language\n"
    "km_teaching, pronunciation km_translit, crossfade 80 ms, target RMS 1600.\n"
    "Exit codes: 0 done, 1 failed, 2 usage error, 3 done but the final needs attention\n"
    "(rejected chunks, a failed final check, or a delivery target not met), 130 cancelled\n"
    "(Ctrl-C; 143 after SIGTERM, 129 after SIGHUP: the run stops as Ctrl-C stops it).\n";

struct NarrateArgs {
    std::optional<std::string> file;
    SynthesizeTextCommand command;
    std::string workflow{kDirectWorkflow};
    std::vector<std::string> prompt_targets;
    std::optional<std::string> resume;  // the run to continue
    bool reuse_unchanged = false;
    std::optional<std::string> chapters_file;  // the chapter list of the text
    std::optional<std::string> import_file;    // what the import of the text left out
    std::optional<std::string> cast_file;      // who speaks each quoted line
    std::vector<std::string> given;            // the options given, in order
};

std::optional<int> parse_int(const std::string& text) {
    try {
        std::size_t used = 0;
        const int value = std::stoi(text, &used);
        if (used == text.size()) {
            return value;
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// A --set value: a JSON number, true/false/null as themselves, anything else as text.
Json option_value(const std::string& text) {
    const Json parsed = Json::parse(text, nullptr, false);
    if (!parsed.is_discarded() && (parsed.is_number() || parsed.is_boolean() || parsed.is_null())) {
        return parsed;
    }
    return Json(text);
}

// nullopt after printing the problem when the arguments do not parse.
std::optional<NarrateArgs> parse_args(const std::vector<std::string>& args, std::ostream& err) {
    NarrateArgs parsed;
    SynthesizeTextCommand& cmd = parsed.command;
    auto fail = [&](const std::string& problem) -> std::optional<NarrateArgs> {
        err << "quillsong-cli narrate: " << problem << "\n" << kUsage;
        return std::nullopt;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool takes_value =
            arg == "--voice" || arg == "--pacing" || arg == "--profile" || arg == "--language" ||
            arg == "--pronunciation" || arg == "--style" || arg == "--output" || arg == "--set" ||
            arg == "--say" || arg == "--crossfade-ms" || arg == "--target-rms" ||
            arg == "--model" || arg == "--workflow" || arg == "--prompts" || arg == "--resume" ||
            arg == "--chapters" || arg == "--target" || arg == "--import-report" || arg == "--cast";
        if (takes_value && i + 1 >= args.size()) {
            return fail(arg + " needs a value");
        }
        if (utf8::starts_with(arg, "--")) {
            parsed.given.push_back(arg);
        }
        if (arg == "--voice") {
            cmd.voice = args[++i];
        } else if (arg == "--pacing") {
            cmd.pacing = args[++i];
        } else if (arg == "--profile") {
            cmd.profile = args[++i];
        } else if (arg == "--language") {
            cmd.language = args[++i];
        } else if (arg == "--pronunciation") {
            cmd.pronunciation = args[++i];
        } else if (arg == "--no-pronunciation") {
            cmd.pronunciation.reset();
        } else if (arg == "--style") {
            cmd.style = args[++i];
        } else if (arg == "--output") {
            cmd.output_filename = args[++i];
        } else if (arg == "--model") {
            cmd.model = args[++i];
        } else if (arg == "--target") {
            cmd.delivery_target = args[++i];
        } else if (arg == "--workflow") {
            const std::string& workflow = args[++i];
            if (workflow != "direct" && workflow != "rewrite") {
                return fail("--workflow wants direct or rewrite, got '" + workflow + "'");
            }
            parsed.workflow =
                std::string(workflow == "direct" ? kDirectWorkflow : kRewriteWorkflow);
        } else if (arg == "--prompts") {
            for (const std::string& target : utf8::split(args[++i], ",")) {
                if (target != "google_flow" && target != "comfy_ui") {
                    return fail("--prompts takes google_flow and comfy_ui, got '" + target + "'");
                }
                parsed.prompt_targets.push_back(target);
            }
        } else if (arg == "--resume") {
            parsed.resume = args[++i];
        } else if (arg == "--reuse-unchanged") {
            parsed.reuse_unchanged = true;
        } else if (arg == "--chapters") {
            parsed.chapters_file = args[++i];
        } else if (arg == "--cast") {
            parsed.cast_file = args[++i];
        } else if (arg == "--import-report") {
            parsed.import_file = args[++i];
        } else if (arg == "--non-deterministic") {
            cmd.deterministic_mode = false;
        } else if (arg == "--hints") {
            cmd.inject_phonetic_hints = true;
        } else if (arg == "--set" || arg == "--say") {
            const std::string& pair = args[++i];
            const std::size_t eq = pair.find('=');
            if (eq == std::string::npos || eq == 0) {
                return fail(arg + " wants KEY=VALUE, got '" + pair + "'");
            }
            const std::string key = pair.substr(0, eq);
            const std::string value = pair.substr(eq + 1);
            if (arg == "--set") {
                cmd.parameter_overrides[key] = option_value(value);
            } else {
                cmd.pronunciation_overrides.emplace_back(key, value);
            }
        } else if (arg == "--crossfade-ms" || arg == "--target-rms") {
            const auto number = parse_int(args[++i]);
            if (!number || *number < 0) {
                return fail(arg + " wants a whole number >= 0, got '" + args[i] + "'");
            }
            (arg == "--crossfade-ms" ? cmd.crossfade_ms : cmd.target_rms) = *number;
        } else if (utf8::starts_with(arg, "--") || parsed.file) {
            return fail("unexpected argument '" + arg + "'");
        } else {
            parsed.file = arg;
        }
    }
    return parsed;
}

std::string read_input(const std::optional<std::string>& file, std::istream& in) {
    if (!file || *file == "-") {
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::ifstream stream(path_from_utf8(*file), std::ios::binary);
    if (!stream) {
        throw RuntimeError("Cannot read input file: " + *file);
    }
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// The resumed run's command with the options given on top: those the user named replace the
// run's own; the --set options are added to the run's, the --say list replaces the run's.
SynthesizeTextCommand overlay(SynthesizeTextCommand run, const NarrateArgs& args) {
    const SynthesizeTextCommand& given = args.command;
    for (const std::string& option : args.given) {
        if (option == "--voice") {
            run.voice = given.voice;
        } else if (option == "--pacing") {
            run.pacing = given.pacing;
        } else if (option == "--profile") {
            run.profile = given.profile;
        } else if (option == "--language") {
            run.language = given.language;
        } else if (option == "--pronunciation" || option == "--no-pronunciation") {
            run.pronunciation = given.pronunciation;
        } else if (option == "--style") {
            run.style = given.style;
        } else if (option == "--output") {
            run.output_filename = given.output_filename;
        } else if (option == "--model") {
            run.model = given.model;
        } else if (option == "--target") {
            run.delivery_target = given.delivery_target;
        } else if (option == "--non-deterministic") {
            run.deterministic_mode = false;
        } else if (option == "--hints") {
            run.inject_phonetic_hints = true;
        } else if (option == "--set") {
            for (const auto& [key, value] : given.parameter_overrides.items()) {
                run.parameter_overrides[key] = value;
            }
        } else if (option == "--say") {
            run.pronunciation_overrides = given.pronunciation_overrides;
        } else if (option == "--crossfade-ms") {
            run.crossfade_ms = given.crossfade_ms;
        } else if (option == "--target-rms") {
            run.target_rms = given.target_rms;
        }
    }
    return run;
}

// The text to narrate. With --resume, the command becomes the resumed run's (options given on
// top) and the text its own unless a file is given.
std::string resolve_input(NarrateArgs& args, std::istream& in) {
    if (!args.resume) {
        args.command.reuse_unchanged = args.reuse_unchanged;
        return read_input(args.file, in);
    }
    SynthesizeTextCommand stored = stored_run_command(config::settings().audio_dir(), *args.resume);
    // A resumed run keeps the delivery its trace records, unless --target says otherwise.
    stored.delivery_target =
        traced_delivery_target(user_data::traces_dir() / (*args.resume + ".json"))
            .value_or(stored.delivery_target);
    SynthesizeTextCommand run = overlay(std::move(stored), args);
    std::string text = args.file ? read_input(args.file, in) : run.text;
    run.reuse_unchanged = args.reuse_unchanged;
    args.command = std::move(run);
    return text;
}

// ---- Progress ----

// Reports progress on the error stream: a bar redrawn in place on a terminal, plain lines
// otherwise (logs, pipes, tests). The figures are the run progress clock's, as the desktop's.
class ProgressReporter {
  public:
    ProgressReporter(std::ostream& err, bool live) : err_(err), live_(live) {}

    // Chunk `chunk` of `total` is about to start.
    void on_chunk(int chunk, int total) {
        const RunProgress figures = clock_.on_chunk(chunk, total);
        const std::string left = figures.left_sec ? clock_text(*figures.left_sec) : "--:--";
        const std::string elapsed = clock_text(figures.elapsed_sec);
        if (!live_) {
            err_ << "chunk " << chunk << "/" << total << " elapsed " << elapsed << " left " << left
                 << "\n";
            err_.flush();
            return;
        }
        constexpr int kWidth = 30;
        const int filled = total > 0 ? (chunk - 1) * kWidth / total : 0;
        err_ << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
             << std::string(static_cast<std::size_t>(kWidth - filled), '.') << "] chunk " << chunk
             << "/" << total << "  elapsed " << elapsed << "  left ~" << left << "   ";
        err_.flush();
        drawn_ = true;
    }

    // The run ended (any way): leave the terminal on a fresh line.
    void finish(bool success, int total) {
        if (!live_ || !drawn_) {
            return;
        }
        if (success) {
            err_ << "\r[" << std::string(30, '#') << "] " << total << "/" << total
                 << " chunks  elapsed " << clock_text(clock_.elapsed_sec()) << "            ";
        }
        err_ << "\n";
        err_.flush();
    }

  private:
    std::ostream& err_;
    bool live_;
    bool drawn_ = false;
    RunProgressClock clock_;
};

// The run a failed or cancelled narration left to resume: the resumed one, else the newest run
// whose manifest was written since `since` (none when the run never got that far).
std::optional<std::string> run_to_resume(const std::optional<std::string>& resumed,
                                         std::filesystem::file_time_type since) {
    if (resumed) {
        return resumed;
    }
    return newest_run_written_since(config::settings().audio_dir(), since);
}

bool mentions_cancel(const std::string& message) {
    return utf8::to_lower(message).find("cancel") != std::string::npos;
}

}  // namespace

int command_narrate(CommandContext& context) {
    for (const std::string& arg : context.args) {
        if (arg == "--help" || arg == "-h") {
            context.out << kUsage;
            return 0;
        }
    }
    auto args = parse_args(context.args, context.err);
    if (!args) {
        return 2;
    }
    if (args->resume && (args->workflow != kDirectWorkflow || !args->prompt_targets.empty())) {
        // The resumed run's text is what was narrated (after any rewrite): it is not rewritten
        // again, and its prompts were written by the first run.
        context.err << "quillsong-cli narrate: --resume continues the run's speech; it takes no "
                       "--workflow or --prompts\n"
                    << kUsage;
        return 2;
    }
    if (args->cast_file && args->resume) {
        context.err << "quillsong-cli narrate: --resume keeps the run's own cast; it takes no "
                       "--cast\n"
                    << kUsage;
        return 2;
    }
    if (args->chapters_file && args->workflow != kDirectWorkflow) {
        // The chapters' offsets count characters of the given text, not of its rewrite.
        context.err << "quillsong-cli narrate: --chapters marks the text as given; it takes no "
                       "--workflow rewrite\n"
                    << kUsage;
        return 2;
    }

    // Only the real program's own terminal gets the live bar.
    const bool live = &context.err == &std::cerr && isatty(STDERR_FILENO) == 1;
    ProgressReporter progress(context.err, live);
    const StopSignals stop_signals;
    int total = 0;
    const auto started = std::filesystem::file_time_type::clock::now();
    // Says how to resume the run left behind and, when it is not finished, records how it stopped
    // (run_status.h), so `runs` and the studio say "cancelled" or "failed" and why.
    const auto tell_resume = [&](RunCondition how, const std::string& why) {
        if (const auto run = run_to_resume(args->resume, started)) {
            const std::filesystem::path run_dir = config::settings().audio_dir() / *run;
            try {
                const auto status = read_run_status(run_dir, config::settings().traces_dir());
                if (status && !status->finished()) {
                    record_run_stop(run_dir, how, why);
                }
            } catch (const std::exception& error) {
                context.err << "quillsong-cli narrate: warning: how the run stopped is not "
                               "recorded ("
                            << error.what() << ")\n";
            }
            context.err << "quillsong-cli narrate: resume it with: quillsong-cli narrate --resume "
                        << *run << "\n";
        }
    };

    // The boundary of the command: every error becomes a message and an exit code.
    try {
        const std::string text = resolve_input(*args, context.in);
        if (args->chapters_file) {
            args->command.chapters =
                parse_chapter_list(read_input(args->chapters_file, context.in), text);
        }
        if (args->cast_file) {
            args->command.cast = application::read_cast_file(*args->cast_file);
        }
        // Unknown keys are refused before any request, with the keys that are known.
        const RunChoices choices = run_choices_of(args->command);
        if (const auto problem = run_choice_problem(choices)) {
            context.err << "quillsong-cli narrate: " << *problem << "\n";
            return 2;
        }
        if (const auto mismatch = script_mismatch(text, choices.language)) {
            context.err << "quillsong-cli narrate: warning: " << mismatch->message
                        << " (--language " << mismatch->suggested_language << ")\n";
        }
        if (args->import_file) {
            // The report itself, or what import --json printed (its "report").
            const Json given =
                Json::parse(read_input(args->import_file, context.in), nullptr, false);
            if (given.is_discarded()) {
                throw InvalidArgumentError("--import-report " + *args->import_file + " is no JSON");
            }
            args->command.import_report = ImportReport::from_json(
                given.is_object() && given.contains("report") ? given.at("report") : given);
        }
        const WorkflowOutcome outcome = RunWorkflow(default_workflow_steps(args->command))
                                            .run(
                                                {.workflow = args->workflow,
                                                 .text = text,
                                                 .prompt_targets = args->prompt_targets},
                                                [] { return StopSignals::requested(); }, {},
                                                [&](int chunk, int count) {
                                                    total = count;
                                                    progress.on_chunk(chunk, count);
                                                });
        const TTSResult& result = outcome.result;
        progress.finish(true, total);
        Json out = Json::object();
        out["status"] = result.status;
        out["model"] = result.model;
        out["chunks"] = result.chunks;
        out["final_path"] = result.final_path.string();
        out["trace_path"] = result.trace_path.string();
        out["rejected_chunks"] = result.rejected_chunks;
        out["final_check_errors"] = result.final_check_errors;
        if (!result.trace_error.empty()) {
            out["trace_error"] = result.trace_error;
        }
        out["metrics"] = result.metrics;
        out["usage"] = result.usage;
        out["listening"] = result.listening;
        if (!result.cast.empty()) {
            out["cast"] = result.cast;
        }
        if (outcome.workflow == kRewriteWorkflow) {
            out["workflow"] = outcome.workflow;
            out["narrated_text"] = outcome.narrated_text;
        }
        if (result.delivery.contains("delivery")) {
            out["delivery"] = result.delivery["delivery"];
            out["chapters"] = result.delivery["timeline"]["chapters"];
            out["subtitles"] = result.delivery.value("subtitles", Json::object());
        }
        if (!outcome.prompt_paths.empty()) {
            Json prompts = Json::object();
            for (const auto& [target, path] : outcome.prompt_paths) {
                prompts[target] = path.string();
            }
            out["prompt_files"] = prompts;
        }
        context.out << dump_json(out) << "\n";
        if (const std::string cost = usage_summary(result.usage); !cost.empty()) {
            context.err << "quillsong-cli narrate: cost: " << cost << " (estimated, prices of "
                        << result.usage["prices"].value("date", "") << ")\n";
        }
        if (result.cast.contains("lines")) {
            // A rewrite may reword a line: only the lines found word for word keep their voice.
            const int lines = result.cast.value("lines", 0);
            const int kept = result.cast.value("kept", 0);
            context.err << "quillsong-cli narrate: cast: " << kept << " of " << lines
                        << " line(s) kept their speaker";
            if (kept < lines) {
                context.err << "; " << lines - kept << " not found word for word in the "
                            << (outcome.workflow == kRewriteWorkflow ? "rewritten " : "")
                            << "text went to the narrator";
            }
            context.err << "\n";
        }
        if (result.listening.is_object() &&
            result.listening.value("mode", std::string("off")) != "off") {
            const int differs = result.listening.value("differs", 0);
            context.err << "quillsong-cli narrate: listening: "
                        << result.listening.value("verified", 0) << " of " << result.chunks
                        << " chunk(s) verified by listening, "
                        << result.listening.value("repaired", 0) << " repaired, " << differs
                        << " still differ"
                        << (differs > 0 ? " (quillsong-cli review RUN_ID shows them)" : "") << "\n";
        }
        const bool delivery_met = report_delivery(result.delivery.value("delivery", Json::object()),
                                                  "narrate", context.err);
        if (!result.trace_error.empty()) {
            context.err << "quillsong-cli narrate: warning: the run is done but its trace was not "
                           "written ("
                        << result.trace_error << ")\n";
            tell_resume(RunCondition::FAILED, result.trace_error);
        }
        if (result.needs_attention()) {
            for (const Json& chunk : result.rejected_chunks) {
                std::string reasons;
                for (const Json& reason : chunk["reasons"]) {
                    reasons += (reasons.empty() ? "" : "; ") + reason.get<std::string>();
                }
                context.err << "quillsong-cli narrate: chunk " << chunk["chunk"].get<int>()
                            << " was rejected: " << reasons << "\n";
            }
            for (const std::string& error : result.final_check_errors) {
                context.err << "quillsong-cli narrate: final check: " << error << "\n";
            }
            context.err << "quillsong-cli narrate: the final file needs attention\n";
            return 3;
        }
        return delivery_met ? 0 : 3;
    } catch (const Error& error) {
        progress.finish(false, total);
        const bool runtime_or_cancel = dynamic_cast<const CancelledError*>(&error) != nullptr ||
                                       dynamic_cast<const RuntimeError*>(&error) != nullptr;
        if (runtime_or_cancel && (dynamic_cast<const CancelledError*>(&error) != nullptr ||
                                  mentions_cancel(error.what()))) {
            context.err << "quillsong-cli narrate: cancelled (" << error.what()
                        << "); the chunk files written so far are kept\n";
            tell_resume(RunCondition::CANCELLED, error.what());
            return StopSignals::exit_code();
        }
        if (std::string(error.what()) == config::kMissingApiKeyMessage) {
            context.err << "quillsong-cli narrate: no Gemini API key: set GEMINI_API_KEY in the "
                           "environment or in the .env file\n";
            return 1;
        }
        context.err << "quillsong-cli narrate: " << error_text(error) << "\n";
        if (dynamic_cast<const CostLimitError*>(&error) != nullptr) {
            // The run stays resumable: what it made is kept, and a resume under a higher cap goes
            // on from there, counting what the run cost so far.
            if (const auto run = run_to_resume(args->resume, started)) {
                if (const auto manifest =
                        read_run_manifest(config::settings().audio_dir() / *run)) {
                    context.err << "quillsong-cli narrate: cost so far: "
                                << usage_summary(manifest->usage) << "; " << manifest->chunks_done()
                                << " of " << manifest->chunks_total() << " chunks done\n";
                }
            }
            context.err << "quillsong-cli narrate: the chunks made so far are kept; raise "
                           "MAX_COST_USD to go on\n";
        }
        tell_resume(RunCondition::FAILED, error_text(error));
        return 1;
    } catch (const std::exception& error) {
        progress.finish(false, total);
        context.err << "quillsong-cli narrate: " << error_text(error) << "\n";
        tell_resume(RunCondition::FAILED, error_text(error));
        return 1;
    }
}

}  // namespace quillsong::cli
