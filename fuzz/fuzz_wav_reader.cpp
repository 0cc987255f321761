// The WAV reader on whole files: read_wav over a stream of the bytes, as a file would hold them.

#include "fuzz_outcome.h"
#include "quillsong/infrastructure/audio/wav_reader.h"

#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillsong;
    fuzz::run_parser([&] {
        std::istringstream in(fuzz::bytes_of(data, size));
        const WavData wav = read_wav(in, "fuzz.wav");
        fuzz::require(wav.sample_rate > 0 && wav.channels > 0 && wav.sample_width == 2,
                      "a WAV that reads has a 16-bit PCM format");
        fuzz::require(wav.pcm.size() <= size, "the samples come from the file");
    });
    return 0;
}
