/*
 * Turns the pauses of a recording down without changing frames outside them. A WAV file is reduced
 * to one mean square per stretch of about 10 ms, and those levels give a threshold that splits
 * them into speech and quiet runs. Each quiet run, trimmed next to speech, may become a pause with
 * one gain. The resulting plan holds absolute frame numbers, so it can be applied to consecutive
 * blocks as long as the caller passes each block's true first frame.
 */
#include "quillsong/infrastructure/audio/pause_expander.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quillsong/infrastructure/audio/wav_stream.h"

namespace quillsong {

namespace {

// Sizes the levels and also recovers the sample rate from a level's frame count, so both uses must
// share this value.
constexpr double kLevelSec = 0.010;
constexpr double kAttackSec = 0.020;
constexpr double kReleaseSec = 0.050;
constexpr double kMinPauseSec = 0.040;
constexpr double kRampSec = 0.010;
constexpr double kOverNoiseDb = 6.0;
constexpr double kMostUnderSpeechDb = 40.0;
constexpr double kLeastUnderSpeechDb = 15.0;
constexpr std::size_t kBlockSamples = 1 << 16;

// The input is a power, hence 10 and not 20 times the logarithm: 0.01 gives -20 dB. Zero becomes
// minus infinity, which the planner tests for with isfinite.
double db_of(double mean_square) {
    return mean_square > 0.0 ? 10.0 * std::log10(mean_square)
                             : -std::numeric_limits<double>::infinity();
}

// The level at a share of the sorted levels (0..1).
double percentile(std::vector<double> levels, double share) {
    // Without this check, size() - 1 would wrap around for an empty list.
    if (levels.empty()) {
        return -std::numeric_limits<double>::infinity();
    }
    const auto at = static_cast<std::size_t>(share * static_cast<double>(levels.size() - 1));
    // This reorders the vector, so the function works on its own copy and the caller's time order
    // survives.
    std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(at),
                     levels.end());
    return levels[at];
}

}  // namespace

double PauseExpanderPlan::gain_at(std::uint64_t frame) const {
    // Finds the first pause starting after the frame; since pauses are sorted and apart, only the
    // one before it can contain the frame.
    const auto after =
        std::upper_bound(pauses.begin(), pauses.end(), frame,
                         [](std::uint64_t f, const QuietPause& pause) { return f < pause.start; });
    if (after == pauses.begin()) {
        return 1.0;
    }
    const QuietPause& pause = *(after - 1);
    if (frame >= pause.end) {
        return 1.0;
    }
    // A quarter of the length at most, so the two ramps never meet in a short pause.
    const std::uint64_t ramp = std::min(ramp_frames, (pause.end - pause.start) / 4);
    const std::uint64_t in = frame - pause.start;
    const std::uint64_t out = pause.end - 1 - frame;
    const std::uint64_t edge = std::min(in, out);
    if (ramp == 0 || edge >= ramp) {
        return pause.gain;
    }
    // Ramped in decibels, so the turn-down is smooth to the ear.
    const double share = static_cast<double>(edge) / static_cast<double>(ramp);
    // The first and last frames have share 0 and so gain 1. With a pause gain of 0.25, halfway up
    // the ramp gives 0.5.
    return std::pow(pause.gain, share);
}

void PauseExpanderPlan::apply(std::span<double> samples, std::uint64_t first_frame,
                              int channels) const {
    const auto width = static_cast<std::size_t>(std::max(channels, 1));
    const std::size_t frames = samples.size() / width;
    // Skip quickly past speech: only frames inside a pause change.
    auto pause = std::lower_bound(pauses.begin(), pauses.end(), first_frame,
                                  [](const QuietPause& p, std::uint64_t f) { return p.end <= f; });
    // Gains depend on the absolute frame, so a pause cut by a block boundary continues its ramp
    // unbroken in the next block.
    for (; pause != pauses.end() && pause->start < first_frame + frames; ++pause) {
        const std::uint64_t from = std::max(pause->start, first_frame);
        const std::uint64_t to = std::min(pause->end, first_frame + frames);
        for (std::uint64_t frame = from; frame < to; ++frame) {
            const double gain = gain_at(frame);
            const std::size_t at = static_cast<std::size_t>(frame - first_frame) * width;
            for (std::size_t c = 0; c < width; ++c) {
                samples[at + c] *= gain;
            }
        }
    }
}

std::uint64_t PauseExpanderPlan::quieted_frames() const {
    std::uint64_t total = 0;
    for (const QuietPause& pause : pauses) {
        if (pause.gain < 1.0) {
            total += pause.end - pause.start;
        }
    }
    return total;
}

