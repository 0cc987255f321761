// Cost of what a cast adds to a run's text path, on a generated 1 MB story (English and Khmer
// paragraphs, a quoted line in each): marking the cast's lines in the text, and cutting the
// chunks into speaker turns at the marks. "rewrite": the same story with every fourth line
// reworded (and, being longer, cut off a few dozen lines sooner), so those lines are looked for
// in vain through the rest of the text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quillsong/application/services/cast_service.h"
#include "quillsong/application/services/chunking_service.h"

namespace {

using namespace quillsong;
using namespace quillsong::application;

std::string make_story(bool reworded) {
    const std::size_t target = 1024 * 1024;
    std::string text;
    for (std::size_t k = 0; text.size() < target; ++k) {
        const std::string number = std::to_string(k);
        if (k % 2 == 0) {
            text += "The wind rose over the harbour as the boats came in. “" +
                    std::string(reworded && k % 4 == 0 ? "Now line " : "Line ") + number +
                    ", and the bridge is under water,” said Mara. The lantern swung.\n\n";
        } else {
            text +=
                "សុភាសួរថា៖ « បន្ទាត់ទី " + number + " ថ្ងៃនេះទឹកឡើងខ្ពស់ទេ? » នាងមើលទៅផ្ទៃទឹក ហើយញញឹម។\n\n";
        }
    }
    return text;
}

const std::string& story(bool reworded) {
    static const std::string plain = make_story(false);
    static const std::string changed = make_story(true);
    return reworded ? changed : plain;
}

// The cast of the plain story: every quoted line spoken by one of two characters.
const Cast& story_cast() {
    static const Cast cast = [] {
        Cast out = narrator_only_cast(find_dialogue(story(false)));
        out.narrator_voice = "Charon";
        out.characters = {{"Mara", "", "female", "Kore"}, {"Sophea", "", "female", "Leda"}};
        for (std::size_t i = 0; i < out.lines.size(); ++i) {
            out.lines[i].speaker = i % 2 == 0 ? "Mara" : "Sophea";
        }
        return out;
    }();
    return cast;
}

void BM_MarkCastLines(benchmark::State& state) {
    const bool reworded = state.range(0) == 1;
    const std::string& text = story(reworded);
    std::size_t kept = 0;
    for (auto _ : state) {
        const MarkedCastText marked = mark_cast_lines(text, story_cast());
        kept = marked.kept();
        benchmark::DoNotOptimize(marked);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["lines"] = static_cast<double>(story_cast().lines.size());
    state.counters["kept"] = static_cast<double>(kept);
    state.SetLabel(reworded ? "rewrite" : "as written");
}

void BM_MarkedTurns(benchmark::State& state) {
    const MarkedCastText marked = mark_cast_lines(story(false), story_cast());
    std::vector<std::string> chunks;
    for (const Chunk& chunk :
         ChunkingService(config::AdaptiveChunkPolicy{650, 280, 900, 0.6, true, true})
             .split_with_metadata(marked.text)
             .chunks) {
        chunks.push_back(chunk.text());
    }
    std::size_t turns = 0;
    for (auto _ : state) {
        const auto cut = marked_turns(chunks, marked, story_cast());
        turns = 0;
        for (const auto& chunk : cut) {
            turns += chunk.size();
        }
        benchmark::DoNotOptimize(cut);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * marked.text.size()));
    state.counters["chunks"] = static_cast<double>(chunks.size());
    state.counters["turns"] = static_cast<double>(turns);
}

}  // namespace

BENCHMARK(BM_MarkCastLines)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkedTurns)->Unit(benchmark::kMillisecond);
