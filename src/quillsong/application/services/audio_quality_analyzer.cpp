/*
 * Measures 16-bit PCM and judges the figures against thresholds. analyze gathers its sample
 * statistics in a single pass through frame_metrics, which works frame by frame, and packs them
 * with the shared audio into a ChunkResult. diagnose then compares such a result with the
 * thresholds and words one reason per failed check, and is_acceptable is true when there are none.
 * The analyzer changes no state of its own in these calls, so results do not depend on their
 * order.
 */
#include "quillsong/application/services/audio_quality_analyzer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "quillsong/common/decimal_text.h"
#include "quillsong/infrastructure/audio/pcm_utils.h"

namespace quillsong {

namespace {

// __extension__ keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ using Uint128 = unsigned __int128;

struct FrameMetrics {
    double silence_ratio = 0.0;
    double energy_std = 0.0;
    double zero_crossing_rate = 0.0;
    double spectral_centroid = 0.0;
    double speech_presence_prob = 0.0;
    double noise_floor = 0.0;
    std::uint64_t sum_of_squares = 0;
    int peak = 0;
};

// One pass over the samples: the five frame metrics plus the sums pcm_rms and pcm_peak would
// take in passes of their own.
FrameMetrics frame_metrics(std::string_view pcm) {
    FrameMetrics m;
    // An odd trailing byte is ignored; fewer than two bytes leave all metrics at zero.
    const std::size_t count = pcm.size() / 2;
    if (count == 0) {
        return m;
    }
    const char* data = pcm.data();
    const std::size_t frame = AudioQualityAnalyzer::ENERGY_FRAME_SAMPLES;
    const int silent_limit = AudioQualityAnalyzer::SILENCE_AMP_THRESHOLD;
    std::vector<double> frame_rms;
    frame_rms.reserve(count / frame + 1);
    std::size_t silent = 0;
    std::size_t crossings = 0;
    std::size_t speech_frames = 0;
    Uint128 weighted = 0;  // sum of |s| × n, n from 1: beyond 64 bits for an hour of audio
    std::uint64_t magnitude = 0;
    // Seeded from the first sample, so that a recording starting below zero does not count a
    // crossing at its very start.
    bool previous_negative = load_sample(data) < 0;
    int peak = 0;
    for (std::size_t begin = 0; begin < count; begin += frame) {
        const std::size_t end = std::min(count, begin + frame);
        std::uint64_t squares = 0;
        std::uint64_t frame_magnitude = 0;
        std::uint64_t local_weighted = 0;  // |s| × (position inside the frame, from 1)
        for (std::size_t i = begin; i < end; ++i) {
            const int s = load_sample(data + 2 * i);
            // Taken as int, because the magnitude of -32768 is 32768, which 16 bits cannot hold;
            // the peak can therefore reach 32768.
            const int a = std::abs(s);
            silent += a <= silent_limit ? 1 : 0;
            const bool negative = s < 0;
            crossings += negative != previous_negative ? 1 : 0;  // the first sample never differs
            previous_negative = negative;
            frame_magnitude += static_cast<std::uint64_t>(a);
            local_weighted += static_cast<std::uint64_t>(a) * (i - begin + 1);
            squares += static_cast<std::uint64_t>(static_cast<std::int64_t>(s) * s);
            peak = std::max(peak, a);
        }
        // Shifts frame positions to positions in the whole audio. For a frame beginning at 4, a
        // magnitude of 10 at index 5 adds 10 × 2 locally and 10 × 4 here: 60, the same as 10 × 6
        // counted from 1.
        weighted += static_cast<Uint128>(frame_magnitude) * begin + local_weighted;
        magnitude += frame_magnitude;
        m.sum_of_squares += squares;
        // Divides by the frame's real length, so a short last frame is not made to look quieter
        // than it is.
        const double rms =
            std::sqrt(static_cast<double>(squares) / static_cast<double>(end - begin));
        frame_rms.push_back(rms);
        // Strictly above the limit, while a sample exactly at the limit counts as silent: a frame
        // held at the limit is silence in both measures.
        speech_frames += rms > silent_limit ? 1 : 0;
    }
    m.peak = peak;
    m.silence_ratio = static_cast<double>(silent) / static_cast<double>(count);
    // The sample deviation divides by one less than the number of frames, so a single frame has
    // none and energy_std stays 0.
    if (frame_rms.size() >= 2) {
        double sum = 0.0;
        for (double v : frame_rms) {
            sum += v;
        }
        const double mean = sum / static_cast<double>(frame_rms.size());
        double deviations = 0.0;
        for (double v : frame_rms) {
            deviations += (v - mean) * (v - mean);
        }
        m.energy_std = std::sqrt(deviations / static_cast<double>(frame_rms.size() - 1));
    }
    // There are count - 1 neighbouring pairs; the lower bound of 1 covers a single sample.
    m.zero_crossing_rate =
        static_cast<double>(crossings) / static_cast<double>(std::max<std::size_t>(count - 1, 1));
    // The mean position weighted by magnitude, as a share of the length: a place in time, not a
    // frequency. Four samples of equal magnitude give (1 + 2 + 3 + 4) / 4 = 2.5, then 2.5 / 4 =
    // 0.625. Pure digital silence has no weight to divide by and keeps 0.
    if (magnitude > 0) {
        const long double position =
            static_cast<long double>(weighted) / static_cast<long double>(magnitude);
        m.spectral_centroid = static_cast<double>(position) / static_cast<double>(count);
    }
    m.speech_presence_prob =
        static_cast<double>(speech_frames) / static_cast<double>(frame_rms.size());
    // The quietest whole frame: speech always has a pause somewhere; steady noise has none.
    const std::size_t whole_frames = count / frame;
    // A partial last frame is left out, since a few quiet samples at the end could pass for a
    // pause. Audio shorter than one frame keeps a floor of 0.
    if (whole_frames > 0) {
        m.noise_floor = *std::min_element(frame_rms.begin(),
                                          frame_rms.begin() + static_cast<long>(whole_frames));
    }
    return m;
}

}  // namespace

AudioQualityAnalyzer::AudioQualityAnalyzer(int sample_rate, int channels, int sample_width,
                                           QualityThresholds thresholds)
    : sample_rate_(sample_rate),
      channels_(channels),
      sample_width_(sample_width),
      thresholds_(thresholds) {}

ChunkResult AudioQualityAnalyzer::analyze(std::shared_ptr<const std::string> pcm,
                                          int chunk_index) const {
    // A null pointer is treated as empty audio, so the view below has a string to refer to.
    if (!pcm) {
        pcm = std::make_shared<const std::string>();
    }
    const std::string_view bytes = *pcm;
    // Empty audio passes with any sample width, as there is nothing to misread.
    if (!bytes.empty()) {
        require_pcm16(sample_width_);  // what pcm_rms would raise
    }
    const double duration = estimate_duration_sec(bytes, sample_rate_, channels_, sample_width_);
    const FrameMetrics m = frame_metrics(bytes);
    // The same whole-number root as pcm_rms, from the sum already taken.
    const auto loudness = static_cast<int>(whole_rms(m.sum_of_squares, bytes.size() / 2));
    // pcm is moved away here, so everything measured from bytes has to be computed before this
    // call.
    ChunkResult result(chunk_index, std::move(pcm), duration, static_cast<double>(loudness),
                       m.silence_ratio, m.peak > CLIPPING_THRESHOLD, m.peak, m.energy_std,
                       m.zero_crossing_rate, m.spectral_centroid, m.speech_presence_prob);
    result.noise_floor = m.noise_floor;
    return result;
}

ChunkResult AudioQualityAnalyzer::analyze(std::string pcm, int chunk_index) const {
    return analyze(std::make_shared<const std::string>(std::move(pcm)), chunk_index);
}

// Checks do not stop at the first failure, so one result can carry several reasons. Comparisons
// are strict: a value equal to its threshold passes.
std::vector<std::string> AudioQualityAnalyzer::diagnose(const ChunkResult& result) const {
    const QualityThresholds& t = thresholds_;
    std::vector<std::string> reasons;
    if (result.duration < t.min_duration) {
        reasons.push_back("too_short: duration " + fixed_text(result.duration, 2) + "s < " +
                          repr_text(t.min_duration) + "s");
    }
    if (result.silence_ratio > t.max_silence_ratio) {
        reasons.push_back("too_silent: silence_ratio " + percent_text(result.silence_ratio, 2) +
                          " > " + percent_text(t.max_silence_ratio, 0));
    }
    // max_clipping acts as a switch: when it is off, clipping alone adds no reason here.
    if (t.max_clipping && result.has_clipping) {
        reasons.push_back("clipping: peak " + std::to_string(result.peak));
    }
    if (result.loudness < t.min_loudness) {
        reasons.push_back("low_energy: RMS " + fixed_text(result.loudness, 0) + " < " +
                          fixed_text(t.min_loudness, 0));
    }
    if (result.speech_presence_prob < t.min_speech_presence) {
        reasons.push_back("no_speech: speech_prob " + percent_text(result.speech_presence_prob, 2) +
                          " < " + percent_text(t.min_speech_presence, 0));
    }
    // The two noise checks share one branch, so a result gets at most one "noisy" reason, with the
    // crossing rate going first.
    if (result.zero_crossing_rate > t.max_zcr) {
        reasons.push_back("noisy: ZCR " + fixed_text(result.zero_crossing_rate, 3) + " > " +
                          repr_text(t.max_zcr));
    } else if (has_noise_floor(result)) {
        // The divisor is at least 1, which guards against zero loudness. A floor of 30 with a
        // loudness of 60 is reported as 50 percent.
        reasons.push_back("noisy: noise floor " + fixed_text(result.noise_floor, 0) + " (" +
                          percent_text(result.noise_floor / std::max(1.0, result.loudness), 0) +
                          " of RMS), never below " + std::to_string(SILENCE_AMP_THRESHOLD));
    }
    const double quality = result.quality_score();
    if (quality < t.min_quality_score) {
        reasons.push_back("low_quality_score: " + fixed_text(quality, 3) + " < " +
                          repr_text(t.min_quality_score));
    }
    return reasons;
}

// Any reason added to diagnose also makes a result unacceptable, so purely informative notes do
// not belong there.
bool AudioQualityAnalyzer::is_acceptable(const ChunkResult& result) const {
    return diagnose(result).empty();
}

}  // namespace quillsong
