/*
 * Holds the measurements of one synthesis attempt and derives a decibel level and a weighted
 * quality score from them on demand.
 */
#include "quillsong/domain/entities/chunk_result.h"

#include <algorithm>
#include <cmath>

namespace quillsong {

namespace {

constexpr double kTargetLoudness = 1600.0;
constexpr double kIdealEnergyStd = 400.0;
constexpr double kMaxEnergyStd = 3000.0;

// Too loud costs less than too quiet: with target 1600, an RMS of 800 rates 0.5 but 3200 rates
// 0.7. The floor of 0 is reached a little above 6933.
double normalize_loudness(double rms, double target) {
    if (rms <= 0) {
        return 0.0;
    }
    const double ratio = rms / target;
    if (ratio <= 1.0) {
        return ratio;
    }
    return std::max(0.0, 1.0 - (ratio - 1.0) * 0.3);
}

// Falls off equally on both sides of the ideal: 1000 rates 1 - 600/3000 = 0.8, and 3400 or more
// rates 0.
double normalize_energy(double energy_std, double ideal, double max) {
    if (energy_std <= 0) {
        return 0.5;  // no variation was measured
    }
    return std::max(0.0, 1.0 - std::abs(energy_std - ideal) / max);
}

}  // namespace

// Null audio is replaced by an empty string, because audio_bytes() dereferences the pointer
// unchecked.
ChunkResult::ChunkResult(int chunk_index, std::shared_ptr<const std::string> audio, double duration,
                         double loudness, double silence_ratio, bool has_clipping, int peak,
                         double energy_std, double zero_crossing_rate, double spectral_centroid,
                         double speech_presence_prob)
    : chunk_index(chunk_index),
      audio(audio ? std::move(audio) : std::make_shared<const std::string>()),
      duration(duration),
      loudness(loudness),
      silence_ratio(silence_ratio),
      has_clipping(has_clipping),
      peak(peak),
      energy_std(energy_std),
      zero_crossing_rate(zero_crossing_rate),
      spectral_centroid(spectral_centroid),
      speech_presence_prob(speech_presence_prob) {}

double ChunkResult::loudness_db() const {
    // Guards the logarithm, which would give minus infinity at 0.
    if (loudness <= 0) {
        return -96.0;
    }
    return 20.0 * std::log10(loudness / 32768.0);
}

double ChunkResult::quality_score() const {
    const double clip = has_clipping ? 0.0 : 1.0;
    const double loud = normalize_loudness(loudness, kTargetLoudness);
    const double energy = normalize_energy(energy_std, kIdealEnergyStd, kMaxEnergyStd);
    // The weights add up to 1, which keeps the score in 0..1 as long as silence_ratio is.
    return 0.3 * (1.0 - silence_ratio) + 0.3 * loud + 0.2 * clip + 0.2 * energy;
}

}  // namespace quillsong
