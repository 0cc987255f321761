// Cost of the audio core on long narrations: an hour of speech-like 24 kHz mono audio is 86.4
// million samples in a few hundred chunks.
//
//   BM_MergeCrossfade/<chunks>          the crossfade join of 12 s chunks (linear, in use)
//   BM_MergeCrossfadeRebuild/<chunks>   the same join rebuilding the accumulated buffer at every
//                                       join (quadratic), for comparison; outputs are identical
//   BM_AnalyzeChunk, BM_Fingerprint     per-chunk measurement throughput (bytes/s)
//   BM_FinalQA/<minutes>                the final check over a whole narration
//   BM_Pipeline/<minutes>               chunk analysis and fingerprint of every chunk,
//                                       export_final_output (trim, crossfade, normalise, atomic
//                                       write) and the final check: seconds per stage, total,
//                                       peak resident memory against the final PCM size
//   BM_ExportSteps/<minutes>            the steps of export_final_output timed one by one
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "quillsong/application/services/audio_quality_analyzer.h"
#include "quillsong/application/services/final_audio_qa.h"
#include "quillsong/application/services/postprocess_audio.h"
#include "quillsong/application/services/voice_consistency_service.h"
#include "quillsong/common/files.h"
#include "quillsong/infrastructure/audio/pcm_utils.h"
#include "quillsong/infrastructure/audio/wav_writer.h"

namespace {

using quillsong::load_sample;
using quillsong::store_sample;

// Samples per second. With 16-bit mono samples, one second is 48000 bytes, and the minute figures
// below rest on that.
constexpr int kRate = 24000;
// Average chunk length. The benchmarks sized in minutes ask for `minutes * 5` chunks, which is 60
// / 12, so a change here needs the same change there.
constexpr double kChunkSeconds = 12.0;

// One chunk of speech-like audio: a quiet lead-in, syllables of a voiced tone with harmonics and
// a gliding pitch under a smooth envelope, short pauses between words and a quiet tail, plus a
// little noise throughout. Deterministic for a given seed.
std::string speech_like_chunk(std::uint32_t seed, double seconds) {
    // Every random draw comes from this one generator, so adding, removing or reordering draws
    // changes the whole chunk and the figures measured on it.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto total = static_cast<std::size_t>(seconds * kRate);
    std::vector<double> signal(total, 0.0);
    // Speech starts after 0.15 s (3600 samples) and ends 0.25 s (6000 samples) before the end. A
    // 12 s chunk has 288000 samples, so speech may fill 3600 up to 282000. `total` is unsigned and
    // must be larger than the tail; the callers pass 10 to 14 s.
    std::size_t pos = static_cast<std::size_t>(0.15 * kRate);
    const std::size_t speech_end = total - static_cast<std::size_t>(0.25 * kRate);
    // Carried from syllable to syllable and advanced by the current frequency at each sample, so
    // the pitch can glide without a jump in the waveform.
    double phase = 0.0;
    while (pos < speech_end) {
        // A word has 1 to 4 syllables: a draw of 0.6 gives 1 + int(2.4) = 3.
        const int syllables = 1 + static_cast<int>(unit(rng) * 4);
        for (int s = 0; s < syllables && pos < speech_end; ++s) {
            // A syllable lasts 0.12 to 0.25 s, cut short at `speech_end`. The loop conditions keep
            // `pos` below `speech_end`, so the subtraction cannot wrap and the writes stay inside
            // `signal`.
            const auto length = std::min(
                speech_end - pos, static_cast<std::size_t>((0.12 + 0.13 * unit(rng)) * kRate));
            const double f0 = 100.0 + 120.0 * unit(rng);
            const double glide = (unit(rng) - 0.5) * 40.0;
            const double amplitude = 2500.0 + 3500.0 * unit(rng);
            for (std::size_t i = 0; i < length; ++i) {
                const double x = static_cast<double>(i) / static_cast<double>(length);
                const double f = f0 + glide * x;
                phase += 2.0 * std::numbers::pi * f / kRate;
                // Zero at the start and close to zero at the end of the syllable, so syllables
                // join without clicks. The square root makes the rise steeper and the middle
                // flatter than a plain sine.
                const double envelope = std::sqrt(std::sin(std::numbers::pi * x));
                // The harmonic weights add up to 1, so a syllable's peak cannot exceed
                // `amplitude`, which is at most 6000 and leaves ample headroom below 32767.
                signal[pos + i] =
                    amplitude * envelope *
                    (0.6 * std::sin(phase) + 0.3 * std::sin(2 * phase) + 0.1 * std::sin(3 * phase));
            }
            pos += length;
        }
        // A pause is 0.04 to 0.12 s, or in about 15% of cases up to 0.39 s. It is skipped, not
        // written, because `signal` starts as zeros. `pos` may pass `speech_end` here, which just
        // ends the loop.
        pos +=
            static_cast<std::size_t>((0.04 + (unit(rng) < 0.15 ? 0.35 : 0.08) * unit(rng)) * kRate);
    }
    // Two bytes per sample, which is why sample i is stored at byte offset 2 * i.
    std::string pcm(total * 2, '\0');
    std::normal_distribution<double> noise(0.0, 25.0);
    for (std::size_t i = 0; i < total; ++i) {
        // Clamping comes before the rounding, so the value fits 16 bits when it is narrowed. The
        // noise also covers the lead-in, pauses and tail, so they are quiet but not digital
        // silence.
        const double v = std::clamp(signal[i] + noise(rng), -32768.0, 32767.0);
        store_sample(pcm.data() + 2 * i, static_cast<std::int16_t>(std::lround(v)));
    }
    return pcm;
}

// `count` chunks of about 12 s (10 to 14 s, averaging 12 s), shared so measuring copies nothing.
std::vector<std::shared_ptr<const std::string>> narration(std::size_t count) {
    std::vector<std::shared_ptr<const std::string>> chunks;
    chunks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The lengths repeat every ten chunks: 12, 12.5, 11, 13.5, 10, 12, 11.5, 13, 10.5 and 14
        // s. They sum to 120 s, so a count that is a multiple of ten averages exactly 12 s.
        const double seconds = kChunkSeconds + ((i % 2 == 0) ? -1.0 : 1.0) * (i % 5) * 0.5;
        // The seed depends only on the index, so a longer narration begins with the same chunks as
        // a shorter one.
        chunks.push_back(std::make_shared<const std::string>(
            speech_like_chunk(static_cast<std::uint32_t>(1000 + i), seconds)));
    }
    return chunks;
}

