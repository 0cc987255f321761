#include "quillsong/infrastructure/audio/pcm_utils.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "quillsong/common/errors.h"

namespace quillsong {

namespace {

// Adding and subtracting 1.5 × 2^52 rounds a double of magnitude below 2^51 to the nearest whole
// number with ties to even (the default rounding mode), and unlike nearbyint it vectorises.
constexpr double kRoundMagic = 6755399441055744.0;

inline double round_half_even(double value) {
    return (value + kRoundMagic) - kRoundMagic;
}

std::uint64_t sum_of_squares(std::string_view pcm) {
    const std::size_t count = pcm.size() / 2;
    const char* data = pcm.data();
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t s = load_sample(data + 2 * i);
        sum += static_cast<std::uint64_t>(s * s);
    }
    return sum;
}

}  // namespace

void require_pcm16(int sample_width) {
    if (sample_width != 2) {
        throw InvalidArgumentError("Unsupported sample_width=" + std::to_string(sample_width) +
                                   "; expected 2 (PCM16).");
    }
}

int pcm_rms(std::string_view pcm, int sample_width, int /*frame_rate*/, int /*channels*/) {
    if (pcm.empty()) {
        return 0;
    }
    require_pcm16(sample_width);
    const std::size_t count = pcm.size() / 2;
    if (count == 0) {
        return 0;
    }
    return static_cast<int>(whole_rms(sum_of_squares(pcm), count));
}

std::uint32_t whole_rms(std::uint64_t sum_of_squares, std::uint64_t count) {
    if (count == 0) {
        return 0;
    }
    // For a whole r, r × r ≤ sum ÷ count exactly when r × r ≤ floor(sum ÷ count), so the answer is
    // the integer square root of the whole-number mean.
    const std::uint64_t mean = sum_of_squares / count;
    // The double root is at most one away from the exact one; integer steps put it right. The
    // comparisons divide instead of squaring so nothing overflows near 2^64.
    auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(mean)));
    while (root > 0 && root > mean / root) {
        --root;
    }
    while (root + 1 <= mean / (root + 1)) {
        ++root;
    }
    return static_cast<std::uint32_t>(root);
}

int pcm_peak(std::string_view pcm, int sample_width, int /*frame_rate*/, int /*channels*/) {
    if (pcm.empty()) {
        return 0;
    }
    require_pcm16(sample_width);
    const std::size_t count = pcm.size() / 2;
    const char* data = pcm.data();
    int peak = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int s = load_sample(data + 2 * i);
        peak = std::max(peak, std::abs(s));
    }
    return peak;
}

void apply_gain_in_place(std::string& pcm, int sample_width, double gain) {
    if (pcm.empty() || gain == 1.0) {
        return;
    }
    require_pcm16(sample_width);
    const std::size_t count = pcm.size() / 2;
    char* data = pcm.data();
    for (std::size_t i = 0; i < count; ++i) {
        // Clamping before rounding gives the same result as after (the limits are whole numbers)
        // and keeps the value inside the range where the rounding trick holds.
        const double scaled = std::clamp(load_sample(data + 2 * i) * gain, -32768.0, 32767.0);
        store_sample(data + 2 * i, static_cast<std::int16_t>(round_half_even(scaled)));
    }
    if (pcm.size() % 2 != 0) {
        pcm.back() = '\0';
    }
}

std::string apply_gain(std::string_view pcm, int sample_width, int /*frame_rate*/, int /*channels*/,
                       double gain) {
    std::string out(pcm);
    apply_gain_in_place(out, sample_width, gain);
    return out;
}

double rms_normalize_gain(int current_rms, double target_rms, double max_gain, double min_gain) {
    if (current_rms == 0) {
        return 1.0;
    }
    double gain = target_rms / static_cast<double>(current_rms);
    if (gain > max_gain) {
        gain = max_gain;
    }
    if (gain < min_gain) {
        gain = min_gain;
    }
    return gain;
}

void rms_normalize_in_place(std::string& pcm, int sample_width, double target_rms, double max_gain,
                            double min_gain) {
    if (pcm.empty()) {
        return;
    }
    const int current = pcm_rms(pcm, sample_width);
    if (current == 0) {
        return;  // silence is never amplified
    }
    apply_gain_in_place(pcm, sample_width,
                        rms_normalize_gain(current, target_rms, max_gain, min_gain));
}

std::string rms_normalize(std::string_view pcm, int sample_width, int /*frame_rate*/,
                          int /*channels*/, double target_rms, double max_gain, double min_gain) {
    std::string out(pcm);
    rms_normalize_in_place(out, sample_width, target_rms, max_gain, min_gain);
    return out;
}

double estimate_duration_sec(std::string_view pcm, int sample_rate, int channels,
                             int sample_width) {
    if (pcm.empty()) {
        return 0.0;
    }
    if (sample_rate <= 0 || channels <= 0 || sample_width <= 0) {
        throw InvalidArgumentError("sample_rate, channels and sample_width must be > 0");
    }
    return static_cast<double>(pcm.size()) /
           (static_cast<double>(sample_rate) * channels * sample_width);
}

}  // namespace quillsong
