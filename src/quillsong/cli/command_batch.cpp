// quillsong-cli batch: narrates every document of a plan (a folder, or a JSON-lines manifest) into
// one output folder, each document as one resumable run, with "batch.json" recording where each
// stands. Progress for the whole batch goes to standard error (documents done of the total, hours
// narrated, time left, each failure with its message); the batch's figures go to standard output
// as JSON at the end. Several processes - on one machine or many, started by GNU parallel, a Slurm
// array or a Kubernetes Indexed Job - share one output folder with --shard or --worker.
//
// Exit codes, chosen so a job engine can act on them: 0 every document this process was to
// narrate is done, 1 a document failed (the others went on) or the batch could not start, 2 usage
// error, 3 done but some finals need attention (0 with --attention-exit 0), 75 documents of its
// share remain that another worker holds (run the task again later), 130/143/129 stopped by
// SIGINT/SIGTERM/SIGHUP (the interrupted document resumes on a re-run).

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "quillsong/application/usecases/batch_narration.h"
#include "quillsong/cli/cli_commands.h"
#include "quillsong/cli/stop_signals.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/json.h"
#include "quillsong/common/utf8.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/storage/batch_folder.h"
#include "quillsong/presets/delivery_targets.h"

namespace quillsong::cli {

namespace {

namespace fs = std::filesystem;

// EX_TEMPFAIL of sysexits.h: the work is not done yet, and trying again later may finish it.
constexpr int kExitRemaining = 75;

// Goes to standard output for --help, and to standard error after the message for each problem
// `fail` reports. It repeats by hand what the argument loop in command_batch accepts, so a changed
// option has to be changed in both places.
constexpr const char* kUsage =
    "usage: quillsong-cli batch PLAN [--output-dir DIR] [--shard I/N | --worker]\n"
    "                            [--worker-name NAME] [--lease SECONDS]\n"
    "                            [--gemini-batch [--batch-poll SECONDS]]\n"
    "                            [--voice KEY] [--pacing KEY] [--profile KEY] [--language KEY]\n"
    "                            [--model ID] [--target acx|podcast|broadcast|studio]\n"
    "                            [--attention-exit 0|3]\n"
    "       quillsong-cli batch --status --output-dir DIR\n"
    "Narrates every document of PLAN, each as one resumable run, into DIR (default: the data\n"
    "folder's batches/<plan name>), which holds the run folders with their final files, the\n"
    "traces, batch.json and the workers' claims. PLAN is a folder (every document in it) or a\n"
    "file of JSON lines, one document each: {\"path\": ..., \"title\": ..., and optionally\n"
    "\"voice\", \"language\", \"model\", \"target\", \"output_name\"}; a relative path is read\n"
    "from the plan file's folder. A document is a .txt, .pdf, .epub, .fb2, .html, .htm, .xhtml,\n"
    ".md, .markdown or .docx file, read as quillsong-cli import reads it (Markdown without its\n"
    "markup); the chapters of a book, Markdown or Word file are its run's chapters. Running the\n"
    "same command again finishes what is left and touches nothing that is done.\n"
    "--shard I/N narrates only share I (0 <= I < N) of the documents, chosen by digest, so N\n"
    "processes cover every document once. --worker takes documents one at a time from DIR until\n"
    "none is left, waits for those other workers hold and takes over one whose worker stopped\n"
    "renewing its lease (--lease, default 60 s); its run resumes. DIR may be on NFS or a mounted\n"
    "bucket. SYNTH_MAX_RPM caps each process's requests per minute: give each of N workers the\n"
    "project's quota divided by N.\n"
    "--gemini-batch sends the first take of every chunk through the Gemini Batch API as one job\n"
    "(half price, results within a day), polled until it ends; a restart keeps polling the same\n"
    "job (--batch-poll: the first wait, default 5 s, growing by half up to 60 s). Its answers\n"
    "are checked like any take and failing chunks are repaired with ordinary\n"
    "requests. Only models whose catalogue entry takes Batch API jobs can be used (quillsong-cli\n"
    "models).\n"
    "--target brings every document's final to a delivery standard, as narrate --target does\n"
    "(default studio); a plan line's \"target\" replaces it for its document. A final that\n"
    "misses its target is done but needs attention.\n"
    "--status prints the figures of the batch in DIR (documents done of the total, hours\n"
    "narrated, time left, failures, the Gemini batch job) without narrating anything, and\n"
    "writes DIR/batch.json anew from the documents' own files.\n"
    "Exit codes: 0 every selected document is done, 1 a document failed, 2 usage error, 3 done\n"
    "but some finals need attention (--attention-exit 0 counts them as done: they are recorded\n"
    "and reported, and a re-run sends nothing for them), 75 documents remain that other\n"
    "workers hold (try again later), 130 stopped by Ctrl-C, 143 by SIGTERM, 129 by SIGHUP\n"
    "(the interrupted document resumes on a re-run).\n";

// Builds the bracketed status that opens the progress lines and closes the run. With 3 of 10
// documents done, 5400 s narrated, 245 s left and one failure it gives "[3/10 documents, 1.50 h
// narrated, left ~0:04:05, 1 failed]".
std::string figures(const BatchSummary& summary) {
    char hours[32];
    // snprintf is bounded by the buffer size, so an absurdly large figure would be cut short
    // rather than overrun `hours`.
    std::snprintf(hours, sizeof hours, "%.2f", summary.narrated_sec / 3600.0);
    std::ostringstream text;
    text << "[" << summary.done << "/" << summary.total << " documents, " << hours
         << " h narrated, left ";
    // The test is for the presence of an estimate, not its value: an estimate of zero still prints
    // as "~0:00:00", and "--" means there is none.
    if (summary.eta_sec) {
        text << "~" << hours_clock_text(*summary.eta_sec);
    } else {
        text << "--";
    }
    if (summary.failed > 0) {
        text << ", " << summary.failed << " failed";
    }
    text << "]";
    return text.str();
}

// Splits at the first slash and returns nothing for malformed text, which the caller turns into a
// usage error. "2/8" gives index 2 of 8; "8/8" is refused because indexes run from 0 to 7; "1/2/3"
// is refused because the count text is then "2/3", which is not wholly a number.
std::optional<BatchShard> parse_shard(const std::string& text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) {
        return std::nullopt;
    }
    // std::stoi throws on text without a number ("/4", "a/4") and on a number too large for int;
    // the handler below makes both the same empty result as a range error.
    try {
        std::size_t used_index = 0;
        std::size_t used_count = 0;
        const std::string index = text.substr(0, slash);
        const std::string count = text.substr(slash + 1);
        // std::stoi stops quietly at the first character that is not a digit, so the lengths it
        // consumed are kept and compared with the whole texts. For "1/4x" it reads 4 but uses one
        // character of two, and the shard is refused.
        BatchShard shard{std::stoi(index, &used_index), std::stoi(count, &used_count)};
        if (used_index != index.size() || used_count != count.size() || shard.count < 1 ||
            shard.index < 0 || shard.index >= shard.count) {
            return std::nullopt;
        }
        return shard;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Turns one event of the running batch into text on the error stream, which keeps standard output
// free for the closing JSON. Each event brings its own summary, so the figures on a line are those
// of that moment. What event.message holds depends on the kind: an error text, the worker holding
// the document, or the state of the Gemini job.
void report_event(std::ostream& err, const BatchEvent& event) {
    const std::string& title = event.document.title;
    switch (event.kind) {
        case BatchEvent::Kind::kDocumentStarted:
            // A takeover is tested before `resumed`, so a document won from another worker is
            // reported with that worker's name and not as an ordinary resume.
            if (!event.taken_from.empty()) {
                err << figures(event.summary) << " took over " << title << " from "
                    << event.taken_from << " (its lease ran out); resuming its run "
                    << event.document.run_id << "\n";
            } else {
                err << figures(event.summary) << " " << (event.resumed ? "resuming " : "starting ")
                    << title << " (" << event.document.run_id << ")\n";
            }
            break;
        case BatchEvent::Kind::kChunk:
            err << figures(event.summary) << " " << title << ": chunk " << event.chunk << "/"
                << event.chunks << "\n";
            break;
        case BatchEvent::Kind::kDocumentFinished: {
            // The delivery record may be something other than an object, so each use below asks
            // is_object() before looking up a key.
            const Json& delivery = event.document.delivery;
            err << figures(event.summary) << " done: " << title << " ("
                << hours_clock_text(event.document.duration_sec) << " of audio, "
                << event.document.chunks_total << " chunks, " << event.document.speech_requests
                << " speech requests";
            // Studio is the default target, so the line names a target only when it is a different
            // one.
            if (delivery.is_object() && delivery.value("target", "") != "studio") {
                err << ", delivered to " << delivery.value("target", "");
            }
            // A final that needs attention still arrives as a finished document; only its state
            // sets it apart, and command_batch later turns the same state into the exit code.
            err << (event.document.state == DocumentState::NEEDS_ATTENTION
                        ? "; the final needs attention"
                        : "")
                << ")\n";
            // Every requirement the final missed gets its own indented line below the "done" line,
            // repeating the title so that the line can be understood alone in a log.
            if (delivery.is_object() && delivery.contains("unmet")) {
                for (const Json& unmet : delivery["unmet"]) {
                    err << "  " << title << ": the final misses " << delivery.value("target", "")
                        << ": " << unmet.get<std::string>() << "\n";
                }
            }
            break;
        }
        case BatchEvent::Kind::kDocumentFailed:
            err << figures(event.summary) << " failed: " << title << ": " << event.message << "\n";
            break;
        case BatchEvent::Kind::kDocumentHeld:
            err << figures(event.summary) << " skipped: " << title << " is being narrated by "
                << event.message << "\n";
            break;
        case BatchEvent::Kind::kWaiting:
            err << figures(event.summary) << " waiting for the documents other workers hold\n";
            break;
        case BatchEvent::Kind::kBatchJob:
            // This line concerns the one job of the whole batch and no single document, so it has
            // neither figures nor a title.
            err << "Gemini batch job: " << event.message << "\n";
            break;
    }
    // The stream is whatever the caller passed in and may be buffered; flushing after each event
    // lets someone following a log see progress as it happens.
    err.flush();
}

}  // namespace

// Works in stages: parse the arguments, answer --status and return, check the plan and sharing
// options, narrate through BatchNarration, then print the JSON and choose the exit code. Problems
// found before narration return 2 through `fail`, so no document has been started by then.
int command_batch(CommandContext& context) {
    std::optional<std::string> plan;
    BatchOptions options;
    std::optional<std::string> output_dir;
    bool status = false;
    // The exit code for a batch whose only blemish is finals needing attention; --attention-exit
    // can set it to 0.
    int attention_exit = 3;
    // Returns the usage exit code itself, so that a caller can report and leave in one statement
    // with `return fail(...)`.
    auto fail = [&](const std::string& problem) {
        context.err << "quillsong-cli batch: " << problem << "\n" << kUsage;
        return 2;
    };
    const std::vector<std::string>& args = context.args;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Arguments are handled from left to right, so a bad argument standing before --help is
        // reported first.
        if (arg == "--help" || arg == "-h") {
            context.out << kUsage;
            return 0;
        }
        // Lists the options that consume the next argument. The check below covers them all at
        // once, which is what keeps every `args[++i]` in the branches inside the vector. A new
        // option with a value must be added here as well as given a branch.
        const bool takes_value = arg == "--output-dir" || arg == "--shard" ||
                                 arg == "--worker-name" || arg == "--lease" ||
                                 arg == "--batch-poll" || arg == "--voice" || arg == "--pacing" ||
                                 arg == "--profile" || arg == "--language" || arg == "--model" ||
                                 arg == "--target" || arg == "--attention-exit";
        if (takes_value && i + 1 >= args.size()) {
            return fail(arg + " needs a value");
        }
        if (arg == "--output-dir") {
            output_dir = args[++i];
        } else if (arg == "--shard") {
            options.shard = parse_shard(args[++i]);
            // The index has already moved on to the value, so args[i] in the message quotes what
            // the user typed after --shard.
            if (!options.shard) {
                return fail("--shard wants I/N with 0 <= I < N, got '" + args[i] + "'");
            }
        } else if (arg == "--status") {
            status = true;
        } else if (arg == "--worker") {
            options.worker = true;
        } else if (arg == "--worker-name") {
            options.worker_name = args[++i];
        } else if (arg == "--lease") {
            // Text with no leading number and numbers beyond int's range make std::stoi throw, and
            // they end in the same message as a value below 1.
            try {
                const int seconds = std::stoi(args[++i]);
                if (seconds < 1) {
                    return fail("--lease wants whole seconds >= 1");
                }
                options.lease = std::chrono::seconds(seconds);
            } catch (const std::exception&) {
                return fail("--lease wants whole seconds >= 1");
            }
        } else if (arg == "--batch-poll") {
            try {
                const double seconds = std::stod(args[++i]);
                // Written as a negation because std::stod also accepts "nan": every comparison
                // with NaN is false, so this form refuses it, while `seconds <= 0.0` would let it
                // through.
                if (!(seconds > 0.0)) {
                    return fail("--batch-poll wants seconds > 0");
                }
                // Fractions of a second are kept down to the millisecond: 2.5 becomes 2500 ms.
                options.batch_poll_first =
                    std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
            } catch (const std::exception&) {
                return fail("--batch-poll wants seconds > 0");
            }
        } else if (arg == "--attention-exit") {
            const std::string& code = args[++i];
            // Compared as text, so only exactly "0" or "3" passes; "03" is refused.
            if (code != "0" && code != "3") {
                return fail("--attention-exit wants 0 or 3, got '" + code + "'");
            }
            attention_exit = code == "3" ? 3 : 0;
        } else if (arg == "--gemini-batch") {
            options.gemini_batch = true;
        } else if (arg == "--voice") {
            options.defaults.voice = args[++i];
        } else if (arg == "--pacing") {
            options.defaults.pacing = args[++i];
        } else if (arg == "--profile") {
            options.defaults.profile = args[++i];
        } else if (arg == "--language") {
            options.defaults.language = args[++i];
        } else if (arg == "--model") {
            options.defaults.model = args[++i];
        } else if (arg == "--target") {
            options.defaults.delivery_target = args[++i];
            try {
                // Called only for its check, with the result dropped: an unknown name throws
                // NotFoundError and becomes a usage error here, before any document is narrated.
                // The voice, pacing, profile, language and model keys are just stored at this
                // point.
                presets::delivery::delivery_target(options.defaults.delivery_target);
            } catch (const NotFoundError& unknown) {
                return fail(unknown.what());
            }
        } else if (utf8::starts_with(arg, "--") || plan) {
            // Reached both by an unknown option starting with two dashes and by a second
            // positional argument, since a batch has a single PLAN.
            return fail("unexpected argument '" + arg + "'");
        } else {
            plan = arg;
        }
    }
    // This branch returns on every path, so nothing below it, neither the signal handling nor
    // BatchNarration, runs for --status.
    if (status) {
        // The default output folder is derived from the plan's name; with no PLAN here, the folder
        // has to be given.
        if (!output_dir || plan) {
            return fail("--status takes --output-dir DIR and no PLAN");
        }
        try {
            // The summary is rebuilt from the documents' own files on the way.
            std::optional<BatchManifest> batch = read_batch_manifest(*output_dir);
            // The rebuild happens only where a manifest was found, so asking about a folder
            // without a batch ends with exit code 1 and no rebuild.
            if (batch) {
                batch = rebuild_batch_manifest(*output_dir);
            }
            if (!batch) {
                context.err << "quillsong-cli batch: no batch in " << *output_dir << "\n";
                return 1;
            }
            Json out = batch->to_json();
            // The manifest's full document entries give way to the shorter rows built below; its
            // other top-level entries are printed as they are.
            out.erase("documents");
            Json documents = Json::array();
            for (const BatchDocument& doc : batch->documents) {
                documents.push_back({{"title", doc.title},
                                     {"state", to_text(doc.state)},
                                     {"run_id", doc.run_id},
                                     {"worker", doc.worker},
                                     {"chunks_done", doc.chunks_done},
                                     {"chunks_total", doc.chunks_total},
                                     {"error", doc.error}});
            }
            out["documents"] = documents;
            context.out << dump_json(out) << "\n";
            // The readable figures go to the error stream so that standard output holds nothing
            // but the JSON document.
            context.err << figures(batch->summary()) << "\n";
            return 0;
        } catch (const std::exception& error) {
            context.err << "quillsong-cli batch: " << error_text(error) << "\n";
            return 1;
        }
    }
    // Can be checked only after the --status branch, which requires that no PLAN is given.
    if (!plan) {
        return fail("a PLAN (folder or manifest) is required");
    }
    // A shard fixes the share beforehand by digest, while a worker claims documents as it goes, so
    // the two cannot both decide what this process narrates.
    if (options.shard && options.worker) {
        return fail("--shard and --worker are two ways to share a batch; choose one");
    }
    // The stem drops the folder and the extension: for the plan "books/autumn.jsonl" the default
    // is "batches/autumn" under the artifacts folder. Running the same plan again therefore finds
    // the same batch and resumes it.
    options.output_dir =
        output_dir ? fs::path(*output_dir)
                   : config::settings().artifacts_dir() / "batches" / fs::path(*plan).stem();
    // Made absolute so that the paths printed in the JSON hold whatever folder their reader works
    // in.
    options.output_dir = fs::absolute(options.output_dir);

