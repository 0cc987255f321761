// Cost of the text path of a narration run (normalise, pronunciation, chunking, prosody, prompts)
// on a generated mixed Khmer/English document of 1 MB and 4 MB: time per stage and in total.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quillsong/application/services/chunking_service.h"
#include "quillsong/application/services/prompt_builder.h"
#include "quillsong/application/services/pronunciation_service.h"
#include "quillsong/application/services/prosody_planner.h"
#include "quillsong/application/services/text_normalizer.h"

namespace {

using namespace quillsong;

// A document of about `megabytes` MB: paragraphs of Khmer and English sentences with numbers,
// dates, amounts, versions and technical terms, and now and then a very long sentence.
std::string make_document(std::size_t megabytes) {
    // Static, so the list is built once and not again for each document.
    static const std::vector<std::string> sentences = {
        "សួស្តីអ្នកទាំងអស់គ្នា ថ្ងៃនេះយើងនឹងរៀនអំពី Python និង API ជាមួយគ្នា។",
        "The Docker server costs $1,200.50 per month and the backup adds 4,900,000 KHR.",
        "On 2024-01-15 the team released v2.10.3 of the Kubernetes client.",
        "តើ Machine Learning និង Big Data ត្រូវការ GPU ប៉ុន្មាន?",
        "Use the API with JSON over HTTPS, then read the lead article again!",
        "សិស្សចំនួន 120 នាក់បានចូលរៀន AI នៅឆ្នាំ 2026។",
        "Please make sure the database configuration is correct... then restart.",
        "ម៉ូឌែលនេះ (Model) ប្រើ CPU និង RAM 16 GB ដើម្បីដំណើរការ។",
        "Prices rose to 100USD or 5000riel, i.e. more than last year; e.g. rent.",
        "GitHub and Google host the JavaScript and TypeScript libraries we need.",
    };
    static const std::string long_sentence =
        "This very long sentence keeps going without any full stop because the speaker wants "
        "to explain every single step of the deployment process in one breath, from the first "
        "commit to the final release on the production server and the monitoring dashboards "
        "that follow it";
    // The size is in UTF-8 bytes. The loop tests it only between paragraphs, so the text ends
    // slightly past the target and never in the middle of a sentence.
    const std::size_t target = megabytes * 1024 * 1024;
    std::string text;
    text.reserve(target + 1024);
    // The fixed seed makes the document identical in every run, so timings can be compared.
    std::uint32_t state = 12345;
    auto next = [&](std::uint32_t n) {
        // A linear congruential step that relies on unsigned arithmetic wrapping at 32 bits. The
        // low bits of such a generator repeat after short cycles, so the result drops eight of
        // them before taking the remainder, which lies in 0 to n - 1. The first call gives state
        // 87628868, shifted to 342300, and 342300 % 4 = 0.
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % n;
    };
    while (text.size() < target) {
        // 3 to 6 sentences per paragraph; the first draw is 0, so the first paragraph has 3.
        const std::uint32_t count = 3 + next(4);
        for (std::uint32_t i = 0; i < count; ++i) {
            // About one sentence in twelve is the long one. Its full stop is added here because
            // the text itself has none.
            text += next(12) == 0 ? long_sentence + ". " : sentences[next(sentences.size())] + " ";
        }
        // The blank line marks the end of a paragraph.
        text += "\n\n";
    }
    return text;
}

// Both documents are built on the first call, whichever size is asked for, and then kept. Any
// argument other than 4 returns the 1 MB text, so a new size needs its own case here as well as in
// the macro below.
const std::string& document(std::size_t megabytes) {
    static const std::string one = make_document(1);
    static const std::string four = make_document(4);
    return megabytes == 4 ? four : one;
}

// The services and fixed inputs of the text path, kept together so that the single-stage
// benchmarks and the whole-path one run with the same settings.
struct Stages {
    TextNormalizer normalizer{28};
    PronunciationService pronunciation;
    ChunkingService chunking{config::AdaptiveChunkPolicy{650, 280, 900, 0.6, true, true}};
    ProsodyPlanner planner;
    PromptBuilder builder;
    VoiceProfile profile{VoiceProfileFields{.name = "teacher_strict",
                                            .version = "2.0",
                                            .voice_name = "Charon",
                                            .instructions = "Speak calmly.",
                                            .narration_tone = NarrationTone::TEACHER,
                                            .language_profile = {.secondary_languages = {"en"}}}};
    VoiceIdentity identity{VoiceIdentityFields{.model = "gemini-2.5-pro-preview-tts",
                                               .voice_name = "Charon",
                                               .profile_name = "teacher_strict",
                                               .fingerprint_seed = "bench",
                                               .timbre_lock_hints = {"stable_timbre"},
                                               .tone_constraints = {"consistent_tone"}}};
    SynthesisOptions options;
};

// Built on first use and shared by all benchmarks in this program. It is const, so only const
// methods of the services can be called and the settings stay the same from one benchmark to the
// next.
const Stages& stages() {
    static const Stages s;
    return s;
}

void set_counters(benchmark::State& state, std::size_t bytes) {
    // All benchmarks pass the size of the raw document, even where a stage reads text already
    // changed by earlier ones. The rates of the stages therefore share one base and can be
    // compared.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["input_mb"] = static_cast<double>(state.range(0));
}

void BM_Normalize(benchmark::State& state) {
    const auto& text = document(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(stages().normalizer.normalize(text));
    }
    set_counters(state, text.size());
}

void BM_Pronunciation(benchmark::State& state) {
    const auto& text = document(static_cast<std::size_t>(state.range(0)));
    // Prepared before the loop, so the normaliser's time does not count towards this stage. The
    // benchmarks below prepare their input in the same way.
    const std::string normalized = stages().normalizer.normalize(text);
    for (auto _ : state) {
        benchmark::DoNotOptimize(stages().pronunciation.apply(normalized, "km_translit"));
    }
    set_counters(state, text.size());
}

void BM_Chunking(benchmark::State& state) {
    const auto& text = document(static_cast<std::size_t>(state.range(0)));
    // Chunking receives what it gets in the whole path: text that is first normalised and then
    // passed through pronunciation.
    const std::string ready =
        stages().pronunciation.apply(stages().normalizer.normalize(text), "km_translit").text;
    std::size_t chunks = 0;
    for (auto _ : state) {
        auto result = stages().chunking.split_with_metadata(ready);
        // The count is the same in each pass because the input does not change, so keeping the
        // last one is enough.
        chunks = result.chunks.size();
        benchmark::DoNotOptimize(result);
    }
    set_counters(state, text.size());
    state.counters["chunks"] = static_cast<double>(chunks);
}

void BM_Prosody(benchmark::State& state) {
    const auto& text = document(static_cast<std::size_t>(state.range(0)));
    // Runs the three earlier stages once, untimed, and keeps only the chunk list that the planner
    // needs.
    const auto chunks =
        stages()
            .chunking
            .split_with_metadata(
                stages()
                    .pronunciation.apply(stages().normalizer.normalize(text), "km_translit")
                    .text)
            .chunks;
    for (auto _ : state) {
        benchmark::DoNotOptimize(stages().planner.analyze_document(chunks));
    }
    set_counters(state, text.size());
}

void BM_Prompts(benchmark::State& state) {
    const auto& text = document(static_cast<std::size_t>(state.range(0)));
    const Stages& s = stages();
    const auto chunks =
        s.chunking
            .split_with_metadata(
                s.pronunciation.apply(s.normalizer.normalize(text), "km_translit").text)
            .chunks;
    // The plans must be made from the same chunks that are passed to the prompt builder with them.
    const auto plans = s.planner.analyze_document(chunks);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            s.builder.build_document_prompts(chunks, s.profile, s.identity, s.options, &plans));
    }
    set_counters(state, text.size());
}

