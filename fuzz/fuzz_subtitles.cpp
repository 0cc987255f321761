// The WebVTT/SubRip subtitle reader behind video transcripts: parse_subtitle_lines on any text.

#include "fuzz_outcome.h"
#include "quillsong/infrastructure/providers/ytdlp_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillsong;
    fuzz::run_parser([&] {
        const auto lines = parse_subtitle_lines(fuzz::bytes_of(data, size));
        for (std::size_t i = 0; i < lines.size(); ++i) {
            fuzz::require(!lines[i].empty(), "no blank lines");
            // The i == 0 test must come first, so that lines[i - 1] is not read before the start.
            // Only neighbours are compared: A, B, A passes, while A, A fails.
            fuzz::require(i == 0 || lines[i] != lines[i - 1], "no line repeats the one before");
        }
    });
    return 0;
}