    // Declared outside the try block, so it is still alive both while run() polls requested() and
    // when the CancelledError handler below asks for the exit code.
    const StopSignals stop_signals;

    try {
        BatchNarration batch(options);
        // Returns once this process has no more to do. The first callback is how a stop signal
        // reaches the narration; the second reports each event as it comes.
        const BatchOutcome outcome = batch.run(
            *plan, [] { return StopSignals::requested(); },
            [&](const BatchEvent& event) { report_event(context.err, event); });
        const BatchSummary summary = outcome.manifest.summary();
        Json narrated = Json::array();
        Json failed = Json::array();
        bool attention = false;
        bool any_failed = false;
        int remaining = 0;  // selected documents not finished: held elsewhere, or left to wait
        // Only the documents selected for this process decide its exit code, so a failure
        // elsewhere in the batch does not fail this task. An id the manifest does not know is left
        // out of these tallies, though it still counts in "selected".
        for (const std::string& id : outcome.selected) {
            const BatchDocument* doc = outcome.manifest.find(id);
            if (doc == nullptr) {
                continue;
            }
            attention = attention || doc->state == DocumentState::NEEDS_ATTENTION;
            // Either state after run() has returned means that the document is not finished and
            // another attempt is needed.
            if (doc->state == DocumentState::PENDING || doc->state == DocumentState::RUNNING) {
                ++remaining;
            }
            if (doc->state == DocumentState::FAILED) {
                any_failed = true;
                failed.push_back({{"title", doc->title}, {"error", doc->error}});
            }
        }
        // Kept apart from the selected documents: these are the ones this process narrated itself.
        for (const std::string& id : outcome.narrated) {
            if (const BatchDocument* doc = outcome.manifest.find(id)) {
                narrated.push_back(doc->title);
            }
        }
        Json out = Json::object();
        out["output_dir"] = options.output_dir.string();
        out["batch_file"] = (options.output_dir / kBatchManifestFileName).string();
        out["worker"] = worker_identity(options.worker_name);
        out["selected"] = outcome.selected.size();
        out["narrated"] = narrated;
        out["taken_over"] = outcome.taken_over.size();
        out["remaining"] = remaining;
        out["failed"] = failed;
        // Covers the whole batch, unlike "selected", "remaining" and "failed" above, which speak
        // of this process's share.
        out["summary"] = outcome.manifest.to_json()["summary"];
        // The key is present only when the manifest records a Gemini job, so a reader of the JSON
        // must allow for its absence.
        if (!outcome.manifest.gemini_batch.is_null()) {
            out["gemini_batch"] = outcome.manifest.gemini_batch;
        }
        context.out << dump_json(out) << "\n";
        context.err << figures(summary) << " this process narrated " << narrated.size()
                    << " of its " << outcome.selected.size() << " documents\n";
        // Taken from the summary of the whole manifest, so a document outside this process's share
        // may be named here without affecting the exit code.
        for (const auto& [title, error] : summary.failures) {
            context.err << "quillsong-cli batch: failed: " << title << ": " << error << "\n";
        }
        // Held back when a document failed, because the exit code is then 1 and the text promises
        // 75.
        if (remaining > 0 && !any_failed) {
            context.err << "quillsong-cli batch: " << remaining
                        << " of its documents are held by other workers or wait; run it again "
                           "later (exit 75)\n";
        }
        // The order of these tests ranks the outcomes: failure, then remaining documents, then
        // attention. With one failed, two remaining and one needing attention the code is 1;
        // without the failure it is 75; attention_exit counts only when everything selected is
        // finished.
        if (any_failed) {
            return 1;
        }
        if (remaining > 0) {
            return kExitRemaining;
        }
        return attention ? attention_exit : 0;
    } catch (const CancelledError& error) {
        context.err << "quillsong-cli batch: stopped (" << error.what()
                    << "); run the same command again to go on\n";
        // Asked of StopSignals rather than fixed here, since the code differs with the signal that
        // stopped the run.
        return StopSignals::exit_code();
    } catch (const InvalidArgumentError& error) {
        context.err << "quillsong-cli batch: " << error_text(error) << "\n";
        // An invalid argument noticed only once the batch is being set up or run still counts as a
        // usage error, but prints just its message, without the usage text that `fail` adds.
        return 2;
    } catch (const std::exception& error) {
        context.err << "quillsong-cli batch: " << error_text(error) << "\n";
        // Constructing BatchNarration is inside the try block too, so a batch that cannot start
        // ends here, with the same code as a failed document.
        return 1;
    }
}

}  // namespace quillsong::cli