PauseExpanderPlan plan_pause_expander(const std::vector<double>& mean_squares,
                                      std::uint64_t frames_per_level, std::uint64_t total_frames,
                                      double floor_dbfs) {
    PauseExpanderPlan plan;
    plan.floor_dbfs = floor_dbfs;
    // Follows the rounded level size: at 11025 Hz a level has 110 frames, so this gives about
    // 11000.
    const double rate = static_cast<double>(frames_per_level) / kLevelSec;
    plan.ramp_frames = static_cast<std::uint64_t>(kRampSec * rate);
    std::vector<double> levels;
    levels.reserve(mean_squares.size());
    for (const double ms : mean_squares) {
        levels.push_back(db_of(ms));
    }
    // Digital silence is left out here, so long silent stretches cannot drag down the speech
    // level.
    std::vector<double> finite;
    for (const double level : levels) {
        if (std::isfinite(level)) {
            finite.push_back(level);
        }
    }
    const double speech = percentile(finite, 0.95);
    if (!std::isfinite(speech)) {
        plan.threshold_dbfs = speech;
        return plan;  // silence: nothing to turn down
    }
    // The noise among all levels, digital silence included.
    std::vector<double> all = levels;
    const double noise = percentile(all, 0.10);
    double threshold = speech - kMostUnderSpeechDb;
    if (std::isfinite(noise)) {
        threshold = std::max(threshold, noise + kOverNoiseDb);
    }
    // Applied last, so this cap wins. Speech at -20 dB with noise at -60 gives -54; noise at -30
    // would give -24 but is held to -35.
    threshold = std::min(threshold, speech - kLeastUnderSpeechDb);
    plan.threshold_dbfs = threshold;

    const auto attack = static_cast<std::uint64_t>(kAttackSec * rate);
    const auto release = static_cast<std::uint64_t>(kReleaseSec * rate);
    const auto shortest = static_cast<std::uint64_t>(kMinPauseSec * rate);
    const double floor_ms = std::pow(10.0, floor_dbfs / 10.0);
    std::size_t i = 0;
    while (i < levels.size()) {
        if (levels[i] > threshold) {
            ++i;
            continue;
        }
        std::size_t j = i;
        double sum = 0.0;
        while (j < levels.size() && levels[j] <= threshold) {
            ++j;
        }
        // The pause's frames, less the release after the speech before it and the attack before
        // the speech after it (none at the file's ends).
        std::uint64_t start = i * frames_per_level;
        // The last level may be partial, so counting it as full could run past the end of the
        // file.
        std::uint64_t end = std::min<std::uint64_t>(j * frames_per_level, total_frames);
        if (i > 0) {
            start += release;
        }
        if (j < levels.size()) {
            // The values are unsigned, so subtracting a larger attack would wrap; 0 makes the
            // length test below reject the run.
            end = end > attack ? end - attack : 0;
        }
        if (end > start && end - start >= shortest) {
            // Rounding the start up and the end down measures only levels wholly inside the
            // trimmed pause. With 240 frames per level, 3600 to 6720 covers levels 15 to 27.
            const std::size_t first =
                static_cast<std::size_t>((start + frames_per_level - 1) / frames_per_level);
            const std::size_t last = static_cast<std::size_t>(end / frames_per_level);
            std::size_t count = 0;
            for (std::size_t k = first; k < last && k < mean_squares.size(); ++k) {
                sum += mean_squares[k];
                ++count;
            }
            // With no whole level inside, the mean is 0 and the run is left alone.
            const double mean = count > 0 ? sum / static_cast<double>(count) : 0.0;
            if (mean > floor_ms) {
                // The square root turns a power ratio into an amplitude gain: a pause 20 dB over
                // the floor gets 0.1.
                plan.pauses.push_back(
                    {.start = start, .end = end, .gain = std::sqrt(floor_ms / mean)});
            }
        }
        i = j;
    }
    return plan;
}

std::vector<double> frame_mean_squares(const std::filesystem::path& wav,
                                       std::uint64_t& frames_per_level,
                                       std::uint64_t& total_frames) {
    WavBlockReader reader(wav);
    const int channels = std::max(reader.channels(), 1);
    const auto per_level =
        static_cast<std::uint64_t>(std::max(1.0, std::round(reader.sample_rate() * kLevelSec)));
    std::vector<double> mean_squares;
    std::vector<std::int16_t> block;
    double sum = 0.0;
    std::uint64_t in_level = 0;
    std::uint64_t frames = 0;
    std::size_t channel = 0;
    double frame_sum = 0.0;
    // The channel position and running sums live outside this loop, so frames and levels may
    // straddle two blocks.
    while (reader.read(block, kBlockSamples) > 0) {
        for (const std::int16_t sample : block) {
            const double v = sample / 32768.0;
            frame_sum += v * v;
            if (++channel < static_cast<std::size_t>(channels)) {
                continue;
            }
            channel = 0;
            // Channels are averaged by power, giving one level, and later one gain, for all of
            // them.
            sum += frame_sum / channels;
            frame_sum = 0.0;
            ++frames;
            if (++in_level == per_level) {
                mean_squares.push_back(sum / static_cast<double>(per_level));
                sum = 0.0;
                in_level = 0;
            }
        }
    }
    if (in_level > 0) {
        // Divided by its own frame count, so a short tail does not read as quieter than it is.
        mean_squares.push_back(sum / static_cast<double>(in_level));
    }
    frames_per_level = per_level;
    total_frames = frames;
    return mean_squares;
}

PauseExpanderPlan plan_pause_expander(const std::filesystem::path& wav, double floor_dbfs) {
    std::uint64_t per_level = 0;
    std::uint64_t frames = 0;
    const std::vector<double> mean_squares = frame_mean_squares(wav, per_level, frames);
    return plan_pause_expander(mean_squares, per_level, frames, floor_dbfs);
}

}  // namespace quillsong
