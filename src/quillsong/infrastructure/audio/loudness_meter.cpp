#include "quillsong/infrastructure/audio/loudness_meter.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "quillsong/common/errors.h"
#include "quillsong/infrastructure/audio/wav_stream.h"

namespace quillsong {

namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();
constexpr double kNoiseFloorShare = 0.05;
constexpr double kWindowSec = 0.05;
constexpr std::size_t kBlockSamples = 1 << 16;
// What the meter measures. libebur128 itself takes rates up to 2,822,400 Hz but fails inside its
// filters above that instead of refusing, and keeps seconds of every channel: at its own limits a
// header's claim would cost gigabytes. 768 kHz, 64 channels and 6,144,000 samples a second (768
// kHz in 8 channels) keep it to about 150 MB.
constexpr long long kMaxSampleRate = 768000;
constexpr long long kMaxChannels = 64;
constexpr long long kMaxSamplesPerSecond = 6144000;

}  // namespace

double to_db(double linear) {
    return linear > 0.0 ? 20.0 * std::log10(linear) : kMinusInfinity;
}

struct LoudnessMeter::State {
    ebur128_state* st = nullptr;
    // libebur128 dereferences the state it is given, also when its init refused the format.
    ~State() {
        if (st != nullptr) {
            ebur128_destroy(&st);
        }
    }
};

LoudnessMeter::LoudnessMeter(int sample_rate, int channels, TruePeak true_peak)
    : sample_rate_(sample_rate), channels_(channels), true_peak_(true_peak == TruePeak::kMeasure) {
    if (sample_rate <= 0 || channels <= 0) {
        throw RuntimeError("Cannot measure loudness (no sample rate or channels)");
    }
    if (sample_rate > kMaxSampleRate || channels > kMaxChannels ||
        static_cast<long long>(sample_rate) * channels > kMaxSamplesPerSecond) {
        throw RuntimeError("Cannot measure loudness (" + std::to_string(sample_rate) + " Hz, " +
                           std::to_string(channels) + " channels: the meter takes at most " +
                           std::to_string(kMaxSampleRate) + " Hz, " + std::to_string(kMaxChannels) +
                           " channels and " + std::to_string(kMaxSamplesPerSecond) +
                           " samples a second)");
    }
    state_ = std::make_unique<State>();
    state_->st =
        ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(sample_rate),
                     EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK |
                         (true_peak_ ? EBUR128_MODE_TRUE_PEAK : 0));
    if (state_->st == nullptr) {
        throw RuntimeError("Cannot measure loudness (libebur128 refused the format)");
    }
    window_frames_ = std::max<std::size_t>(1, static_cast<std::size_t>(sample_rate * kWindowSec));
}

LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::add(std::span<const std::int16_t> samples) {
    converted_.resize(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        converted_[i] = static_cast<float>(samples[i]) / 32768.0F;
    }
    add(std::span<const float>(converted_));
}

void LoudnessMeter::add(std::span<const float> samples) {
    const auto channels = static_cast<std::size_t>(channels_);
    if (carry_.empty()) {
        // The common case, mono or whole frames: measured where they are, the split frame at
        // the end (if any) kept for the next block.
        const std::size_t whole = samples.size() / channels;
        carry_.assign(samples.begin() + static_cast<std::ptrdiff_t>(whole * channels),
                      samples.end());
        add_frames(samples.data(), whole);
        return;
    }
    // Whole frames only reach the measurement; a split frame waits for its rest.
    frames_.assign(carry_.begin(), carry_.end());
    frames_.insert(frames_.end(), samples.begin(), samples.end());
    const std::size_t whole = frames_.size() / channels;
    carry_.assign(frames_.begin() + static_cast<std::ptrdiff_t>(whole * channels), frames_.end());
    add_frames(frames_.data(), whole);
}

void LoudnessMeter::add_frames(const float* frames, std::size_t count) {
    if (count == 0) {
        return;
    }
    if (ebur128_add_frames_float(state_->st, frames, count) != EBUR128_SUCCESS) {
        throw RuntimeError("Cannot measure loudness (libebur128 ran out of memory)");
    }
    const auto channels = static_cast<std::size_t>(channels_);
    // Window by window: each window's squares are summed in four lanes (the compiler keeps them
    // in vector registers), then added to the window and to the whole.
    const std::size_t values = count * channels;
    std::size_t at = 0;
    while (at < values) {
        const std::size_t room = (window_frames_ - window_filled_) * channels;
        const std::size_t take = std::min(room, values - at);
        double lanes[4] = {0.0, 0.0, 0.0, 0.0};
        const float* run = frames + at;
        std::size_t k = 0;
        for (; k + 4 <= take; k += 4) {
            for (std::size_t lane = 0; lane < 4; ++lane) {
                const double v = run[k + lane];
                lanes[lane] += v * v;
            }
        }
        for (; k < take; ++k) {
            const double v = run[k];
            lanes[0] += v * v;
        }
        const double run_sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
        sum_squares_ += run_sum;
        window_sum_ += run_sum;
        at += take;
        window_filled_ += take / channels;
        if (window_filled_ == window_frames_) {
            const auto mean =
                static_cast<float>(window_sum_ / static_cast<double>(window_frames_ * channels));
            ++windows_;
            if (quietest_kept_ == 0) {
                window_mean_squares_.push_back(mean);
            } else if (quietest_.size() < quietest_kept_) {
                quietest_.push(mean);
            } else if (mean < quietest_.top()) {
                quietest_.pop();
                quietest_.push(mean);
            }
            window_sum_ = 0.0;
            window_filled_ = 0;
        }
    }
    samples_ += count * channels;
}

