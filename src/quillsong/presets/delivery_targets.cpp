/*
 * Holds the table of delivery targets and answers questions about it: lookup by name, the studio
 * window adapted to a run's own level, whether true peak is needed, and the check of measured
 * figures. Limits name their figure by a string key, and figure_value is the one place that maps
 * such a key to a measured field. The table is built once on first use and not changed afterwards;
 * the one function that adjusts a target works on a copy.
 */
#include "quillsong/presets/delivery_targets.h"

#include <cmath>
#include <limits>

#include "quillsong/common/errors.h"

namespace quillsong::presets::delivery {

namespace {

// Negated, it serves as the lower end of a limit with only a maximum, so even a figure of minus
// infinity passes that end.
constexpr double kNoLimit = std::numeric_limits<double>::infinity();

// 20·log10(1600 ÷ 32768 × (1 ± 0.25)): the studio level and the final check's tolerance.
constexpr double kStudioRmsLow = -28.73;
constexpr double kStudioRmsHigh = -24.29;

}  // namespace

// Fields an entry does not name keep the struct's defaults: podcast and broadcast have no pause
// floor, and studio has neither an aim value nor a ceiling.
const std::vector<DeliveryTarget>& delivery_targets() {
    // The ceilings sit half a decibel under the limits: the lossy encoders' filters raise peaks a
    // little, and a file is checked again once encoded.
    static const std::vector<DeliveryTarget> targets = {
        {.name = "acx",
         .label = "ACX",
         .description = "ACX/Audible audiobooks: RMS -23..-18 dBFS, peaks at most -3 dBFS, noise "
                        "floor at most -60 dBFS, MP3 192 kbps CBR 44.1 kHz",
         .aim = LoudnessAim::RMS_DBFS,
         .aim_value = -20.0,
         .ceiling_dbtp = -3.5,
         .limits = {{"rms_dbfs", -23.0, -18.0},
                    {"sample_peak_dbfs", -kNoLimit, -3.0},
                    {"noise_floor_dbfs", -kNoLimit, -60.0}},
         .pause_floor_dbfs = -65.0,
         .mp3_bitrate_kbps = 192,
         .mp3_sample_rate = 44100},
        {.name = "podcast",
         .label = "podcast",
         .description = "Podcast platforms, mono: -19 LUFS +-1 LU, true peak at most -1 dBTP",
         .aim = LoudnessAim::INTEGRATED_LUFS,
         .aim_value = -19.0,
         .ceiling_dbtp = -1.5,
         .limits = {{"integrated_lufs", -20.0, -18.0}, {"true_peak_dbtp", -kNoLimit, -1.0}},
         .mp3_bitrate_kbps = 128,
         .mp3_sample_rate = 44100},
        {.name = "broadcast",
         .label = "EBU R128",
         .description = "Broadcast (EBU R128): -23 LUFS +-0.5 LU, true peak at most -1 dBTP",
         .aim = LoudnessAim::INTEGRATED_LUFS,
         .aim_value = -23.0,
         .ceiling_dbtp = -1.5,
         .limits = {{"integrated_lufs", -23.5, -22.5}, {"true_peak_dbtp", -kNoLimit, -1.0}},
         .mp3_bitrate_kbps = 128,
         .mp3_sample_rate = 44100},
        {.name = kStudioTarget,
         .label = "studio level",
         .description = "The studio's own level, unchanged: RMS 1600 (about -26.2 dBFS) +-25%",
         .aim = LoudnessAim::NONE,
         .limits = {{"rms_dbfs", kStudioRmsLow, kStudioRmsHigh}},
         .mp3_bitrate_kbps = 128,
         .mp3_sample_rate = 44100},
    };
    return targets;
}

// An aim is enough: acx limits only the sample peak, yet returns true because it aims at an RMS
// level. Studio has no aim and only an RMS limit, so it returns false.
bool reads_true_peak(const DeliveryTarget& target) {
    if (target.aim != LoudnessAim::NONE) {
        return true;
    }
    for (const auto& limit : target.limits) {
        if (limit.figure == "true_peak_dbtp") {
            return true;
        }
    }
    return false;
}

// The names in the error text are written out by hand, so a target added to the table has to be
// added there as well.
const DeliveryTarget& delivery_target(std::string_view name) {
    for (const DeliveryTarget& target : delivery_targets()) {
        if (target.name == name) {
            return target;
        }
    }
    throw NotFoundError("Unknown delivery target: " + std::string(name) +
                        " (acx, podcast, broadcast, studio)");
}

// Returns a copy, so the new window never reaches the shared table. A `target_rms` of 0 or less
// keeps the default window, which also keeps the logarithm below finite. For 3200 the window is
// 2400 to 4000, that is -22.70 to -18.27 dBFS.
DeliveryTarget delivery_target_for_run(std::string_view name, int target_rms) {
    DeliveryTarget target = delivery_target(name);
    if (target.name != kStudioTarget || target_rms <= 0) {
        return target;
    }
    // 20·log10(target × (1 ± 0.25) ÷ 32768), to two decimals as the default window is written.
    const auto dbfs = [&](double factor) {
        // The factor 2000 gives hundredths of a decibel, so rounding and dividing by 100 leaves
        // two decimals.
        return std::round(2000.0 * std::log10(target_rms * factor / 32768.0)) / 100.0;
    };
    for (FigureLimit& limit : target.limits) {
        if (limit.figure == "rms_dbfs") {
            limit.min = dbfs(0.75);
            // Full scale is 0 dBFS. Above a target of 26214 the upper end would pass it: 30000 ×
            // 1.25 gives +1.17, which is cut to 0.
            limit.max = std::min(0.0, dbfs(1.25));
        }
    }
    return target;
}

// A key used in a target's limits must have a branch here, or check_limits throws for that target
// instead of reporting a failed check.
double figure_value(const LoudnessFigures& figures, std::string_view figure) {
    if (figure == "integrated_lufs") {
        return figures.integrated_lufs;
    }
    if (figure == "loudness_range_lu") {
        return figures.loudness_range_lu;
    }
    if (figure == "true_peak_dbtp") {
        return figures.true_peak_dbtp;
    }
    if (figure == "sample_peak_dbfs") {
        return figures.sample_peak_dbfs;
    }
    if (figure == "rms_dbfs") {
        return figures.rms_dbfs;
    }
    if (figure == "noise_floor_dbfs") {
        return figures.noise_floor_dbfs;
    }
    throw NotFoundError("Unknown loudness figure: " + std::string(figure));
}

// Failing one limit does not stop the rest, so the caller gets a full list. A NaN figure fails its
// check, since both comparisons are false.
std::vector<LimitCheck> check_limits(const DeliveryTarget& target, const LoudnessFigures& figures) {
    std::vector<LimitCheck> checks;
    for (const FigureLimit& limit : target.limits) {
        const double value = figure_value(figures, limit.figure);
        checks.push_back({.figure = std::string(limit.figure),
                          .value = value,
                          .min = limit.min,
                          .max = limit.max,
                          .passed = value >= limit.min && value <= limit.max});
    }
    return checks;
}

}  // namespace quillsong::presets::delivery