// Runs all five stages inside the timed loop, each fed by the one before. Its time also includes
// creating and freeing the intermediate results, so it need not equal the sum of the single
// figures.
void BM_WholeTextPath(benchmark::State& state) {
    const auto& text = document(static_cast<std::size_t>(state.range(0)));
    const Stages& s = stages();
    for (auto _ : state) {
        const std::string normalized = s.normalizer.normalize(text);
        const auto pronounced = s.pronunciation.apply(normalized, "km_translit");
        const auto chunks = s.chunking.split_with_metadata(pronounced.text).chunks;
        const auto plans = s.planner.analyze_document(chunks);
        benchmark::DoNotOptimize(
            s.builder.build_document_prompts(chunks, s.profile, s.identity, s.options, &plans));
    }
    set_counters(state, text.size());
}

// Default unit (ns): the shared main writes the figures as nanoseconds.
#define TEXT_BENCH(fn) BENCHMARK(fn)->Arg(1)->Arg(4)->Iterations(3)
// Each line registers a 1 MB and a 4 MB run of three iterations. A stage whose cost grows linearly
// takes about four times as long on the larger text; a clearly higher ratio shows that it grows
// faster than its input.
TEXT_BENCH(BM_Normalize);
TEXT_BENCH(BM_Pronunciation);
TEXT_BENCH(BM_Chunking);
TEXT_BENCH(BM_Prosody);
TEXT_BENCH(BM_Prompts);
TEXT_BENCH(BM_WholeTextPath);

}  // namespace
