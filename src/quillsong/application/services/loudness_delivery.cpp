/*
 * Brings a recording to a delivery target's level and reports whether the result keeps the
 * target's limits. deliver() takes the source's figures, derives one gain, decides whether limiter
 * and pause expander are needed, then streams the audio through apply_gain_pass, which measures
 * the samples it writes. judge() fills in the checks and sentences from the `after` figures, so it
 * must run once those are set; assess() goes straight there without touching audio. The JSON
 * functions write infinite figures as null, and the last function reads such a report back to put
 * it in words.
 */
#include "quillsong/application/services/loudness_delivery.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "quillsong/common/decimal_text.h"
#include "quillsong/infrastructure/audio/loudness_meter.h"
#include "quillsong/infrastructure/audio/pause_expander.h"
#include "quillsong/infrastructure/audio/true_peak_limiter.h"
#include "quillsong/infrastructure/audio/wav_stream.h"

namespace quillsong {

namespace fs = std::filesystem;
using presets::delivery::DeliveryTarget;
using presets::delivery::LimitCheck;
using presets::delivery::LoudnessAim;

namespace {

// The most asked of one read, so the pass holds a block at a time and not the whole recording.
constexpr std::size_t kBlockSamples = 1 << 16;
// A gain this small changes no 16-bit sample.
constexpr double kNegligibleGainDb = 0.001;
// Nothing quieter is lifted more than this: past it the file is silence or noise.
constexpr double kMaxGainDb = 40.0;

// The gain in dB that moves the measured level onto the target's aim: measured -23 with an aim of
// -16 gives +7. The result is 0 when the target has no aim.
double gain_for(const DeliveryTarget& target, const LoudnessFigures& figures) {
    double measured = 0.0;
    switch (target.aim) {
        case LoudnessAim::NONE:
            return 0.0;
        case LoudnessAim::INTEGRATED_LUFS:
            measured = figures.integrated_lufs;
            break;
        case LoudnessAim::RMS_DBFS:
            measured = figures.rms_dbfs;
            break;
    }
    if (!std::isfinite(measured)) {
        return 0.0;  // silence: no gain reaches a level
    }
    // Only the lift is capped: measured -70 with an aim of -16 asks for 54 dB and gets 40, while a
    // gain that lowers the level passes through whole.
    return std::min(kMaxGainDb, target.aim_value - measured);
}

// JSON has no infinity or NaN, so a silent file's figure, or the open side of a limit, becomes
// null; -23.456 becomes -23.46.
Json rounded(double value) {
    return std::isfinite(value) ? Json(round_to(value, 2)) : Json(nullptr);
}

// The readable name of a figure, for sentences.
std::string figure_words(const std::string& figure) {
    // A figure with no branch here keeps its key as its name, so loudness_range_lu appears in
    // sentences just as it is written.
    if (figure == "integrated_lufs") {
        return "loudness";
    }
    if (figure == "true_peak_dbtp") {
        return "true peak";
    }
    if (figure == "sample_peak_dbfs") {
        return "peaks";
    }
    if (figure == "rms_dbfs") {
        return "RMS";
    }
    if (figure == "noise_floor_dbfs") {
        return "noise floor";
    }
    return figure;
}

// Each figure not named here is given in dBFS, so a new figure with another unit needs its own
// branch.
std::string unit_of(const std::string& figure) {
    if (figure == "integrated_lufs") {
        return "LUFS";
    }
    if (figure == "true_peak_dbtp") {
        return "dBTP";
    }
    if (figure == "loudness_range_lu") {
        return "LU";
    }
    return "dBFS";
}

// Figures in words use the minus sign, as printed matter does.
std::string db_words(double value) {
    // Negative infinity, the level of digital silence, reads as "silent" instead of a number.
    if (!std::isfinite(value)) {
        return value < 0 ? "silent" : "over full scale";
    }
    std::string text = fixed_text(value, 1);
    if (text.starts_with("-")) {
        text = "\u2212" + text.substr(1);
    }
    return text;
}

// Expects a check that has failed: a value not above `max` is taken to be below `min`. A sample
// peak of -1.2 against a maximum of -3 gives "peaks −1.2 dBFS is above ...'s limit −3.0".
std::string unmet_sentence(const LimitCheck& check, const DeliveryTarget& target) {
    const bool too_high = check.value > check.max;
    std::string sentence = figure_words(check.figure) + " " + db_words(check.value) + " " +
                           unit_of(check.figure) + " is " + (too_high ? "above" : "below") + " " +
                           std::string(target.label) + "'s " + (too_high ? "limit " : "minimum ") +
                           db_words(too_high ? check.max : check.min);
    if (check.figure == "noise_floor_dbfs") {
        sentence +=
            "; one gain lifts the noise with the speech, so the noise itself must be "
            "lowered";
    }
    return sentence;
}

// Reads `source` in blocks, applies `gain_db` (and the limiter when `ceiling` is set), writes
// `output` and measures what it writes.
struct GainPass {
    // Measured on the 16-bit samples handed to the writer, so rounding, limiting and clamping are
    // all counted in.
    LoudnessFigures figures;
    std::uint64_t limited_frames = 0;
    // The limiter's lowest gain as a linear factor; it stays 1.0, and limited_frames 0, when no
    // limiter runs.
    double min_gain = 1.0;
    // Over the frames outside the expander's pauses: the squares before (the source with the
    // one gain) and after (as written), and their count.
    double speech_before = 0.0;
    double speech_after = 0.0;
    // Counted on the reading side only but used as the divisor for both sums, so the two averages
    // compare only if the limiter gives out as many samples as it takes in.
    std::uint64_t speech_samples = 0;
};

// Walks the frames in order, telling whether each lies in one of the plan's pauses.
class PauseCursor {
  public:
    // A null plan is allowed and answers false for each frame. The plan is not copied, so it must
    // outlive the cursor.
    explicit PauseCursor(const PauseExpanderPlan* plan) : plan_(plan) {}
    // Frames must be asked for in rising order, because next_ never goes back; repeating a frame
    // is fine, as the channels of one frame do. The pauses must be sorted too. `end` is exclusive:
    // for a pause from 100 to 200, frames 100 and 199 are inside, 99 and 200 are not.
    bool in_pause(std::uint64_t frame) {
        if (plan_ == nullptr) {
            return false;
        }
        while (next_ < plan_->pauses.size() && plan_->pauses[next_].end <= frame) {
            ++next_;
        }
        return next_ < plan_->pauses.size() && plan_->pauses[next_].start <= frame;
    }