// The views borrow the strings owned by the shared pointers, so the chunks must outlive the
// result.
std::vector<std::string_view> views_of(const std::vector<std::shared_ptr<const std::string>>& c) {
    std::vector<std::string_view> views;
    views.reserve(c.size());
    for (const auto& chunk : c) {
        views.emplace_back(*chunk);
    }
    return views;
}

// The crossfade join rebuilding the accumulated buffer at every join (the plain reading of the
// algorithm), 80 ms at 24000 Hz mono.
std::string merge_rebuilding(const std::vector<std::string_view>& parts) {
    // 80 ms at 24000 Hz is 1920 samples, or 3840 bytes. Each crossfaded join therefore makes the
    // result 3840 bytes shorter than the sum of its parts.
    const std::size_t n = 1920;
    const std::size_t ob = n * 2;
    // Needs at least one part, since the first one seeds the result.
    std::string out(parts.front());
    for (std::size_t p = 1; p < parts.size(); ++p) {
        const std::string_view next = parts[p];
        // When either side is shorter than the overlap there is nothing to blend over, so the part
        // is appended whole and no bytes are lost.
        if (out.size() < ob || next.size() < ob) {
            out = out + std::string(next);
            continue;
        }
        const std::string a = out.substr(out.size() - ob);
        std::string mixed(ob, '\0');
        for (std::size_t k = 0; k < n; ++k) {
            // Runs from exactly 0 at the first sample to exactly 1 at the last, so the blend
            // starts on the old audio and ends on the new.
            const double t = static_cast<double>(k) / static_cast<double>(n - 1);
            // Fading from 1000 to -1000, k = 480 gives t = 480 / 1919, about 0.2501, and v of
            // about 499.7, which is stored as 499 because the fraction is cut off, not rounded.
            // The byte comparison with the linear join depends on this.
            const double v =
                (1 - t) * load_sample(a.data() + 2 * k) + t * load_sample(next.data() + 2 * k);
            store_sample(mixed.data() + 2 * k,
                         static_cast<std::int16_t>(std::clamp(std::trunc(v), -32768.0, 32767.0)));
        }
        // Copies all audio gathered so far at each join, which is the cost this variant is there
        // to show. The blend replaces the old tail, and the first `ob` bytes of `next` are dropped
        // because they are already in `mixed`.
        out = out.substr(0, out.size() - ob) + mixed + std::string(next.substr(ob));
    }
    return out;
}

// Chunks shared by the throughput benchmarks, generated once.
std::vector<std::shared_ptr<const std::string>>& narration_cache() {
    // Returned by mutable reference so that the benchmarks that build their own narration can
    // empty it first.
    static std::vector<std::shared_ptr<const std::string>> chunks;
    return chunks;
}

