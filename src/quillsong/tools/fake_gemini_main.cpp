// quillsong-fake-gemini: a stand-in for the Gemini API on 127.0.0.1, so the studio can be tried
// (and demonstrated) without an API key and without the internet. Speech requests get synthetic
// speech-like audio, text requests a canned answer; uploaded files turn ACTIVE after one poll.

#include "quillsong/tools/fake_gemini_server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace {

void print_usage() {
    std::printf(
        "Usage: quillsong-fake-gemini [--port N] [--key KEY] [--latency SECONDS]\n"
        "                             [--processing-polls N]\n"
        "\n"
        "Serves a fake Gemini API on 127.0.0.1 until interrupted (Ctrl+C).\n"
        "  --port N              port to listen on (default: any free port)\n"
        "  --key KEY             accept only this API key (default: any key)\n"
        "  --latency SECONDS     delay added before every answer (default: 0)\n"
        "  --processing-polls N  state requests an upload stays PROCESSING (default: 1)\n");
}

bool parse_number(const char* text, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end != text && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    quillsong::fakes::FakeGeminiOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        double number = 0;
        if (arg == "--help" || arg == "-h") {
            print_usage();
            return 0;
        } else if (arg == "--port" && has_value && parse_number(argv[i + 1], number) &&
                   number <= 65535) {
            options.port = static_cast<int>(number);
            ++i;
        } else if (arg == "--key" && has_value) {
            options.expected_key = argv[++i];
        } else if (arg == "--latency" && has_value && parse_number(argv[i + 1], number)) {
            options.latency_sec = number;
            ++i;
        } else if (arg == "--processing-polls" && has_value && parse_number(argv[i + 1], number)) {
            options.processing_polls = static_cast<int>(number);
            ++i;
        } else {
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
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        quillsong::fakes::FakeGeminiServer server(options);
        std::printf("Fake Gemini API listening on %s\n", server.base_url().c_str());
        std::printf("Try the studio against it:\n");
        std::printf("  GEMINI_API_BASE_URL=%s GEMINI_API_KEY=%s build/bin/quillsong\n",
                    server.base_url().c_str(),
                    options.expected_key.empty() ? "any-text" : "<the key given>");
        std::printf("Stop with Ctrl+C.\n");
        std::fflush(stdout);
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
        std::printf("Stopping (%d requests served).\n", static_cast<int>(server.request_count()));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quillsong-fake-gemini: %s\n", error.what());
        return 1;
    }
    return 0;
}
