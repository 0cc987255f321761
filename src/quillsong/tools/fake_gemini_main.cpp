// quillsong-fake-gemini: a stand-in for the Gemini API on 127.0.0.1, so the studio can be tried
// (and demonstrated) without an API key and without the internet. Speech requests get synthetic
// speech-like audio, text requests a canned answer; uploaded files turn ACTIVE after one poll.

#include "quillsong/tools/fake_gemini_server.h"

#include <csignal>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

void print_usage() {
    // The text is itself the printf format, so a percent sign added to it must be doubled.
    std::printf(
        "Usage: quillsong-fake-gemini [--port N] [--key KEY] [--latency SECONDS]\n"
        "                             [--processing-polls N] [--retired ID]... [--random-429 "
        "SHARE]\n"
        "                             [--fault NAME[:SKIP[:COUNT]]]...\n"
        "                             [--batch-pending-polls N] [--batch-state STATE]\n"
        "                             [--new-project] [--room-noise DBFS] [--speech-log FILE]\n"
        "\n"
        "Serves a fake Gemini API on 127.0.0.1 until interrupted (Ctrl+C).\n"
        "  --port N              port to listen on (default: any free port)\n"
        "  --key KEY             accept only this API key (default: any key)\n"
        "  --latency SECONDS     delay added before every answer (default: 0)\n"
        "  --room-noise DBFS     white noise of this RMS under every normal speech answer, as\n"
        "                        a real recording has in its pauses (default: none)\n"
        "  --speech-log FILE     append one JSON line per spoken part (model, speaker, voice,\n"
        "                        seconds, text) to FILE\n"
        "  --processing-polls N  state requests an upload stays PROCESSING (default: 1)\n"
        "  --batch-pending-polls N  state requests a batch job stays pending (default: 1)\n"
        "  --batch-state STATE   the state batch jobs end in: succeeded (default), failed,\n"
        "                        cancelled or expired\n"
        "  --random-429 SHARE    answer this share (0..1) of speech requests with 429 and a\n"
        "                        retry delay of 1 s, drawn from a fixed seed\n"
        "  --retired ID          the model ID answers 404 NOT_FOUND, as a shut-down model does\n"
        "  --new-project         the key is a new project's: the 2.5 models answer 403\n"
        "                        PERMISSION_DENIED\n"
        "  --fault NAME[:SKIP[:COUNT]]\n"
        "                        after SKIP normal answers (default 0), answer COUNT requests\n"
        "                        (default 1; 0: every one after) with the fault NAME: speech,\n"
        "                        silence, clipped, noisy, too_short, too_loud, riff_wav,\n"
        "                        no_candidates, no_content, no_parts, no_inline_data,\n"
        "                        empty_data, empty_body, truncated, unreadable, server_error,\n"
        "                        unavailable, rate_limited, daily_quota, hang, skip_text,\n"
        "                        repeat_text, truncated_other, misread (a word read as\n"
        "                        another), read_instructions (the direction read aloud),\n"
        "                        voice_change (another voice). Faults queue in the given\n"
        "                        order. mishear (a few per cent of the letters misheard)\n"
        "                        counts the listening check's transcriptions instead.\n");
}

// Accepts only text that strtod consumes to the end: "2.5" passes, while "3x", "" and "-1" fail.
// out is overwritten even on failure, so callers use it only after a true result.
bool parse_number(const char* text, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end != text && *end == '\0' && out >= 0;
}

}  // namespace

// NAME[:SKIP[:COUNT]] into the replies it queues; false when it does not parse.
bool queue_fault(const std::string& spec, std::vector<quillsong::fakes::FakeReply>& queue) {
    // For "silence:2:3" the colons are at 7 and 9, giving the name "silence", skip 2 and count 3:
    // two normal replies are queued, then three silent ones. Without a colon, substr takes the
    // whole text as the name.
    const auto first = spec.find(':');
    const std::string name = spec.substr(0, first);
    double skip = 0;
    double count = 1;
    if (first != std::string::npos) {
        const auto second = spec.find(':', first + 1);
        // With no second colon, second is npos and the length comes out huge; substr cuts it at
        // the end of the text. "silence:" yields an empty skip text, which parse_number rejects.
        const std::string skip_text = spec.substr(first + 1, second - first - 1);
        if (!parse_number(skip_text.c_str(), skip)) {
            return false;
        }
        if (second != std::string::npos && !parse_number(spec.substr(second + 1).c_str(), count)) {
            return false;
        }
    }
    // The name is looked up before anything is inserted, so a false result leaves the queue as it
    // was.
    const auto fault = quillsong::fakes::FakeReply::named(name);
    if (!fault) {
        return false;
    }
    // A transcription fault counts transcriptions: the ones before it hear the take right.
    using Kind = quillsong::fakes::FakeReply::Kind;
    const bool transcription = fault->kind == Kind::kMishear || fault->kind == Kind::kHeard;
    // Each call appends, so a skip counts from the end of the previous fault: "silence:1" then
    // "noisy:1" queues normal, silence, normal, noisy. The cast drops fractions, so 2.9 skips two.
    queue.insert(queue.end(), static_cast<std::size_t>(skip),
                 transcription ? quillsong::fakes::FakeReply::of(Kind::kHeard)
                               : quillsong::fakes::FakeReply::speech());
    // "Every one after": more answers than any demonstration makes.
    queue.insert(queue.end(), count == 0 ? 100000 : static_cast<std::size_t>(count), *fault);
    return true;
}