// Returns at least `count` chunks, possibly more if an earlier benchmark asked for more. Growing
// rebuilds the whole set and frees the old chunks, so views taken before such a call must no
// longer be used.
const std::vector<std::shared_ptr<const std::string>>& cached_narration(std::size_t count) {
    auto& chunks = narration_cache();
    if (chunks.size() < count) {
        chunks = narration(count);
    }
    return chunks;
}

std::vector<std::string_view> first_views(std::size_t count) {
    auto views = views_of(cached_narration(count));
    // The cache may hold more chunks than asked for. It never holds fewer, so this only cuts the
    // list and adds no empty views.
    views.resize(count);
    return views;
}

// Counts the input before joining, so the overlaps that a crossfade removes are still included.
std::size_t total_bytes(const std::vector<std::string_view>& views) {
    std::size_t total = 0;
    for (auto v : views) {
        total += v.size();
    }
    return total;
}

// The chunks are prepared before the timed loop. With 50, 150 and 300 chunks `audio_minutes` comes
// to 10, 30 and 60, as bytes / 2 gives samples.
void BM_MergeCrossfade(benchmark::State& state) {
    const auto views = first_views(static_cast<std::size_t>(state.range(0)));
    const quillsong::WavAssembler wav;
    for (auto _ : state) {
        benchmark::DoNotOptimize(wav.merge_pcm_crossfade(views));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(views)));
    state.counters["audio_minutes"] = static_cast<double>(total_bytes(views)) / 2 / kRate / 60;
}
BENCHMARK(BM_MergeCrossfade)
    ->Arg(50)
    ->Arg(150)
    ->Arg(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_MergeCrossfadeRebuild(benchmark::State& state) {
    const auto views = first_views(static_cast<std::size_t>(state.range(0)));
    const quillsong::WavAssembler wav;
    bool identical = false;
    for (auto _ : state) {
        const std::string out = merge_rebuilding(views);
        // The linear join and the comparison run with the clock stopped, so only the rebuilding
        // join is measured.
        state.PauseTiming();
        identical = out == wav.merge_pcm_crossfade(views);
        state.ResumeTiming();
    }
    state.counters["identical_to_linear"] = identical ? 1 : 0;
    state.counters["audio_minutes"] = static_cast<double>(total_bytes(views)) / 2 / kRate / 60;
}
BENCHMARK(BM_MergeCrossfadeRebuild)
    ->Arg(50)
    ->Arg(150)
    ->Arg(300)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_AnalyzeChunk(benchmark::State& state) {
    const auto& chunks = cached_narration(300);
    const quillsong::AudioQualityAnalyzer analyzer;
    std::size_t i = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Walks round the cached chunks so that the timing covers many different ones rather than
        // a single chunk.
        const auto& chunk = chunks[i++ % chunks.size()];
        const auto result = analyzer.analyze(chunk, 1);
        benchmark::DoNotOptimize(analyzer.diagnose(result));
        // Added up chunk by chunk because the sizes differ, from 480000 to 672000 bytes;
        // iterations times one size would give a wrong rate.
        bytes += chunk->size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_AnalyzeChunk)->Unit(benchmark::kMicrosecond);

void BM_Fingerprint(benchmark::State& state) {
    const auto& chunks = cached_narration(300);
    const quillsong::VoiceConsistencyService service;
    std::size_t i = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto& chunk = chunks[i++ % chunks.size()];
        benchmark::DoNotOptimize(service.extract_fingerprint(*chunk));
        bytes += chunk->size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Fingerprint)->Unit(benchmark::kMicrosecond);

void BM_FinalQA(benchmark::State& state) {
    // 60 minutes becomes 300 chunks. They are joined before the loop, so only the check itself is
    // timed.
    const auto views = first_views(static_cast<std::size_t>(state.range(0)) * 5);
    const std::string pcm = quillsong::WavAssembler().merge_pcm_crossfade(views);
    const quillsong::FinalAudioQA qa;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qa.analyze(pcm));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pcm.size()));
}
BENCHMARK(BM_FinalQA)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peak resident memory since the last reset, in bytes (0 when /proc is not available).
double peak_rss_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // The kernel reports this value in kB. `stod` skips the blanks after the six-character
            // label and stops at the unit, so "123456 kB" becomes 123456 * 1024 = 126418944 bytes.
            return std::stod(line.substr(6)) * 1024.0;
        }
    }
    return 0.0;
}

