#pragma once

// The delivery targets: the published loudness standards a narration can be delivered to, and
// the studio's own level. Everything that differs per target lives here: the level the one gain
// aims at, the ceiling of the peak limiter, the figures checked with their limits and the MP3
// settings the target asks for.
//
//   acx        ACX/Audible audiobooks: RMS −23..−18 dBFS, peaks ≤ −3 dBFS, noise floor ≤ −60
//              dBFS (pauses brought to −65 dBFS); MP3 192 kbps CBR at 44.1 kHz
//   podcast    podcast platforms, mono: −19 LUFS ±1 LU, true peak ≤ −1 dBTP (−16 LUFS is the
//              stereo figure; the studio delivers mono)
//   broadcast  EBU R128: −23 LUFS ±0.5 LU, true peak ≤ −1 dBTP
//   studio     the studio's own level (RMS 1600, about −26.2 dBFS, within 25%; a run's own target
//              RMS when it asked for another): nothing is changed
//
// Compiled-in constants; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillsong/domain/value_objects/loudness_figures.h"

namespace quillsong::presets::delivery {

// What the one gain of a delivery aims at.
enum class LoudnessAim { NONE, INTEGRATED_LUFS, RMS_DBFS };

// A figure of LoudnessFigures by its key ("integrated_lufs", "rms_dbfs", ...) and its allowed
// range, both ends included.
struct FigureLimit {
    std::string_view figure;
    double min;
    double max;
};

struct DeliveryTarget {
    std::string_view name;   // "acx"
    std::string_view label;  // "ACX", for people
    std::string_view description;
    LoudnessAim aim = LoudnessAim::NONE;
    double aim_value = 0.0;     // LUFS or dBFS by `aim`
    double ceiling_dbtp = 0.0;  // what the limiter holds true peaks to; unused without an aim
    std::vector<FigureLimit> limits;
    // Where the pauses are brought down to (dBFS RMS) by the pause expander: set for every
    // target with a noise-floor limit, 5 dB under it; absent: pauses are left as they are.
    std::optional<double> pause_floor_dbfs;
    int mp3_bitrate_kbps = 128;
    int mp3_sample_rate = 44100;
};

inline constexpr std::string_view kStudioTarget = "studio";

// All targets, the default ("studio") last.
const std::vector<DeliveryTarget>& delivery_targets();

// The target of that name (exact, lower case). NotFoundError "Unknown delivery target: <name>
// (acx, podcast, broadcast, studio)".
const DeliveryTarget& delivery_target(std::string_view name);

// The target a run of that target RMS is held to: the named target itself, except "studio",
// whose RMS window follows the run's own level (`target_rms` within 25%, as the final check
// allows) instead of the studio default of 1600. Same errors as delivery_target.
DeliveryTarget delivery_target_for_run(std::string_view name, int target_rms);

// Whether bringing a file to the target reads its true peak: a gain towards an aim (the limiter
// keeps the result under the ceiling) or a limit on it. The studio target reads none.
bool reads_true_peak(const DeliveryTarget& target);

// The value of a figure by its key; NotFoundError "Unknown loudness figure: <key>".
double figure_value(const LoudnessFigures& figures, std::string_view figure);

// One limit of a target checked against measured figures.
struct LimitCheck {
    std::string figure;
    double value = 0.0;
    double min = 0.0;
    double max = 0.0;
    bool passed = false;
};

// Every limit of the target, in the target's order. A figure of minus infinity (silence) passes
// an upper limit and fails a lower one.
std::vector<LimitCheck> check_limits(const DeliveryTarget& target, const LoudnessFigures& figures);

}  // namespace quillsong::presets::delivery