void LoudnessMeter::expect_frames(std::uint64_t frames) {
    if (samples_ > 0) {
        return;  // too late: every window is kept
    }
    const auto windows = static_cast<double>(frames / window_frames_);
    quietest_kept_ = std::max<std::size_t>(1, static_cast<std::size_t>(windows * kNoiseFloorShare));
}

LoudnessFigures LoudnessMeter::figures() const {
    LoudnessFigures out;
    out.sample_rate = sample_rate_;
    out.channels = channels_;
    out.duration_sec =
        static_cast<double>(samples_) / (static_cast<double>(sample_rate_) * channels_);

    double integrated = kMinusInfinity;
    ebur128_loudness_global(state_->st, &integrated);
    out.integrated_lufs = std::isfinite(integrated) ? integrated : kMinusInfinity;
    double range = 0.0;
    if (ebur128_loudness_range(state_->st, &range) != EBUR128_SUCCESS || !std::isfinite(range)) {
        range = 0.0;
    }
    out.loudness_range_lu = range;

    double sample_peak = 0.0;
    double true_peak = 0.0;
    for (unsigned c = 0; c < static_cast<unsigned>(channels_); ++c) {
        double value = 0.0;
        if (ebur128_sample_peak(state_->st, c, &value) == EBUR128_SUCCESS) {
            sample_peak = std::max(sample_peak, value);
        }
        if (true_peak_ && ebur128_true_peak(state_->st, c, &value) == EBUR128_SUCCESS) {
            true_peak = std::max(true_peak, value);
        }
    }
    out.sample_peak_dbfs = to_db(sample_peak);
    // The true peak is never below the sample peak (the oversampling filter can ring under it).
    out.true_peak_dbtp = true_peak_ ? to_db(std::max(true_peak, sample_peak))
                                    : std::numeric_limits<double>::quiet_NaN();
    out.rms_dbfs = samples_ > 0 ? to_db(std::sqrt(sum_squares_ / static_cast<double>(samples_)))
                                : kMinusInfinity;

    // The quietest 5% of the 50 ms windows; a file shorter than one window is one window.
    std::vector<float> windows = window_mean_squares_;
    if (quietest_kept_ > 0) {
        // Only the quietest were kept: all that the share of the windows measured needs, when
        // as many came as were expected (more take the quietest kept).
        std::priority_queue<float> kept = quietest_;
        windows.clear();
        while (!kept.empty()) {
            windows.push_back(kept.top());
            kept.pop();
        }
        const std::size_t quiet = std::max<std::size_t>(
            1, static_cast<std::size_t>(static_cast<double>(windows_) * kNoiseFloorShare));
        std::reverse(windows.begin(), windows.end());  // quietest first
        if (windows.size() > quiet) {
            windows.resize(quiet);
        }
        if (!windows.empty()) {
            double sum = 0.0;
            for (const float value : windows) {
                sum += value;
            }
            out.noise_floor_dbfs = to_db(std::sqrt(sum / static_cast<double>(windows.size())));
            return out;
        }
    }
    if (windows.empty() && samples_ > 0) {
        windows.push_back(static_cast<float>(sum_squares_ / static_cast<double>(samples_)));
    }
    if (windows.empty()) {
        out.noise_floor_dbfs = kMinusInfinity;
    } else {
        const std::size_t quiet = std::max<std::size_t>(
            1, static_cast<std::size_t>(static_cast<double>(windows.size()) * kNoiseFloorShare));
        std::nth_element(windows.begin(), windows.begin() + static_cast<std::ptrdiff_t>(quiet - 1),
                         windows.end());
        double sum = 0.0;
        for (std::size_t i = 0; i < quiet; ++i) {
            sum += windows[i];
        }
        out.noise_floor_dbfs = to_db(std::sqrt(sum / static_cast<double>(quiet)));
    }
    return out;
}

LoudnessFigures measure_wav_loudness(const std::filesystem::path& path, TruePeak true_peak) {
    WavBlockReader reader(path);
    LoudnessMeter meter(reader.sample_rate(), reader.channels(), true_peak);
    meter.expect_frames(reader.total_samples() / static_cast<std::uint64_t>(reader.channels()));
    std::vector<std::int16_t> block;
    while (reader.read(block, kBlockSamples) > 0) {
        meter.add(block);
    }
    return meter.figures();
}

}  // namespace quillsong
