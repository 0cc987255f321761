/*
 * Measures a buffer of 16-bit samples in a few linear passes, then turns the numbers into issues,
 * a pass flag and a weighted score. The one-argument analyze fills the measurements first, because
 * the threshold checks and the score after them read those fields back from the result. The
 * overload with run facts calls it, appends its own errors and sets the pass flag again. Sample
 * positions are counted in samples and turned into byte offsets when read. Values stay unrounded
 * until to_dict, except the score, which is rounded once computed.
 */
#include "quillsong/application/services/final_audio_qa.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>

#include "quillsong/common/decimal_text.h"
#include "quillsong/common/logging.h"
#include "quillsong/infrastructure/audio/pcm_utils.h"

namespace quillsong {

namespace {

constexpr int kSilenceThreshold = 120;  // inclusive
constexpr int kFullScale = 32767;       // |sample| at or above counts as clipped
// A quarter-second window counts as a dropout when its RMS is below this share of the mean window
// RMS: with a mean of 1000, below 150.
constexpr double kContinuityDrop = 0.15;
constexpr std::size_t kClickWindowMax = 200;

const Logger& qa_logger() {
    static const Logger logger("quillsong.final_audio_qa");
    return logger;
}

// Takes sample indexes, not bytes; the caller keeps end within the sample count. One square is at
// most 32768 * 32768 = 2^30, so 64 bits hold the sum of 2^34 samples.
std::uint64_t sum_squares(const char* data, std::size_t begin, std::size_t end) {
    std::uint64_t sum = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const std::int64_t s = load_sample(data + 2 * i);
        sum += static_cast<std::uint64_t>(s * s);
    }
    return sum;
}

// The whole-number root of the mean square, as pcm_rms takes it.
int truncated_rms(std::uint64_t sum, std::size_t count) {
    // Callers pass a count of at least one, since the mean square divides by it.
    return static_cast<int>(whole_rms(sum, count));
}

// Needs a non-empty list, which both callers ensure by their size checks before calling.
double mean_of(const std::vector<int>& values) {
    double sum = 0.0;
    for (int v : values) {
        sum += v;
    }
    return sum / static_cast<double>(values.size());
}

}  // namespace

// Matches the severity text exactly, and analyze derives the pass flag from this count, so an
// error spelled any other way would let the audio pass.
int FinalQAResult::error_count() const {
    return static_cast<int>(std::count_if(issues.begin(), issues.end(),
                                          [](const QAIssue& i) { return i.severity == "error"; }));
}

int FinalQAResult::warning_count() const {
    return static_cast<int>(std::count_if(
        issues.begin(), issues.end(), [](const QAIssue& i) { return i.severity == "warning"; }));
}

// Rounding belongs here and not in the measurements: a clipping ratio of 0.0010004 must still
// exceed a limit of 0.001, though it is written as 0.001.
Json FinalQAResult::to_dict() const {
    Json doc;
    doc["passed"] = passed;
    doc["overall_rms"] = overall_rms;
    doc["overall_peak"] = overall_peak;
    doc["duration_sec"] = round_to(duration_sec, 3);
    doc["clipping_ratio"] = round_to(clipping_ratio, 6);
    doc["max_loudness_drift"] = round_to(max_loudness_drift, 4);
    doc["max_silence_gap_sec"] = round_to(max_silence_gap_sec, 3);
    doc["speech_continuity_score"] = round_to(speech_continuity_score, 4);
    doc["click_pop_detected"] = click_pop_detected;
    doc["segment_energy_variance"] = round_to(segment_energy_variance, 4);
    doc["final_quality_score"] = round_to(final_quality_score, 4);
    // Counted from the issue list at export, so both numbers agree with the list even after the
    // run facts have added to it.
    doc["errors"] = error_count();
    doc["warnings"] = warning_count();
    Json list = Json::array();
    for (const auto& issue : issues) {
        Json item;
        item["category"] = issue.category;
        item["severity"] = issue.severity;
        item["message"] = issue.message;
        // An unknown position leaves the key out instead of writing null.
        if (issue.position_sec) {
            item["position_sec"] = round_to(*issue.position_sec, 3);
        }
        list.push_back(std::move(item));
    }
    doc["issues"] = std::move(list);
    return doc;
}

FinalAudioQA::FinalAudioQA(int sample_rate, int sample_width, FinalQAThresholds thresholds)
    : sample_rate_(sample_rate), sample_width_(sample_width), thresholds_(thresholds) {}