int main(int argc, char** argv) {
    quillsong::fakes::FakeGeminiOptions options;
    std::vector<quillsong::fakes::FakeReply> faults;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Tested before argv[i + 1] in every branch that takes a value, so an option left last
        // without its value falls through to the error branch.
        const bool has_value = i + 1 < argc;
        double number = 0;
        if (arg == "--help" || arg == "-h") {
            print_usage();
            return 0;
        } else if (arg == "--port" && has_value && parse_number(argv[i + 1], number) &&
                   number <= 65535) {
            options.port = static_cast<int>(number);
            // The condition has already read the value, so it is skipped here; branches that read
            // it in their body use argv[++i] instead. The loop's own increment then reaches the
            // next option.
            ++i;
        } else if (arg == "--key" && has_value) {
            options.expected_key = argv[++i];
        } else if (arg == "--latency" && has_value && parse_number(argv[i + 1], number)) {
            options.latency_sec = number;
            ++i;
        } else if (arg == "--room-noise" && has_value) {
            try {
                // Levels in dBFS are normally negative, which parse_number refuses, hence stod. It
                // throws on text that does not start with a number, and that ends the program with
                // status 2.
                options.room_noise_dbfs = std::stod(argv[++i]);
            } catch (const std::exception&) {
                print_usage();
                return 2;
            }
        } else if (arg == "--batch-pending-polls" && has_value &&
                   parse_number(argv[i + 1], number)) {
            options.batch_pending_polls = static_cast<int>(number);
            ++i;
        } else if (arg == "--batch-state" && has_value &&
                   (std::string(argv[i + 1]) == "succeeded" ||
                    std::string(argv[i + 1]) == "failed" ||
                    std::string(argv[i + 1]) == "cancelled" ||
                    std::string(argv[i + 1]) == "expired")) {
            std::string state = argv[++i];
            for (char& c : state) {
                // The cast to unsigned char is needed because toupper is undefined for negative
                // char values. "failed" ends up as "BATCH_STATE_FAILED".
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            options.batch_final_state = "BATCH_STATE_" + state;
        } else if (arg == "--processing-polls" && has_value && parse_number(argv[i + 1], number)) {
            options.processing_polls = static_cast<int>(number);
            ++i;
        } else if (arg == "--random-429" && has_value && parse_number(argv[i + 1], number) &&
                   number <= 1.0) {
            options.random_rate_limited = number;
            ++i;
        } else if (arg == "--speech-log" && has_value) {
            options.speech_log = argv[++i];
        } else if (arg == "--new-project") {
            options.new_project = true;
        } else if (arg == "--retired" && has_value) {
            // Repeating this option adds another model, whereas for most other options the last
            // value given wins.
            options.retired_models.emplace_back(argv[++i]);
        } else if (arg == "--fault" && has_value && queue_fault(argv[i + 1], faults)) {
            // queue_fault has already appended its replies while the condition was evaluated, so
            // only the value is left to skip.
            ++i;
        } else {
            // Also reached by a known option whose value was refused, such as --port 70000; the
            // message names the option, not the value.
            std::fprintf(stderr, "quillsong-fake-gemini: unknown or incomplete option: %s\n",
                         arg.c_str());
            print_usage();
            return 2;
        }
    }

    // Block the stop signals before the server's threads start, then wait for one here.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Threads inherit the mask of the thread that creates them. If one were left unblocked, SIGINT
    // could be delivered there and end the process by default action, before the summary is
    // printed.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        quillsong::fakes::FakeGeminiServer server(options);
        // Pushed in command-line order and before the address is printed, so a client that waits
        // for the address finds the faults queued.
        for (const auto& fault : faults) {
            server.push(fault);
        }
        std::printf("Fake Gemini API listening on %s\n", server.base_url().c_str());
        std::printf("Try the studio against it:\n");
        // A key given with --key is not echoed; only a placeholder is printed.
        std::printf("  GEMINI_API_BASE_URL=%s GEMINI_API_KEY=%s build/bin/quillsong\n",
                    server.base_url().c_str(),
                    options.expected_key.empty() ? "any-text" : "<the key given>");
        std::printf("Stop with Ctrl+C.\n");
        // Output to a pipe or file is fully buffered, and the wait below can last indefinitely, so
        // without the flush a reader would not see the address until exit.
        std::fflush(stdout);
        int signal_number = 0;
        // Takes the blocked signal synchronously, so no handler is needed and the summary below
        // runs as ordinary code. A Ctrl+C that came during start-up is still pending and ends the
        // wait at once.
        sigwait(&stop_signals, &signal_number);
        std::printf("Stopping (%d requests served).\n", static_cast<int>(server.request_count()));
        // The tokens the answers' usageMetadata carried, per model, for comparing with a run's
        // own count.
        for (const auto& [model, usage] : server.usage()) {
            // Each %lld needs a long long argument, so a change to the type or order of these
            // counters must be matched in the format.
            std::printf(
                "usage %s: %lld answers, %lld prompt tokens, %lld audio tokens, %lld text "
                "tokens\n",
                model.c_str(), usage.answers, usage.prompt_tokens, usage.audio_tokens,
                usage.text_tokens);
        }
    } catch (const std::exception& error) {
        // Exceptions from creating or running the server end here with status 1; status 2 is kept
        // for command-line errors.
        std::fprintf(stderr, "quillsong-fake-gemini: %s\n", error.what());
        return 1;
    }
    return 0;
}
