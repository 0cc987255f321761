#pragma once

// ChunkResult: one synthesis attempt of a chunk, its audio exactly as the speech model returned
// it and the measurements the quality analyser took of it, with a composite quality score. An
// immutable value record: the audio is shared, never copied, so keeping or passing results
// around costs nothing however long the audio is.

#include <memory>
#include <string>
#include <string_view>

namespace quillsong {

struct ChunkResult {
    ChunkResult(int chunk_index, std::shared_ptr<const std::string> audio, double duration,
                double loudness, double silence_ratio, bool has_clipping, int peak,
                double energy_std, double zero_crossing_rate = 0.0, double spectral_centroid = 0.0,
                double speech_presence_prob = 1.0);

    int chunk_index;                           // 1-based position of the chunk in the run
    std::shared_ptr<const std::string> audio;  // the attempt's PCM16, unchanged; never null
    double duration;                           // seconds
    double loudness;                           // whole-number RMS of all samples
    double silence_ratio;                      // share of samples with |sample| <= 300
    bool has_clipping;                         // peak above 32440
    int peak;                                  // largest absolute sample value
    double energy_std;                         // sample standard deviation of the frame RMS values
    double zero_crossing_rate;                 // sign changes per pair of neighbouring samples
    double spectral_centroid;     // amplitude-weighted mean position ÷ length (informational)
    double speech_presence_prob;  // share of 100 ms frames with RMS above 300
    double noise_floor = 0.0;     // RMS of the quietest whole 100 ms frame (0 when none)

    // The audio bytes (a view of the shared buffer).
    std::string_view audio_bytes() const { return *audio; }

    // Decibels below full scale: 20 × log10(loudness ÷ 32768), or -96.0 for no loudness.
    double loudness_db() const;

    // 0.3 × (1 − silence_ratio) + 0.3 × L + 0.2 × C + 0.2 × E, in 0..1, higher is better:
    // L rates the loudness against 1600 (rising to 1 at 1600, falling by 0.3 per multiple above),
    // C is 0 with clipping and 1 without, E rates energy_std against 400 (0.5 when unmeasured).
    double quality_score() const;
};

}  // namespace quillsong