FinalQAResult FinalAudioQA::analyze(std::string_view pcm) const {
    FinalQAResult result;
    // Fewer than two samples give the default result. Its duration stays 0, so the overload with
    // run facts still reports such a buffer as empty_audio.
    if (pcm.size() < 4) {
        return result;
    }
    const FinalQAThresholds& t = thresholds_;
    const char* data = pcm.data();
    // An odd last byte is ignored: 9 bytes are 4 samples.
    const std::size_t n = pcm.size() / 2;
    // Used as the step of the segment loop, which would never advance with a step of 0.
    const auto rate = static_cast<std::size_t>(std::max(1, sample_rate_));
    result.duration_sec = static_cast<double>(n) / static_cast<double>(sample_rate_);

    // One-second segments: their sums give the overall loudness too. Peak and clipping counts are
    // taken in the same loops.
    const std::size_t min_segment = rate / 2;
    std::vector<int> segment_rms;
    std::uint64_t total_squares = 0;
    std::size_t clipped = 0;
    int peak = 0;
    for (std::size_t begin = 0; begin < n; begin += rate) {
        const std::size_t end = std::min(n, begin + rate);
        std::uint64_t squares = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const int s = load_sample(data + 2 * i);
            // Taken on the widened int, so -32768 becomes 32768 and counts as clipped like 32767.
            const int a = std::abs(s);
            squares += static_cast<std::uint64_t>(static_cast<std::int64_t>(s) * s);
            peak = std::max(peak, a);
            clipped += a >= kFullScale ? 1 : 0;
        }
        total_squares += squares;
        // A tail under half a second gets no segment, as a few samples would sway drift and
        // variance; it still counts in the total, peak and clipping. At 24000 Hz, 60000 samples
        // give three segments, the last of 12000; with 59999 samples the last one is left out.
        if (end - begin >= min_segment) {
            segment_rms.push_back(truncated_rms(squares, end - begin));
        }
    }
    // Comes from the summed squares, not from averaging segment RMS values, which would give a
    // different number and miss a short tail.
    result.overall_rms = truncated_rms(total_squares, n);
    result.overall_peak = peak;
    result.clipping_ratio = static_cast<double>(clipped) / static_cast<double>(n);

    // Drift is the largest relative distance of a segment from the overall RMS; it needs two
    // segments and a divisor above 0. Two full seconds of RMS 1400 and 200 give an overall 1000
    // and a drift of max(0.4, 0.8) = 0.8, an error since it is above 0.35 * 2.
    if (result.overall_rms > 0 && segment_rms.size() > 1) {
        double drift = 0.0;
        for (int rms : segment_rms) {
            drift = std::max(drift, std::abs(rms - result.overall_rms) /
                                        static_cast<double>(result.overall_rms));
        }
        result.max_loudness_drift = drift;
    }

    // Silence gaps: only a run ended by a louder sample is recorded with its start.
    std::size_t longest = 0;
    std::size_t recorded_start = 0;
    std::size_t recorded_length = 0;
    {
        std::size_t i = 0;
        while (i < n) {
            if (std::abs(int{load_sample(data + 2 * i)}) > kSilenceThreshold) {
                ++i;
                continue;
            }
            const std::size_t start = i;
            // Consumes the whole run and leaves i on the first louder sample or at n, so no sample
            // starts a second run and the search stays linear.
            while (i < n && std::abs(int{load_sample(data + 2 * i)}) <= kSilenceThreshold) {
                ++i;
            }
            const std::size_t length = i - start;
            // The strict comparison keeps the earliest of equally long runs.
            if (length > longest) {
                longest = length;
                if (i < n) {
                    recorded_start = start;
                    recorded_length = length;
                }
            }
        }
    }
    result.max_silence_gap_sec = static_cast<double>(longest) / static_cast<double>(sample_rate_);

    // Speech continuity over quarter-second windows (whole windows only).
    const std::size_t window = rate / 4;
    // Fewer than two whole windows leave the score at its default of 1.0. At 24000 Hz a window is
    // 6000 samples, so the measure needs 12000.
    if (window >= 1 && n >= 2 * window) {
        std::vector<int> window_rms;
        window_rms.reserve(n / window);
        for (std::size_t begin = 0; begin + window <= n; begin += window) {
            window_rms.push_back(truncated_rms(sum_squares(data, begin, begin + window), window));
        }
        const double mean = mean_of(window_rms);
        if (mean != 0.0) {
            const auto drops = std::count_if(window_rms.begin(), window_rms.end(),
                                             [&](int rms) { return rms < kContinuityDrop * mean; });
            // The score is the share of windows that are not dropouts: 4 drops in 20 windows give
            // 0.8, below the default minimum of 0.85.
            result.speech_continuity_score = std::max(
                0.0, 1.0 - static_cast<double>(drops) / static_cast<double>(window_rms.size()));
        }
    }

    // Clicks: the local RMS changes only where a full window starts, so each window's largest
    // jump decides for all of its samples.
    const std::size_t click_window = std::min(kClickWindowMax, n / 4);
    // From 800 samples on the window is 200; shorter buffers use a quarter of their length. Below
    // 40 samples that quarter is under 10, too few for a meaningful local RMS, and the search is
    // skipped.
    if (n >= 2 && click_window >= 10) {
        int local = truncated_rms(sum_squares(data, 0, click_window), click_window);
        for (std::size_t begin = 0; begin < n; begin += click_window) {
            // Window 0 was measured before the loop, and a partial tail keeps the RMS of the last
            // full window. With 1050 samples, the final 50 are judged by the window starting at
            // 800.
            if (begin > 0 && begin + click_window <= n) {
                local = truncated_rms(sum_squares(data, begin, begin + click_window), click_window);
            }
            const std::size_t end = std::min(n, begin + click_window);
            int largest = 0;
            // Sample 0 has no predecessor. Later windows start at their own first sample and
            // compare it with the last one of the window before, so jumps across a boundary are
            // seen too.
            for (std::size_t i = std::max<std::size_t>(begin, 1); i < end; ++i) {
                largest = std::max(
                    largest, std::abs(load_sample(data + 2 * i) - load_sample(data + 2 * (i - 1))));
            }
            // With a local RMS of 300 and the default factor 8, a jump must exceed 2400. An RMS of
            // 0 is excluded because any step would exceed a limit of 0. The result holds just a
            // flag, so one hit ends the search.
            if (local > 0 && largest > local * t.max_click_amplitude) {
                result.click_pop_detected = true;
                break;
            }
        }
    }

    // This is the standard deviation divided by the mean, not a plain variance, so it does not
    // depend on overall level. Segments of 1400 and 200 have mean 800 and deviation 600, giving
    // 0.75.
    if (segment_rms.size() > 1) {
        const double mean = mean_of(segment_rms);
        if (mean > 0.0) {
            double squares = 0.0;
            for (int rms : segment_rms) {
                squares += (rms - mean) * (rms - mean);
            }
            result.segment_energy_variance =
                std::sqrt(squares / static_cast<double>(segment_rms.size())) / mean;
        }
    }

    // The checks append in a fixed order and compare strictly, so a value equal to its limit
    // raises nothing.
    auto& issues = result.issues;
    // With the default limit, 24000 samples may hold 24 clipped ones without an issue; 25 give a
    // warning and 121 an error.
    if (result.clipping_ratio > t.max_clipping_ratio) {
        issues.push_back({"clipping",
                          result.clipping_ratio > t.max_clipping_ratio * 5 ? "error" : "warning",
                          "Clipping detected: " + percent_text(result.clipping_ratio, 4) +
                              " of samples are at max amplitude.",
                          std::nullopt});
    }
    if (result.max_loudness_drift > t.max_loudness_drift) {
        issues.push_back(
            {"loudness_drift",
             result.max_loudness_drift > t.max_loudness_drift * 2 ? "error" : "warning",
             "Loudness drift of " + percent_text(result.max_loudness_drift, 1) +
                 " exceeds threshold " + percent_text(t.max_loudness_drift, 1) + ".",
             std::nullopt});
    }
    if (result.max_silence_gap_sec > t.max_silence_gap_sec) {
        std::optional<double> position;
        // The lengths differ when the longest run reached the end of the buffer. A 30000-sample
        // gap followed later by 40000 silent samples at the end reports the longer duration
        // without a position, since the recorded start belongs to the shorter gap.
        if (recorded_length == longest) {
            position = static_cast<double>(recorded_start) / static_cast<double>(sample_rate_);
        }
        issues.push_back({"silence_gap", "warning",
                          "Silence gap of " + fixed_text(result.max_silence_gap_sec, 2) +
                              "s exceeds " + fixed_text(t.max_silence_gap_sec, 1) + "s limit.",
                          position});
    }
    // A double, so that the divisions below keep their fraction. With target 1600 and tolerance
    // 0.25, an overall RMS from 1200 to 2000 raises no issue.
    const double target = t.target_rms;
    if (result.overall_rms > 0) {
        const double deviation = std::abs(result.overall_rms - target) / target;
        if (deviation > t.rms_tolerance) {
            issues.push_back({"rms_deviation", "warning",
                              "Overall RMS " + std::to_string(result.overall_rms) + " deviates " +
                                  percent_text(deviation, 0) + " from target " +
                                  std::to_string(t.target_rms) + ".",
                              std::nullopt});
        }
    }
    if (result.speech_continuity_score < t.min_speech_continuity) {
        issues.push_back({"speech_continuity", "warning",
                          "Speech continuity " + percent_text(result.speech_continuity_score, 2) +
                              " below " + percent_text(t.min_speech_continuity, 0) + " threshold.",
                          std::nullopt});
    }
    if (result.click_pop_detected) {
        issues.push_back({"click_pop", "warning",
                          "Click/pop artifact detected in crossfade region.", std::nullopt});
    }
    if (result.segment_energy_variance > t.max_energy_variance) {
        issues.push_back({"energy_variance", "warning",
                          "Segment energy variance " +
                              percent_text(result.segment_energy_variance, 2) + " exceeds " +
                              percent_text(t.max_energy_variance, 0) + " limit.",
                          std::nullopt});
    }
    // Warnings do not fail the audio. In this method just clipping and loudness drift can reach
    // error severity.
    result.passed = result.error_count() == 0;

    // Each part lies between 0 and 1 and the weights below add up to 1. The clip part reaches 0 at
    // a ratio of 0.002, the gap part at 2 seconds. A click lowers its part to 0.8, so otherwise
    // perfect audio scores 0.98.
    const double clip_part = std::max(0.0, 1.0 - result.clipping_ratio * 500);
    const double drift_part = std::max(0.0, 1.0 - result.max_loudness_drift);
    const double gap_part = std::max(0.0, 1.0 - result.max_silence_gap_sec * 0.5);
    const double click_part = result.click_pop_detected ? 0.8 : 1.0;
    const double energy_part = std::max(0.0, 1.0 - result.segment_energy_variance);
    const double rms_part =
        result.overall_rms > 0 ? std::max(0.0, 1.0 - std::abs(result.overall_rms - target) / target)
                               : 1.0;
    const double score = 0.2 * clip_part + 0.15 * drift_part + 0.1 * gap_part +
                         0.2 * result.speech_continuity_score + 0.1 * click_part +
                         0.1 * energy_part + 0.15 * rms_part;
    result.final_quality_score = round_to(std::clamp(score, 0.0, 1.0), 4);

    if (!issues.empty()) {
        qa_logger().info("Final QA: %d issues (%d errors, %d warnings), score=%.3f",
                         static_cast<int>(issues.size()), result.error_count(),
                         result.warning_count(), result.final_quality_score);
    } else {
        qa_logger().debug("Final QA: passed (rms=%d, peak=%d, duration=%.1fs, score=%.3f)",
                          result.overall_rms, result.overall_peak, result.duration_sec,
                          result.final_quality_score);
    }
    return result;
}

