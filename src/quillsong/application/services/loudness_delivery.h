#pragma once

// LoudnessDelivery: brings a finished narration to a delivery target (presets/delivery_targets.h)
// the way a mastering engineer would, never chunk by chunk: it measures the whole file, applies
// one linear gain to all of it (and, for a target with a pause floor, brings the pauses down to
// it with the pause expander, speech untouched: pause_expander.h), holds the true peaks under the
// target's ceiling with a look-ahead limiter that acts only on the stretches that would exceed it,
// writes the result atomically and measures it again. A figure the gain cannot reach (a noise floor
// that rises with the speech) is reported as unmet, never hidden.
//
// Works on WAV files in blocks (a measuring pass, then a gain-and-limit pass that measures what
// it writes), so a narration of any length needs only a few blocks of memory. The "studio"
// target changes nothing: its report measures the file as it is.
//
//   const DeliveryReport report =
//       LoudnessDelivery().deliver(final_wav, final_wav, delivery_target("acx"));
//   report.passed;   // every limit of the target met, measured on the written file
//
// Stateless; safe from any thread for different files. Errors: those of reading and writing the
// WAV files; the source is left as it was when the output cannot be written.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quillsong/common/json.h"
#include "quillsong/domain/value_objects/loudness_figures.h"
#include "quillsong/presets/delivery_targets.h"

namespace quillsong {

// What the pause expander did (targets with a pause floor): the pauses it turned down, the
// noise floor the one gain alone would have given and the one written, and the speech's RMS
// (every frame outside a pause) before and after, which must agree.
struct PauseExpansion {
    double floor_dbfs = 0.0;                // the target's pause floor
    double threshold_dbfs = 0.0;            // the speech-presence threshold, after the gain
    std::size_t pauses = 0;                 // turned down
    double seconds = 0.0;                   // their length
    double noise_floor_without_dbfs = 0.0;  // the one gain alone
    double noise_floor_after_dbfs = 0.0;    // the written file's
    double speech_rms_before_dbfs = 0.0;    // the source's speech with the one gain
    double speech_rms_after_dbfs = 0.0;     // the written file's speech
};

struct DeliveryReport {
    std::string target;  // its name
    LoudnessFigures before;
    LoudnessFigures after;  // the written file's (the source's for "studio")
    double gain_db = 0.0;   // the one gain applied to the whole file
    bool limited = false;   // whether the limiter turned any stretch down
    std::uint64_t limited_frames = 0;
    double limiter_max_reduction_db = 0.0;              // the deepest turn-down, positive dB
    std::optional<PauseExpansion> expander;             // absent: the target has none
    std::vector<presets::delivery::LimitCheck> checks;  // the target's limits on `after`
    bool passed = false;
    std::vector<std::string> unmet;  // one sentence per failed limit
};

class LoudnessDelivery {
  public:
    // Delivers `source` to `target` into `output` (which may be `source`: it is then replaced
    // atomically once the new file is complete).
    // `measured`: the source's figures when the caller has measured it already (with the true
    // peak when the target reads it, presets::delivery::reads_true_peak); otherwise it is read.
    DeliveryReport deliver(const std::filesystem::path& source, const std::filesystem::path& output,
                           const presets::delivery::DeliveryTarget& target,
                           const LoudnessFigures* measured = nullptr) const;

    // Measures `file` and checks it against the target's limits without changing anything (gain
    // 0, `after` the file's figures): for a file already delivered, or an encoded one.
    DeliveryReport assess(const std::filesystem::path& file,
                          const presets::delivery::DeliveryTarget& target) const;
    // The same for figures measured elsewhere.
    static DeliveryReport assess(const LoudnessFigures& figures,
                                 const presets::delivery::DeliveryTarget& target);
};

// The figures as JSON under the keys "integrated_lufs", "loudness_range_lu", "true_peak_dbtp",
// "sample_peak_dbfs", "rms_dbfs", "noise_floor_dbfs", rounded to 2 decimals; null for a figure
// that cannot be measured (minus infinity).
Json loudness_json(const LoudnessFigures& figures);

// Each limit as {"figure", "value", "min", "max", "passed"} (an open end is null).
Json limit_checks_json(const std::vector<presets::delivery::LimitCheck>& checks);

// Every target's verdict on the figures: {"<name>": {"passed", "checks"}} in the catalogue's
// order.
Json target_verdicts_json(const LoudnessFigures& figures);

// The report: "target", "before", "after", "gain_db", "limited", "limited_frames",
// "limiter_max_reduction_db", "passed", "checks", "unmet", and with a pause expander "expander":
// {"floor_dbfs", "threshold_dbfs", "pauses", "seconds", "noise_floor_without_dbfs",
// "noise_floor_after_dbfs", "speech_rms_before_dbfs", "speech_rms_after_dbfs"}.
Json delivery_report_json(const DeliveryReport& report);

// The figures in a narrator's words: "−19.1 LUFS, peaks −3.2 dBFS: meets ACX", or "...: misses
// ACX (noise floor −52.3 dBFS, at most −60)". The figures are the report's `after`.
std::string loudness_in_words(const DeliveryReport& report);
// The same from a report's JSON (delivery_report_json), as a run's result carries it; empty for
// anything that is no report.
std::string loudness_in_words(const Json& report);

}  // namespace quillsong
