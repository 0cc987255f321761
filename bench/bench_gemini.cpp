// The speech client against the fake Gemini server on 127.0.0.1:
// - how long a stop takes to reach the caller while a request hangs (the HTTP layer asks the
//   probe about every 0.1 s; the figure is from the probe turning true to the cancellation
//   error), and
// - the round trip of one speech request for a 650-character chunk (about 46 s of audio: JSON,
//   Base64 and the loopback transfer of ~3 MB).
#include <benchmark/benchmark.h>

#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/providers/gemini_tts_client.h"
#include "quillsong/tools/fake_gemini_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace quillsong;
using Clock = std::chrono::steady_clock;

// Keeps the settings' data folder out of the real home.
struct BenchSetup {
    TempDir home{"quillsong_bench_"};
    BenchSetup() {
        setenv("HOME", home.path().c_str(), 1);
        unsetenv("GEMINI_API_BASE_URL");
        config::set_runtime_api_key("bench-key");
    }
};

config::TTSConfig bench_config() {
    config::TTSConfig cfg;
    cfg.model = "gemini-2.5-pro-preview-tts";
    cfg.voice_name = "Puck";
    return cfg;
}

void BM_CancelWhileRequestHangs(benchmark::State& state) {
    static BenchSetup setup;
    fakes::FakeGeminiServer server;
    GeminiTTSClientOptions options;
    options.api.base_url = server.base_url();
    GeminiTTSClient client(bench_config(), options);
    std::vector<double> latencies_ms;
    for (auto _ : state) {
        server.push(fakes::FakeReply::hang(30));
        std::atomic<long long> stop_at_ns{0};
        // Stops at offsets spread over one poll slice, so the figures cover every phase.
        const auto offset = std::chrono::milliseconds(400 + (latencies_ms.size() * 20) % 300);
        std::thread stopper([&stop_at_ns, offset] {
            std::this_thread::sleep_for(offset);
            stop_at_ns = Clock::now().time_since_epoch().count();
        });
        try {
            client.synthesize_pcm("TRANSCRIPT:\nHello.\n",
                                  [&stop_at_ns] { return stop_at_ns > 0; });
        } catch (const CancelledError&) {
        }
        const auto caught = Clock::now().time_since_epoch().count();
        stopper.join();
        const double latency = static_cast<double>(caught - stop_at_ns.load()) / 1e9;
        latencies_ms.push_back(latency * 1000.0);
        state.SetIterationTime(latency);
    }
    std::sort(latencies_ms.begin(), latencies_ms.end());
    state.counters["median_ms"] = latencies_ms[latencies_ms.size() / 2];
    state.counters["max_ms"] = latencies_ms.back();
    state.counters["min_ms"] = latencies_ms.front();
}
BENCHMARK(BM_CancelWhileRequestHangs)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_SpeechRoundTrip650Chars(benchmark::State& state) {
    static BenchSetup setup;
    fakes::FakeGeminiServer server;
    GeminiTTSClientOptions options;
    options.api.base_url = server.base_url();
    GeminiTTSClient client(bench_config(), options);
    const std::string prompt = "TRANSCRIPT:\n" + std::string(650, 'a') + "\n";
    std::size_t bytes = 0;
    for (auto _ : state) {
        bytes = client.synthesize_pcm(prompt).size();
    }
    state.counters["audio_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SpeechRoundTrip650Chars)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
