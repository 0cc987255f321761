// One book-length narration run against the fake Gemini API, measured from outside the fake:
// the fake runs in a child process, so the figures are this program's own.
//
//   bench_book_run [--chunks N] [--latency S] [--concurrency C] [--random-429 SHARE] [--rpm N]
//
// Figures (JSON, last line):
//   chunks, audio_hours         what the run made (about 30 s of audio per chunk)
//   concurrency, latency_s      SYNTH_CONCURRENCY and the fake's added latency per answer
//   wall_s                      the run's wall time
//   ideal_s                     chunks × latency ÷ concurrency (0 without latency)
//   ratio_to_ideal              wall_s ÷ ideal_s
//   cpu_s, cpu_ms_per_chunk     this process's CPU time (user + system) for the whole run, text
//                               preparation to trace, and per chunk
//   peak_rss_mb                 this process's peak resident memory
//   heap_*_mb                   glibc's heaps after the run: their size, what is in use, mapped
//   requests, connections       speech requests the fake answered and connections they came over
//   rate_limited                429s the fake sent (--random-429)
//   limiter                     the limiter's concurrency over time: [seconds, limit] pairs
//   final_sha256                digest of the final WAV
//   delivery_s                  the delivery step's time (from the trace); it is CPU-bound
//   cpu_ms_per_chunk_without_delivery   cpu_s less delivery_s, per chunk
//   extra_bytes_written         bytes this process wrote during the run (/proc/self/io wchar)
//                               beyond the chunk files and the final: manifest, trace, store...
//   extra_bytes_per_chunk       the same per chunk
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillsong/application/services/final_audio_qa.h"
#include "quillsong/application/usecases/synthesize_text.h"
#include "quillsong/common/files.h"
#include "quillsong/common/json.h"
#include "quillsong/common/sha256.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/http/request_limiter.h"
#include "quillsong/infrastructure/providers/gemini_tts_client.h"
#include "quillsong/tools/fake_gemini_server.h"

namespace {

using namespace quillsong;
using Clock = std::chrono::steady_clock;

struct Args {
    int chunks = 40;
    double latency = 1.0;
    int concurrency = 4;
    double random_429 = 0.0;
    int rpm = 0;
};

// About 30 s of the fake's speech (14 characters a second) per paragraph, one chunk each.
std::string book(int paragraphs) {
    std::string text;
    for (int p = 1; p <= paragraphs; ++p) {
        text += p == 1 ? "" : "\n\n";
        std::string paragraph;
        for (int i = 1; paragraph.size() < 400; ++i) {
            paragraph += "Part " + std::to_string(p) + " goes on with sentence " +
                         std::to_string(i) + " of the long story. ";
        }
        text += paragraph;
    }
    return text;
}

// The fake in a child process: it sends its port, then on any byte its counters, then ends.
struct FakeProcess {
    pid_t pid = -1;
    int to_child = -1;
    int from_child = -1;
    int port = 0;

    FakeProcess(double latency, double random_429) {
        int down[2];
        int up[2];
        if (pipe(down) != 0 || pipe(up) != 0) {
            std::perror("pipe");
            std::exit(1);
        }
        pid = fork();
        if (pid == 0) {
            close(down[1]);
            close(up[0]);
            fakes::FakeGeminiOptions options;
            options.latency_sec = latency;
            options.random_rate_limited = random_429;
            fakes::FakeGeminiServer server(options);
            const int served_port = server.port();
            (void)!write(up[1], &served_port, sizeof served_port);
            char byte = 0;
            (void)!read(down[0], &byte, 1);
            const long counts[3] = {static_cast<long>(server.generate_requests().size()),
                                    static_cast<long>(server.connection_count()),
                                    static_cast<long>(server.rate_limited_count())};
            (void)!write(up[1], counts, sizeof counts);
            _exit(0);
        }
        close(down[0]);
        close(up[1]);
        to_child = down[1];
        from_child = up[0];
        if (read(from_child, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) {
            std::exit(1);
        }
    }

    // requests, connections, 429s
    std::array<long, 3> finish() {
        std::array<long, 3> counts{};
        const char byte = 1;
        (void)!write(to_child, &byte, 1);
        (void)!read(from_child, counts.data(), sizeof(long) * 3);
        waitpid(pid, nullptr, 0);
        return counts;
    }
};

// When every speech request of the run was sent and answered (from any thread).
struct RequestLog {
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
};

// The run's provider, timing each speech request into the log (which outlives it).
class TimedProvider : public TTSProviderProtocol {
  public:
    TimedProvider(std::unique_ptr<TTSProviderProtocol> inner, RequestLog& log)
        : inner_(std::move(inner)), log_(log) {}
    SpeechTake synthesize(const SpeechRequest& request, const CancelProbe& cancelled) override {
        const auto sent = Clock::now();
        SpeechTake take = inner_->synthesize(request, cancelled);
        const auto answered = Clock::now();
        const std::lock_guard<std::mutex> lock(log_.mutex);
        log_.spans.emplace_back(sent, answered);
        return take;
    }
    std::optional<HeardTake> transcribe(std::string_view pcm, std::string_view language,
                                        const CancelProbe& cancelled) override {
        return inner_->transcribe(pcm, language, cancelled);
    }

