// Cost of the UTF-8 and regular-expression helpers on a long mixed Khmer/English text.
#include <benchmark/benchmark.h>

#include "quillsong/common/regex.h"
#include "quillsong/common/utf8.h"

namespace {

// Each repeat holds the word API exactly once, so the regex benchmark makes `repeats`
// replacements.
std::string sample_text(std::size_t repeats) {
    std::string text;
    for (std::size_t i = 0; i < repeats; ++i) {
        text += "សួស្តីអ្នកទាំងអស់គ្នា។ Today we learn the Python API on GitHub, step 2026. ";
    }
    return text;
}

// Throughput counts UTF-8 bytes, not characters, so the multi-byte Khmer part weighs more than its
// character count suggests.
void BM_Utf8Length(benchmark::State& state) {
    const auto text = sample_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(quillsong::utf8::length(text));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf8Length)->Arg(1000);

void BM_RegexReplaceWordBoundary(benchmark::State& state) {
    const auto text = sample_text(static_cast<std::size_t>(state.range(0)));
    // Compiled once before the loop, so only matching and replacing are timed. With an argument of
    // 1000, each iteration replaces 1000 matches.
    const quillsong::Regex re("\\bAPI\\b");
    for (auto _ : state) {
        benchmark::DoNotOptimize(re.replace(text, "A P I"));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RegexReplaceWordBoundary)->Arg(1000);

}  // namespace