  private:
    const PauseExpanderPlan* plan_;
    std::size_t next_ = 0;
};

// One pass from source to output, in the order gain, expander, limiter, 16-bit rounding, meter.
// The limiter comes after the expander and exists only when `ceiling`, a linear amplitude and not
// dB, is given.
GainPass apply_gain_pass(const fs::path& source, const fs::path& output, double gain_db,
                         std::optional<double> ceiling, const PauseExpanderPlan* expander,
                         TruePeak true_peak) {
    WavBlockReader reader(source);
    const int rate = reader.sample_rate();
    const int channels = reader.channels();
    WavBlockWriter writer(output, {.sample_rate = rate, .channels = channels, .sample_width = 2});
    LoudnessMeter meter(rate, channels, true_peak);
    std::optional<TruePeakLimiter> limiter;
    if (ceiling) {
        limiter.emplace(rate, channels, *ceiling);
    }
    // Joins the dB gain with the scaling from 16-bit integers to the range -1 to 1, so one
    // multiplication does both: at 0 dB a sample of 16384 becomes 0.5.
    const double gain = std::pow(10.0, gain_db / 20.0) / 32768.0;
    std::vector<std::int16_t> block;
    std::vector<double> scaled;
    std::vector<double> limited;
    std::vector<std::int16_t> written;
    GainPass pass;
    // Reading and writing each need their own cursor and sample count: the limiter can hand
    // samples out later than it took them in, and one shared cursor would then be asked to go
    // back.
    PauseCursor read_cursor(expander);
    PauseCursor written_cursor(expander);
    std::uint64_t read_samples = 0;
    std::uint64_t written_samples = 0;
    // Samples are interleaved, so in stereo samples 6 and 7 both belong to frame 3.
    const auto frame_of = [&](std::uint64_t sample) {
        return sample / static_cast<std::uint64_t>(channels);
    };
    const auto emit = [&](const std::vector<double>& samples) {
        written.resize(samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const double value = std::nearbyint(samples[i] * 32768.0);
            // Full scale, 1.0, scales to 32768, one more than 16 bits can hold, so it becomes
            // 32767. The clamp must come before the cast, since converting a double outside the
            // target type's range is undefined.
            written[i] = static_cast<std::int16_t>(std::clamp(value, -32768.0, 32767.0));
            if (expander != nullptr && !written_cursor.in_pause(frame_of(written_samples + i))) {
                const double v = written[i] / 32768.0;
                pass.speech_after += v * v;
            }
        }
        written_samples += samples.size();
        writer.write(written);
        meter.add(written);
    };
    while (reader.read(block, kBlockSamples) > 0) {
        scaled.resize(block.size());
        for (std::size_t i = 0; i < block.size(); ++i) {
            scaled[i] = block[i] * gain;
            if (expander != nullptr && !read_cursor.in_pause(frame_of(read_samples + i))) {
                // Summed before the expander and limiter touch the block, so it shows the speech
                // level that the gain alone would give.
                pass.speech_before += scaled[i] * scaled[i];
                ++pass.speech_samples;
            }
        }
        if (expander != nullptr) {
            // read_samples still holds the count before this block, which makes it the position of
            // the block's first frame; adding the block's size earlier would shift the pauses by
            // one block.
            expander->apply(scaled, frame_of(read_samples), channels);
        }
        read_samples += block.size();
        if (limiter) {
            limited.clear();
            limiter->process(scaled, limited);
            emit(limited);
        } else {
            emit(scaled);
        }
    }
    // What the limiter still holds comes out here. This has to precede commit() and figures(), or
    // the end of the recording would be missing from both the file and its measurement.
    if (limiter) {
        limited.clear();
        limiter->flush(limited);
        emit(limited);
    }
    writer.commit();
    pass.figures = meter.figures();
    if (limiter) {
        pass.limited_frames = limiter->limited_frames();
        pass.min_gain = limiter->min_gain();
    }
    return pass;
}

// The target's limits on the report's `after` figures.
void judge(DeliveryReport& report, const DeliveryTarget& target) {
    report.checks = presets::delivery::check_limits(target, report.after);
    report.passed = std::all_of(report.checks.begin(), report.checks.end(),
                                [](const LimitCheck& check) { return check.passed; });
    for (const LimitCheck& check : report.checks) {
        if (!check.passed) {
            report.unmet.push_back(unmet_sentence(check, target));
        }
    }
}

}  // namespace

// Measures unless the caller already has the figures, then corrects and judges. Figures passed in
// are used as they are, so they must describe `source` and include the true peak when the target
// reads it: the choice of limiter depends on it.
DeliveryReport LoudnessDelivery::deliver(const fs::path& source, const fs::path& output,
                                         const DeliveryTarget& target,
                                         const LoudnessFigures* measured) const {
    DeliveryReport report;
    report.target = std::string(target.name);
    // The true peak is most of a measurement's work: read only where the target uses it.
    const TruePeak true_peak =
        presets::delivery::reads_true_peak(target) ? TruePeak::kMeasure : TruePeak::kSkip;
    report.before = measured != nullptr ? *measured : measure_wav_loudness(source, true_peak);
    report.gain_db = gain_for(target, report.before);

    const double ceiling_db = target.ceiling_dbtp;
    // Predicts the peak after the gain: -3 dBTP raised by 7 dB reaches +4, above a ceiling of -1,
    // so the limiter is used. A target without an aim is never limited, and a peak that is not
    // finite asks for no limiting.
    const bool needs_limit = target.aim != LoudnessAim::NONE &&
                             std::isfinite(report.before.true_peak_dbtp) &&
                             report.before.true_peak_dbtp + report.gain_db > ceiling_db;
    // The pauses are planned on the source, the floor in its terms (before the gain).
    std::optional<PauseExpanderPlan> plan;
    if (target.pause_floor_dbfs) {
        // With a floor of -60 and a gain of +6 dB the plan aims for -66 in the source, which the
        // gain then lifts to -60.
        plan = plan_pause_expander(source, *target.pause_floor_dbfs - report.gain_db);
    }
    const bool expands = plan && !plan->pauses.empty();
    // Resolves links and relative parts so that two spellings of one path compare equal, and also
    // works when the output does not exist yet.
    const bool same_file = fs::weakly_canonical(source) == fs::weakly_canonical(output);
    // Only an output that is the source itself can be left alone. With a different path the pass
    // runs even at zero gain, because the output still has to be written.
    if (same_file && !needs_limit && !expands && std::abs(report.gain_db) < kNegligibleGainDb) {
        report.gain_db = 0.0;
        report.after = report.before;  // nothing to change: the file stays as it is
    } else {
        // The ceiling goes in as an amplitude, so -1 dB becomes about 0.891. A plan with no pauses
        // is passed on as well, and the speech sums then cover the whole recording.
        const GainPass pass = apply_gain_pass(
            source, output, report.gain_db,
            needs_limit ? std::optional<double>(std::pow(10.0, ceiling_db / 20.0)) : std::nullopt,
            plan ? &*plan : nullptr, true_peak);
        // The gain was fixed before limiting and is not worked out again, so strong limiting can
        // leave this loudness under the aim; the checks therefore use these measured figures and
        // not the aim.
        report.after = pass.figures;
        report.limited = pass.limited_frames > 0;
        report.limited_frames = pass.limited_frames;
        // Turned from a factor below 1 into a positive number of dB.
        report.limiter_max_reduction_db = pass.min_gain < 1.0 ? -to_db(pass.min_gain) : 0.0;
        if (plan) {
            // At least 1, so that a recording without speech frames gives log10(0), negative
            // infinity, which the JSON shows as null, and not the NaN of 0/0.
            const double count =
                static_cast<double>(std::max<std::uint64_t>(pass.speech_samples, 1));
            // The plan is in the source's terms, so the gain is added back to its threshold. The
            // same sum gives the noise floor without the expander: -55 before and a gain of +6
            // would have left -49.
            report.expander = PauseExpansion{
                .floor_dbfs = *target.pause_floor_dbfs,
                .threshold_dbfs = plan->threshold_dbfs + report.gain_db,
                .pauses = plan->pauses.size(),
                .seconds = static_cast<double>(plan->quieted_frames()) /
                           std::max(1, WavBlockReader(source).sample_rate()),
                .noise_floor_without_dbfs = report.before.noise_floor_dbfs + report.gain_db,
                .noise_floor_after_dbfs = report.after.noise_floor_dbfs,
                .speech_rms_before_dbfs = 10.0 * std::log10(pass.speech_before / count),
                .speech_rms_after_dbfs = 10.0 * std::log10(pass.speech_after / count)};
        }
    }
    judge(report, target);
    return report;
}

DeliveryReport LoudnessDelivery::assess(const fs::path& file, const DeliveryTarget& target) const {
    return assess(
        measure_wav_loudness(file, presets::delivery::reads_true_peak(target) ? TruePeak::kMeasure
                                                                              : TruePeak::kSkip),
        target);
}

// Nothing is changed here, so the same figures stand as both before and after.
DeliveryReport LoudnessDelivery::assess(const LoudnessFigures& figures,
                                        const DeliveryTarget& target) {
    DeliveryReport report;
    report.target = std::string(target.name);
    report.before = figures;
    report.after = figures;
    judge(report, target);
    return report;
}

Json loudness_json(const LoudnessFigures& figures) {
    Json out = Json::object();
    out["integrated_lufs"] = rounded(figures.integrated_lufs);
    out["loudness_range_lu"] = rounded(figures.loudness_range_lu);
    out["true_peak_dbtp"] = rounded(figures.true_peak_dbtp);
    out["sample_peak_dbfs"] = rounded(figures.sample_peak_dbfs);
    out["rms_dbfs"] = rounded(figures.rms_dbfs);
    out["noise_floor_dbfs"] = rounded(figures.noise_floor_dbfs);
    return out;
}

// A limit that is open on one side has null for that bound; loudness_in_words turns it back into
// an infinity when it reads the checks.
Json limit_checks_json(const std::vector<LimitCheck>& checks) {
    Json out = Json::array();
    for (const LimitCheck& check : checks) {
        Json entry = Json::object();
        entry["figure"] = check.figure;
        entry["value"] = rounded(check.value);
        entry["min"] = rounded(check.min);
        entry["max"] = rounded(check.max);
        entry["passed"] = check.passed;
        out.push_back(std::move(entry));
    }
    return out;
}

// Judges one set of figures against each known target, keyed by target name, without applying any
// gain.
Json target_verdicts_json(const LoudnessFigures& figures) {
    Json out = Json::object();
    for (const DeliveryTarget& target : presets::delivery::delivery_targets()) {
        const auto checks = presets::delivery::check_limits(target, figures);
        const bool passed = std::all_of(checks.begin(), checks.end(),
                                        [](const LimitCheck& check) { return check.passed; });
        out[std::string(target.name)] = {{"passed", passed}, {"checks", limit_checks_json(checks)}};
    }
    return out;
}

Json delivery_report_json(const DeliveryReport& report) {
    Json out = Json::object();
    out["target"] = report.target;
    out["before"] = loudness_json(report.before);
    out["after"] = loudness_json(report.after);
    out["gain_db"] = round_to(report.gain_db, 2);
    out["limited"] = report.limited;
    out["limited_frames"] = report.limited_frames;
    out["limiter_max_reduction_db"] = round_to(report.limiter_max_reduction_db, 2);
    out["passed"] = report.passed;
    out["checks"] = limit_checks_json(report.checks);
    out["unmet"] = report.unmet;
    // The key is present only when a pause plan went through the gain pass, so readers must treat
    // it as optional.
    if (report.expander) {
        const PauseExpansion& e = *report.expander;
        out["expander"] = {{"floor_dbfs", rounded(e.floor_dbfs)},
                           {"threshold_dbfs", rounded(e.threshold_dbfs)},
                           {"pauses", e.pauses},
                           {"seconds", round_to(e.seconds, 2)},
                           {"noise_floor_without_dbfs", rounded(e.noise_floor_without_dbfs)},
                           {"noise_floor_after_dbfs", rounded(e.noise_floor_after_dbfs)},
                           {"speech_rms_before_dbfs", rounded(e.speech_rms_before_dbfs)},
                           {"speech_rms_after_dbfs", rounded(e.speech_rms_after_dbfs)}};
    }
    return out;
}

// Gives, for example, "−16.0 LUFS, peaks −1.2 dBFS: meets ..." with the target's label, or "misses
// ..." followed by each failed check and the bound it broke, joined by semicolons. The label is
// looked up from report.target, so that name must be a known one.
std::string loudness_in_words(const DeliveryReport& report) {
    const LoudnessFigures& f = report.after;
    std::string words =
        db_words(f.integrated_lufs) + " LUFS, peaks " + db_words(f.sample_peak_dbfs) + " dBFS";
    const DeliveryTarget& target = presets::delivery::delivery_target(report.target);
    if (report.passed) {
        return words + ": meets " + std::string(target.label);
    }
    std::string misses;
    for (const LimitCheck& check : report.checks) {
        if (!check.passed) {
            const bool too_high = check.value > check.max;
            misses += (misses.empty() ? "" : "; ") + figure_words(check.figure) + " " +
                      db_words(check.value) + " " + unit_of(check.figure) + ", " +
                      (too_high ? "at most " : "at least ") +
                      db_words(too_high ? check.max : check.min);
        }
    }
    return words + ": misses " + std::string(target.label) + " (" + misses + ")";
}

}  // namespace quillsong