namespace {

// Keeps the given order and any duplicates: {3, 7, 12} becomes "3, 7, 12".
std::string chunk_list(const std::vector<int>& chunks) {
    std::string out;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        out += (i > 0 ? ", " : "") + std::to_string(chunks[i]);
    }
    return out;
}

// The size passed to snprintf bounds the write, so an overlong number is cut off rather than
// written past the array.
std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

}  // namespace

// The measurements, score and log line come from the first call; the facts add errors and can
// change the pass flag, but they do not lower the score.
FinalQAResult FinalAudioQA::analyze(std::string_view pcm, const FinalRunFacts& facts) const {
    FinalQAResult result = analyze(pcm);
    constexpr double kNearlyEmptySec = 0.5;
    constexpr double kSlackSec = 3.0;
    std::vector<QAIssue>& issues = result.issues;
    // Nearly empty audio is reported once, under this category, and skips the comparison with the
    // expected duration.
    if (result.duration_sec < kNearlyEmptySec) {
        issues.push_back({"empty_audio", "error",
                          "The final audio is empty or nearly empty (" +
                              seconds_text(result.duration_sec) + " s).",
                          std::nullopt});
    } else if (facts.expected_duration_sec > 0.0) {
        const double ratio = result.duration_sec / facts.expected_duration_sec;
        // Both conditions must hold, so short texts are not failed for small absolute differences.
        // Expected 4 s and got 2 s is half the length but within the slack; expected 20 s and got
        // 10 s is an error.
        if ((ratio < 0.6 || ratio > 1.6) &&
            std::abs(result.duration_sec - facts.expected_duration_sec) > kSlackSec) {
            issues.push_back({"duration_mismatch", "error",
                              "The final audio lasts " + seconds_text(result.duration_sec) +
                                  " s; its text predicts about " +
                                  seconds_text(facts.expected_duration_sec) + " s.",
                              std::nullopt});
        }
    }
    if (!facts.rejected_chunks.empty()) {
        issues.push_back({"rejected_chunks", "error",
                          (facts.rejected_chunks.size() == 1 ? "Chunk " : "Chunks ") +
                              chunk_list(facts.rejected_chunks) +
                              " had no take that passed its checks; the audio needs attention.",
                          std::nullopt});
    }
    if (!facts.clipped_chunks.empty()) {
        issues.push_back({"source_clipping", "error",
                          (facts.clipped_chunks.size() == 1 ? "Chunk " : "Chunks ") +
                              chunk_list(facts.clipped_chunks) +
                              " clipped as the model sent them (before scaling).",
                          std::nullopt});
    }
    // The flag from the first call predates the issues added here, so it has to be derived again.
    result.passed = result.error_count() == 0;
    return result;
}

}  // namespace quillsong
