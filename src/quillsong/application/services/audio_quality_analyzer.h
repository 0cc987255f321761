#pragma once

// AudioQualityAnalyzer: measures one synthesis attempt's raw PCM16 (before any normalisation,
// trimming or crossfade) into a ChunkResult and says, in readable reasons, why a result fails.
// The reasons start with the retry reason they stand for ("too_short", "too_silent", "clipping",
// "low_energy", "no_speech", "noisy"), then "low_quality_score".
//
// Stateless beyond its construction values; one per run, any thread. analyze is one pass over
// the samples and keeps the caller's buffer without copying it.

#include <memory>
#include <string>
#include <vector>

#include "quillsong/domain/entities/chunk_result.h"

namespace quillsong {

// The pass/fail limits.
struct QualityThresholds {
    double min_duration = 0.5;  // seconds
    double max_silence_ratio = 0.4;
    bool max_clipping = true;  // clipping fails a result
    double min_loudness = 200.0;
    double min_quality_score = 0.55;
    double min_speech_presence = 0.3;
    double max_zcr = 0.35;
};

class AudioQualityAnalyzer {
  public:
    static constexpr int CLIPPING_THRESHOLD = 32440;  // a peak above this is clipping
    static constexpr int SILENCE_AMP_THRESHOLD =
        300;  // |sample| <= is silent; frame RMS > is speech
    static constexpr std::size_t ENERGY_FRAME_SAMPLES = 2400;  // 100 ms at 24000 Hz mono

    explicit AudioQualityAnalyzer(int sample_rate = 24000, int channels = 1, int sample_width = 2,
                                  QualityThresholds thresholds = {});

    int sample_rate() const { return sample_rate_; }
    int channels() const { return channels_; }
    int sample_width() const { return sample_width_; }
    const QualityThresholds& thresholds() const { return thresholds_; }

    // Measures the buffer. Frame metrics read the complete 16-bit samples in order (interleaved
    // channels are not separated); an empty buffer gives 0.0 for all of them, speech presence
    // included. Fails only with the unsupported-width InvalidArgumentError of pcm_rms (a width
    // other than 2 and a non-empty buffer).
    ChunkResult analyze(std::shared_ptr<const std::string> pcm, int chunk_index = 1) const;
    ChunkResult analyze(std::string pcm, int chunk_index = 1) const;

    // The failure reasons in fixed order, empty when the result passes, e.g.
    // "too_short: duration 0.30s < 0.5s", "too_silent: silence_ratio 100.00% > 40%",
    // "clipping: peak 32767", "low_energy: RMS 0 < 200", "no_speech: speech_prob 0.00% < 30%",
    // "noisy: ZCR 1.000 > 0.35", "low_quality_score: 0.300 < 0.55".
    std::vector<std::string> diagnose(const ChunkResult& result) const;

    // Steady broadband noise under the whole take: even its quietest 100 ms frame stays above
    // the silence level and above a fifth of the take's RMS (speech pauses; noise does not), and
    // the signal crosses zero often (a held tone or vowel does not).
    static bool has_noise_floor(const ChunkResult& result) {
        return result.noise_floor > SILENCE_AMP_THRESHOLD &&
               result.noise_floor > 0.2 * result.loudness && result.zero_crossing_rate > 0.08;
    }

    // True exactly when diagnose gives no reason.
    bool is_acceptable(const ChunkResult& result) const;

  private:
    int sample_rate_;
    int channels_;
    int sample_width_;
    QualityThresholds thresholds_;
};

}  // namespace quillsong
