// A whole narration run of 40 chunks of about 600 characters against the fake Gemini API with a
// fixed simulated latency per request. Figures (per run):
//   chunks, requests        what the run did
//   wall_s                  the run's wall time
//   latency_s               requests × the simulated latency
//   provider_s              time spent inside the speech client's calls (latency, the fake's
//                           audio generation, transfer and decoding)
//   overhead_ms_per_chunk   (wall − latency) ÷ chunks: everything but the model's simulated time
//   pipeline_ms_per_chunk   (wall − provider) ÷ chunks: the program's own work per chunk (text
//                           stages, analysis, fingerprints, WAV writes, merge, final check, trace)
// The data folder goes to a temporary HOME; the fake answers with its speech-like audio (about one
// second per 14 characters) or, with the "tone" variant, a 40-second tone per request.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "quillsong/application/usecases/synthesize_text.h"
#include "quillsong/common/files.h"
#include "quillsong/config/settings.h"
#include "quillsong/tools/fake_gemini_server.h"

namespace {

using namespace quillsong;
using Clock = std::chrono::steady_clock;

constexpr double kLatencySec = 0.2;
constexpr int kParagraphs = 40;

std::string long_text() {
    std::string text;
    for (int p = 1; p <= kParagraphs; ++p) {
        text += p == 1 ? "" : "\n\n";
        for (int i = 1; i <= 8; ++i) {
            text += "Paragraph " + std::to_string(p) + " brings sentence " + std::to_string(i) +
                    " about the lesson, and it keeps going for a while. ";
        }
    }
    return text;
}

// Times the calls of the real speech client.
class TimedProvider : public TTSProviderProtocol {
  public:
    TimedProvider(std::unique_ptr<TTSProviderProtocol> inner, double& seconds)
        : inner_(std::move(inner)), seconds_(seconds) {}
    SpeechTake synthesize(const SpeechRequest& request, const CancelProbe& cancelled) override {
        const auto started = Clock::now();
        SpeechTake take = inner_->synthesize(request, cancelled);
        seconds_ += std::chrono::duration<double>(Clock::now() - started).count();
        return take;
    }

  private:
    std::unique_ptr<TTSProviderProtocol> inner_;
    double& seconds_;
};

void BM_NarrationRun40Chunks(benchmark::State& state) {
    static TempDir home("quillsong_bench_home_");
    setenv("HOME", home.path().c_str(), 1);
    unsetenv("GEMINI_API_KEY");
    config::settings();
    config::set_runtime_api_key("bench-key");

    fakes::FakeGeminiServer server;
    server.set_latency(kLatencySec);
    setenv("GEMINI_API_BASE_URL", server.base_url().c_str(), 1);
    const bool tone = state.range(0) == 1;

    SynthesizeTextCommand cmd;
    cmd.text = long_text();
    cmd.language = "en_neutral";
    double provider_seconds = 0.0;
    SynthesizeTextUseCase use_case(nullptr, nullptr, [&](const config::TTSConfig& cfg) {
        return std::make_unique<TimedProvider>(SynthesizeTextUseCase::default_provider_factory(cfg),
                                               provider_seconds);
    });

    double wall = 0.0;
    int chunks = 0;
    for (auto _ : state) {
        server.clear_requests();
        provider_seconds = 0.0;
        if (tone) {
            server.push(fakes::FakeReply::tone(220.0, 40.0), 200);
        }
        const auto started = Clock::now();
        const TTSResult result = use_case.execute(cmd);
        wall = std::chrono::duration<double>(Clock::now() - started).count();
        chunks = result.chunks;
        server.clear_replies();
        std::filesystem::remove_all(result.final_path.parent_path());
    }
    const double requests = static_cast<double>(server.generate_requests().size());
    const double latency = requests * kLatencySec;
    state.counters["chunks"] = chunks;
    state.counters["requests"] = requests;
    state.counters["wall_s"] = wall;
    state.counters["latency_s"] = latency;
    state.counters["provider_s"] = provider_seconds;
    state.counters["overhead_ms_per_chunk"] = (wall - latency) * 1000.0 / std::max(chunks, 1);
    state.counters["pipeline_ms_per_chunk"] =
        (wall - provider_seconds) * 1000.0 / std::max(chunks, 1);
    state.SetLabel(tone ? "tone" : "speech");
}

BENCHMARK(BM_NarrationRun40Chunks)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