  private:
    std::unique_ptr<TTSProviderProtocol> inner_;
    RequestLog& log_;
};

// Bytes this process has handed to write(2) so far.
long long bytes_written() {
    try {
        const std::string io = read_file("/proc/self/io");
        const std::size_t at = io.find("wchar:");
        return at == std::string::npos ? 0 : std::stoll(io.substr(at + 6));
    } catch (const std::exception&) {
        return 0;
    }
}

Args parse(int argc, char** argv) {
    Args args;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--chunks") {
            args.chunks = std::atoi(value);
        } else if (name == "--latency") {
            args.latency = std::atof(value);
        } else if (name == "--concurrency") {
            args.concurrency = std::atoi(value);
        } else if (name == "--random-429") {
            args.random_429 = std::atof(value);
        } else if (name == "--rpm") {
            args.rpm = std::atoi(value);
        } else {
            std::fprintf(stderr, "unknown option %s\n", name.c_str());
            std::exit(2);
        }
    }
    return args;
}

}  // namespace

int main(int argc, char** argv) {
    const Args args = parse(argc, argv);
    // Before any thread exists in this process.
    FakeProcess fake(args.latency, args.random_429);

    const TempDir home("quillsong_bench_book_");
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("GEMINI_API_KEY");
    unsetenv("XDG_DATA_HOME");
    setenv("GEMINI_API_BASE_URL", ("http://127.0.0.1:" + std::to_string(fake.port)).c_str(), 1);
    setenv("SYNTH_CONCURRENCY", std::to_string(args.concurrency).c_str(), 1);
    setenv("SYNTH_MAX_RPM", std::to_string(args.rpm).c_str(), 1);
    setenv("CHUNK_STORE_MAX_MB", "0", 1);
    config::settings();
    config::set_runtime_api_key("bench-key");

    auto limiter = std::make_shared<http::RequestLimiter>(
        http::RequestLimiterOptions{.max_concurrency = config::settings().synth_concurrency,
                                    .max_per_minute = config::settings().synth_max_rpm});
    RequestLog requests_log;
    SynthesizeTextUseCase use_case(nullptr, nullptr, [&](const config::TTSConfig& cfg) {
        GeminiTTSClientOptions options;
        options.api.limiter = limiter;
        return std::make_unique<TimedProvider>(std::make_unique<ClientProvider<GeminiTTSClient>>(
                                                   std::make_unique<GeminiTTSClient>(cfg, options)),
                                               requests_log);
    });
    SynthesizeTextCommand cmd;
    cmd.text = book(args.chunks);
    cmd.language = "en_neutral";
    cmd.model = "gemini-2.5-flash-preview-tts";

    const long long written_before = bytes_written();
    const auto started = Clock::now();
    const TTSResult result = use_case.execute(cmd);
    const auto finished = Clock::now();
    const long long written = bytes_written() - written_before;
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const auto [requests, connections, rate_limited] = fake.finish();
    const struct mallinfo2 heap = mallinfo2();

    Json history = Json::array();
    for (const auto& change : limiter->history()) {
        history.push_back(Json::array({std::round(change.at_sec * 100.0) / 100.0, change.limit}));
    }
    const double audio_sec = result.metrics["runtime"]["audio_duration_sec"].get<double>();
    const double ideal = args.latency > 0 ? result.chunks * args.latency / args.concurrency : 0.0;
    Json figures = {
        {"chunks", result.chunks},
        {"audio_hours", audio_sec / 3600.0},
        {"concurrency", args.concurrency},
        {"latency_s", args.latency},
        {"wall_s", wall},
        {"ideal_s", ideal},
        {"ratio_to_ideal", ideal > 0 ? wall / ideal : 0.0},
        {"cpu_s", cpu},
        {"cpu_ms_per_chunk", cpu * 1000.0 / std::max(1, result.chunks)},
        {"peak_rss_mb", static_cast<double>(usage.ru_maxrss) / 1024.0},
        {"heap_arena_mb", static_cast<double>(heap.arena) / 1048576.0},
        {"heap_in_use_mb", static_cast<double>(heap.uordblks) / 1048576.0},
        {"heap_mmapped_mb", static_cast<double>(heap.hblkhd) / 1048576.0},
        {"requests", requests},
        {"connections", connections},
        {"rate_limited", rate_limited},
        {"status", result.status},
        {"limiter", history},
        {"final_sha256", sha256_file(result.final_path.string())},
    };
    // The delivery step (loudness target, report) runs on the run's thread after the final is
    // written; its time is in the trace, so the figures can tell it apart.
    double delivery_ms = 0.0;
    try {
        const Json trace = Json::parse(read_file(result.trace_path));
        delivery_ms = trace.at("audio").at("delivery").at("elapsed_ms").get<double>();
        figures["stage_timings_ms"] = trace.at("metrics").at("stage_timings_ms");
        figures["trace_bytes"] = std::filesystem::file_size(result.trace_path);
        // The final's figures were taken as it was written: they must be those of the file.
        figures["trace_digest_matches_final"] =
            trace.at("integrity").at("final_sha256") == figures["final_sha256"];
        const Json checked = trace.at("processing").at("final_audio_qa");
        const Json again = FinalAudioQA(24000, 2).analyze_file(result.final_path).to_dict();
        bool same_figures = true;
        for (const char* key :
             {"overall_rms", "overall_peak", "duration_sec", "clipping_ratio", "max_loudness_drift",
              "max_silence_gap_sec", "speech_continuity_score", "click_pop_detected",
              "segment_energy_variance"}) {
            same_figures = same_figures && checked.at(key) == again.at(key);
        }
        figures["trace_check_matches_final"] = same_figures;
    } catch (const std::exception&) {
        delivery_ms = 0.0;
    }
    figures["delivery_s"] = delivery_ms / 1000.0;
    figures["cpu_ms_per_chunk_without_delivery"] =
        (cpu - delivery_ms / 1000.0) * 1000.0 / std::max(1, result.chunks);
    long long audio_bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(result.final_path.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (entry.path() == result.final_path ||
            (name.rfind("chunk_", 0) == 0 && entry.path().extension() == ".wav")) {
            audio_bytes += static_cast<long long>(entry.file_size());
        }
    }
    // Where the wall time went: before the first request, between the last answer and the end,
    // the requests' mean round trip, and how many were in flight on average in between.
    if (const auto& spans = requests_log.spans; !spans.empty()) {
        Clock::time_point first = spans.front().first;
        Clock::time_point last = spans.front().second;
        double busy = 0.0;
        for (const auto& [sent, answered] : spans) {
            first = std::min(first, sent);
            last = std::max(last, answered);
            busy += std::chrono::duration<double>(answered - sent).count();
        }
        const double between = std::chrono::duration<double>(last - first).count();
        figures["before_first_request_s"] = std::chrono::duration<double>(first - started).count();
        figures["after_last_answer_s"] = std::chrono::duration<double>(finished - last).count();
        figures["request_mean_s"] = busy / static_cast<double>(spans.size());
        figures["mean_in_flight"] = between > 0 ? busy / between : 0.0;
    }
    figures["extra_bytes_written"] = written - audio_bytes;
    figures["extra_bytes_per_chunk"] =
        static_cast<double>(written - audio_bytes) / std::max(1, result.chunks);
    std::filesystem::remove_all(result.final_path.parent_path());
    std::cout << figures.dump() << std::endl;
    return 0;
}