namespace quillsong {

// Rebuilds just the fields the wording needs from a report in the form delivery_report_json
// writes, then uses the overload above.
std::string loudness_in_words(const Json& report) {
    const auto figure = [](const Json& figures, const char* key) {
        const Json& value = figures.contains(key) ? figures[key] : Json(nullptr);
        // Null or absent becomes negative infinity, so a silent recording reads as "silent" again
        // after the trip through JSON.
        return value.is_number() ? value.get<double>() : -std::numeric_limits<double>::infinity();
    };
    try {
        DeliveryReport parsed;
        parsed.target = report.at("target").get<std::string>();
        const Json& after = report.at("after");
        parsed.after.integrated_lufs = figure(after, "integrated_lufs");
        parsed.after.sample_peak_dbfs = figure(after, "sample_peak_dbfs");
        parsed.passed = report.at("passed").get<bool>();
        for (const Json& check : report.at("checks")) {
            // An open bound must come back as an infinity on its own side. With 0 in place of a
            // missing maximum, a value of 2 that fell below its minimum would be worded as too
            // high.
            const auto bound = [](const Json& value, double open) {
                return value.is_number() ? value.get<double>() : open;
            };
            parsed.checks.push_back(
                {.figure = check.at("figure").get<std::string>(),
                 .value = figure(check, "value"),
                 .min = bound(check.at("min"), -std::numeric_limits<double>::infinity()),
                 .max = bound(check.at("max"), std::numeric_limits<double>::infinity()),
                 .passed = check.at("passed").get<bool>()});
        }
        return loudness_in_words(parsed);
    } catch (const std::exception&) {
        // A report with a required key missing or of the wrong type gives an empty string, so
        // callers must be ready for no words at all.
        return {};
    }
}

}  // namespace quillsong