void reset_peak_rss() {
    // On Linux, writing 5 here sets the peak back to the current resident size. If the file cannot
    // be opened nothing happens, and the peak then covers the whole life of the process.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Pipeline(benchmark::State& state) {
    const auto minutes = static_cast<std::size_t>(state.range(0));
    // Chunks cached by earlier benchmarks would otherwise stay resident and be counted in the
    // peak.
    narration_cache().clear();
    narration_cache().shrink_to_fit();
    // Fresh chunks for this size only, so the resident memory is what a run of this length holds.
    const auto chunks = narration(minutes * 5);
    const auto views = views_of(chunks);
    const quillsong::TempDir folder("quillsong_bench_");
    const quillsong::WavAssembler wav;
    const quillsong::AudioQualityAnalyzer analyzer;
    const quillsong::VoiceConsistencyService voice;
    const quillsong::PostprocessAudio post(wav);
    const quillsong::FinalAudioQA final_qa;
    double analysis_s = 0;
    double export_s = 0;
    double final_qa_s = 0;
    double final_bytes = 0;
    double peak = 0;
    double accepted = 0;
    for (auto _ : state) {
        // Runs after the chunks are built, so the peak starts from a level that already includes
        // them and leaves out any higher use during their generation.
        reset_peak_rss();
        const auto t0 = std::chrono::steady_clock::now();
        quillsong::GlobalVoiceState global;
        for (const auto& chunk : chunks) {
            const auto result = analyzer.analyze(chunk, 1);
            // Only accepted chunks are fingerprinted, so `analysis_s` depends on how many pass.
            // `accepted_chunks` shows whether two runs did the same work.
            if (analyzer.is_acceptable(result)) {
                global.update(voice.extract_fingerprint(*chunk));
            }
        }
        accepted = global.accepted_count;
        analysis_s = seconds_since(t0);
        const auto t1 = std::chrono::steady_clock::now();
        const auto exported = post.export_final_output(views, folder.path() / "final.wav");
        export_s = seconds_since(t1);
        const auto t2 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(final_qa.analyze(exported.merged_pcm));
        final_qa_s = seconds_since(t2);
        final_bytes = static_cast<double>(exported.merged_pcm.size());
        // Read last, while `exported` is still alive, so the peak covers all three stages.
        peak = peak_rss_bytes();
    }
    state.counters["analysis_s"] = analysis_s;
    state.counters["export_s"] = export_s;
    state.counters["final_qa_s"] = final_qa_s;
    // The sum of the three stage timings; resetting and reading the peak is left out.
    state.counters["total_s"] = analysis_s + export_s + final_qa_s;
    state.counters["accepted_chunks"] = accepted;
    state.counters["final_pcm_mb"] = final_bytes / 1e6;
    state.counters["peak_rss_mb"] = peak / 1e6;
    // How many times the size of the finished audio the process needed at its peak, input chunks
    // included.
    state.counters["peak_over_final_pcm"] = final_bytes > 0 ? peak / final_bytes : 0;
}
BENCHMARK(BM_Pipeline)
    ->Arg(30)
    ->Arg(60)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ExportSteps(benchmark::State& state) {
    const auto minutes = static_cast<std::size_t>(state.range(0));
    narration_cache().clear();
    narration_cache().shrink_to_fit();
    const auto chunks = narration(minutes * 5);
    const quillsong::TempDir folder("quillsong_bench_");
    const quillsong::WavAssembler wav;
    const quillsong::PostprocessAudio post(wav);
    double trim_s = 0;
    double merge_s = 0;
    double normalize_s = 0;
    double write_s = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // Holds views only, so `chunks` must stay alive until the merge has read them.
        std::vector<std::string_view> trimmed;
        for (const auto& chunk : chunks) {
            trimmed.push_back(post.trim_silence_view(*chunk));
        }
        trim_s = seconds_since(t0);
        const auto t1 = std::chrono::steady_clock::now();
        std::string pcm = post.merge_audio_segments(trimmed);
        merge_s = seconds_since(t1);
        const auto t2 = std::chrono::steady_clock::now();
        // Changes `pcm` itself, so the write below gets the normalised audio. The four steps feed
        // one another and must keep this order.
        wav.normalize_final_in_place(pcm);
        normalize_s = seconds_since(t2);
        const auto t3 = std::chrono::steady_clock::now();
        wav.write_wav(folder.path() / "final.wav", pcm);
        write_s = seconds_since(t3);
    }
    state.counters["trim_s"] = trim_s;
    state.counters["merge_s"] = merge_s;
    state.counters["normalize_s"] = normalize_s;
    state.counters["write_fsync_s"] = write_s;
}
// One pass over 300 chunks. The counters hold the last pass's times, so more iterations would not
// average them.
BENCHMARK(BM_ExportSteps)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
