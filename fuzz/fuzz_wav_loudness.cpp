// analyze's path for a WAV file on any bytes: the WAV reader over the file, then the loudness
// meter over its samples, block by block as measure_wav_loudness feeds it, at whatever rate and
// channel count the header claims.

#include "fuzz_outcome.h"
#include "quillsong/infrastructure/audio/loudness_meter.h"
#include "quillsong/infrastructure/audio/wav_reader.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <span>
#include <sstream>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillsong;
    fuzz::run_parser([&] {
        std::istringstream in(fuzz::bytes_of(data, size));
        const WavData wav = read_wav(in, "fuzz.wav");
        LoudnessMeter meter(wav.sample_rate, wav.channels);
        std::vector<std::int16_t> samples(wav.pcm.size() / 2);
        if (!samples.empty()) {
            std::memcpy(samples.data(), wav.pcm.data(), samples.size() * 2);
        }
        const std::size_t block = 4096;
        for (std::size_t at = 0; at < samples.size(); at += block) {
            const std::size_t count = std::min(block, samples.size() - at);
            meter.add(std::span<const std::int16_t>(samples.data() + at, count));
        }
        const LoudnessFigures figures = meter.figures();
        fuzz::require(!std::isnan(figures.rms_dbfs), "the RMS level is a number");
    });
    return 0;
}
