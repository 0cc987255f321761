/*
 * Turns 16-bit PCM into loudness, silence, continuity and click figures, then into issues, a pass
 * flag and a score. A buffer, a WAV file and a stream take the same path: a Measure is built from
 * the sample count, fed the samples in order and handed once to judge(), which closes it with
 * finish() and compares the figures with the thresholds. with_run_facts() comes last, adds errors
 * the samples cannot show and settles the pass flag again. Audio under 4 bytes skips measuring and
 * judging and starts from a default result.
 */
#include "quillsong/application/services/final_audio_qa.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "quillsong/common/decimal_text.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/logging.h"
#include "quillsong/infrastructure/audio/pcm_utils.h"
#include "quillsong/infrastructure/audio/wav_reader.h"

namespace quillsong {

namespace {

// At 120 a sample still belongs to a silence run; 121 ends it.
constexpr int kSilenceThreshold = 120;  // inclusive
constexpr int kFullScale = 32767;       // |sample| at or above counts as clipped
// A window is a dropout when its RMS is below this share of the mean over all windows: with a mean
// of 1000, a window at 140 is one and a window at 160 is not.
constexpr double kContinuityDrop = 0.15;
// Upper limit of the click window, in samples. Audio under 800 samples gets a shorter one, a
// quarter of its length.
constexpr std::size_t kClickWindowMax = 200;
constexpr std::size_t kBlockBytes = 1u << 20;  // what a file is read in

const Logger& qa_logger() {
    static const Logger logger("quillsong.final_audio_qa");
    return logger;
}

// The whole-number root of the mean square, as pcm_rms takes it.
int truncated_rms(std::uint64_t sum, std::size_t count) {
    return static_cast<int>(whole_rms(sum, count));
}

// Needs a non-empty vector, since the size is the divisor; the callers check that first.
double mean_of(const std::vector<int>& values) {
    double sum = 0.0;
    for (int v : values) {
        sum += v;
    }
    return sum / static_cast<double>(values.size());
}

}  // namespace

// Matches the exact severity text, so an issue with another wording would count neither here nor
// as a warning. The pass flag rests on this count.
int FinalQAResult::error_count() const {
    return static_cast<int>(std::count_if(issues.begin(), issues.end(),
                                          [](const QAIssue& i) { return i.severity == "error"; }));
}

int FinalQAResult::warning_count() const {
    return static_cast<int>(std::count_if(
        issues.begin(), issues.end(), [](const QAIssue& i) { return i.severity == "warning"; }));
}

// The measurements are rounded only in this copy; judge() compared the full values, so a figure
// may print equal to its limit and still have raised an issue.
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
    doc["errors"] = error_count();
    doc["warnings"] = warning_count();
    Json list = Json::array();
    for (const auto& issue : issues) {
        Json item;
        item["category"] = issue.category;
        item["severity"] = issue.severity;
        item["message"] = issue.message;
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

// The measurements of analyze(), taken sample by sample in one pass so that audio of any length
// can be fed in pieces: segments, silence runs, continuity windows and click windows only need
// what is in them, and the sample count is known up front (the click window depends on it).
class FinalAudioQA::Measure {
  public:
    // The rate is raised to at least 1 because the reserve below divides by it. At 24000 a segment
    // is 24000 samples, the shortest tail that counts is 12000 and a continuity window is 6000.
    // Continuity needs two whole windows, here 12000 samples; the click search needs a window of
    // at least 10, so at least 40 samples in all.
    Measure(int sample_rate, std::size_t total_samples, double max_click_amplitude)
        : rate_(static_cast<std::size_t>(std::max(1, sample_rate))),
          n_(total_samples),
          min_segment_(rate_ / 2),
          window_(rate_ / 4),
          continuity_(window_ >= 1 && n_ >= 2 * window_),
          click_window_(std::min(kClickWindowMax, n_ / 4)),
          clicks_(n_ >= 2 && click_window_ >= 10),
          max_click_amplitude_(max_click_amplitude) {
        // The flag also guards this division: at rates below 4 the window length is 0.
        if (continuity_) {
            window_rms_.reserve(n_ / window_);
        }
        segment_rms_.reserve(n_ / rate_ + 1);
        click_samples_.reserve(click_window_);
    }

    // Whole samples, in order; a trailing odd byte is left out.
    void feed(std::string_view pcm) {
        const char* data = pcm.data();
        // The odd byte is not kept for the next call, so every block but the last has to end on a
        // sample boundary; otherwise the bytes after it would pair up wrongly.
        const std::size_t count = pcm.size() / 2;
        for (std::size_t k = 0; k < count; ++k) {
            take(load_sample(data + 2 * k));
        }
    }

    // Call once, after the last sample: it adds the open segment, silence run and click window to
    // the running state, so a second call would count the tail again. At least one sample must
    // have been taken, since the count is a divisor.
    FinalQAResult finish(int sample_rate) {
        FinalQAResult result;
        // A tail of half a second or more becomes a segment of its own; a shorter one is left out
        // of drift and variance but stays in the overall RMS. At 24000, 60000 samples give two
        // full segments and a third of 12000. The test against 0 matters at rate 1, where
        // min_segment_ is 0.
        if (segment_count_ > 0 && segment_count_ >= min_segment_) {
            segment_rms_.push_back(truncated_rms(segment_squares_, segment_count_));
        }
        if (in_silence_ && index_ - silence_start_ > longest_) {
            longest_ = index_ - silence_start_;  // open at the end: no position
        }
        if (clicks_ && !click_found_ && !click_samples_.empty()) {
            click_window_done(false);
        }
        const std::size_t n = index_;
        result.duration_sec = static_cast<double>(n) / static_cast<double>(sample_rate);
        result.overall_rms = truncated_rms(total_squares_, n);
        result.overall_peak = peak_;
        result.clipping_ratio = static_cast<double>(clipped_) / static_cast<double>(n);
        // Largest distance of a segment from the overall RMS, as a share of it: an overall 1000
        // with segments at 900 and 1400 gives 0.4. A single segment has nothing to be compared
        // with, and the drift stays 0.
        if (result.overall_rms > 0 && segment_rms_.size() > 1) {
            double drift = 0.0;
            for (int rms : segment_rms_) {
                drift = std::max(drift, std::abs(rms - result.overall_rms) /
                                            static_cast<double>(result.overall_rms));
            }
            result.max_loudness_drift = drift;
        }
        result.max_silence_gap_sec =
            static_cast<double>(longest_) / static_cast<double>(sample_rate);
        // The two lengths differ only when the run still open at the end won above, and then the
        // position stays unset. Runs of 24000 inside and 30000 at the end leave 24000 recorded
        // against a longest of 30000.
        if (recorded_length_ == longest_) {
            gap_position_sec =
                static_cast<double>(recorded_start_) / static_cast<double>(sample_rate);
        }
        if (continuity_ && !window_rms_.empty()) {
            const double mean = mean_of(window_rms_);
            // When every window has RMS 0 there is no level to measure drops against, and the
            // score keeps its default of 1.0.
            if (mean != 0.0) {
                const auto drops =
                    std::count_if(window_rms_.begin(), window_rms_.end(),
                                  [&](int rms) { return rms < kContinuityDrop * mean; });
                // One dropout among ten windows gives 0.9.
                result.speech_continuity_score =
                    std::max(0.0, 1.0 - static_cast<double>(drops) /
                                            static_cast<double>(window_rms_.size()));
            }
        }
        result.click_pop_detected = click_found_;
        if (segment_rms_.size() > 1) {
            const double mean = mean_of(segment_rms_);
            if (mean > 0.0) {
                // Standard deviation of the segment RMS values divided by their mean, which makes
                // it independent of the overall level. Segments at 1000 and 2000 have mean 1500
                // and deviation 500, giving 0.333.
                double squares = 0.0;
                for (int rms : segment_rms_) {
                    squares += (rms - mean) * (rms - mean);
                }
                result.segment_energy_variance =
                    std::sqrt(squares / static_cast<double>(segment_rms_.size())) / mean;
            }
        }
        return result;
    }

    std::optional<double> gap_position_sec;  // set by finish(): where the longest gap starts

  private:
    // Every tracker sees the sample while index_ still holds its zero-based position; the index
    // moves on only at the end, and the silence lengths rely on that.
    void take(int s) {
        // The sums need 64 bits: one second of full-scale samples at 24000 already adds up to
        // about 2.6e13.
        const auto square = static_cast<std::uint64_t>(static_cast<std::int64_t>(s) * s);
        const int a = std::abs(s);
        // One-second segments; their sums give the overall loudness too.
        segment_squares_ += square;
        total_squares_ += square;
        // The peak can reach 32768, because the most negative 16-bit sample is made positive as an
        // int. That sample counts as clipped too.
        peak_ = std::max(peak_, a);
        clipped_ += a >= kFullScale ? 1 : 0;
        if (++segment_count_ == rate_) {
            segment_rms_.push_back(truncated_rms(segment_squares_, segment_count_));
            segment_squares_ = 0;
            segment_count_ = 0;
        }
        // Silence gaps: only a run ended by a louder sample is recorded with its start.
        if (a > kSilenceThreshold) {
            if (in_silence_) {
                // The louder sample at index_ is not part of the run: silence from 100, ended at
                // 350, is 250 samples long. Among runs of equal length the earliest keeps its
                // position.
                const std::size_t length = index_ - silence_start_;
                if (length > longest_) {
                    longest_ = length;
                    recorded_start_ = silence_start_;
                    recorded_length_ = length;
                }
                in_silence_ = false;
            }
        } else if (!in_silence_) {
            in_silence_ = true;
            silence_start_ = index_;
        }
        // Speech continuity over quarter-second windows (whole windows only).
        if (continuity_) {
            window_squares_ += square;
            if (++window_count_ == window_) {
                window_rms_.push_back(truncated_rms(window_squares_, window_count_));
                window_squares_ = 0;
                window_count_ = 0;
            }
        }
        // Clicks: the local RMS changes only where a full window starts, so each window's
        // largest jump decides for all of its samples.
        if (clicks_ && !click_found_) {
            click_samples_.push_back(static_cast<std::int16_t>(s));
            if (click_samples_.size() == click_window_) {
                click_window_done(true);
            }
        }
        ++index_;
    }

    // Compares the largest step between neighbouring samples with the RMS of the window. A lone
    // spike of 10000 among 200 samples that are otherwise 0 gives an RMS of 707; the step of 10000
    // exceeds 8 times that, 5656, and counts as a click. The buffer must not be empty, as back()
    // is read below.
    void click_window_done(bool full) {
        std::uint64_t squares = 0;
        for (const std::int16_t v : click_samples_) {
            squares += static_cast<std::uint64_t>(static_cast<std::int64_t>(v) * v);
        }
        // A short tail keeps the RMS of the last full window: its few squares divided by a whole
        // window's length would come out too low and make ordinary steps look like clicks.
        if (click_begin_ == 0 || full) {
            local_rms_ = truncated_rms(squares, click_window_);
        }
        int largest = 0;
        for (std::size_t k = 0; k < click_samples_.size(); ++k) {
            if (click_begin_ + k == 0) {
                continue;
            }
            // The last sample of the window before is carried over, so a jump exactly on a window
            // border is seen too.
            const int before = k == 0 ? previous_sample_ : click_samples_[k - 1];
            largest = std::max(largest, std::abs(click_samples_[k] - before));
        }
        // With a local RMS of 0 there is no scale for a jump, so such a window reports no click.
        if (local_rms_ > 0 && largest > local_rms_ * max_click_amplitude_) {
            click_found_ = true;
        }
        previous_sample_ = click_samples_.back();
        click_begin_ += click_samples_.size();
        click_samples_.clear();
    }

    // Declaration order is initialisation order, and later members are computed from earlier ones:
    // window_ from rate_, continuity_ from window_ and n_, clicks_ from click_window_. Moving one
    // up would read a value not yet set.
    const std::size_t rate_;
    const std::size_t n_;
    const std::size_t min_segment_;
    const std::size_t window_;
    const bool continuity_;
    const std::size_t click_window_;
    const bool clicks_;
    const double max_click_amplitude_;

    // Samples taken so far; once feeding ends, this is the length that duration and ratios use.
    std::size_t index_ = 0;
    std::uint64_t total_squares_ = 0;
    std::size_t clipped_ = 0;
    int peak_ = 0;
    std::uint64_t segment_squares_ = 0;
    std::size_t segment_count_ = 0;
    std::vector<int> segment_rms_;
    bool in_silence_ = false;
    std::size_t silence_start_ = 0;
    // May also come from the run still open at the end, while the recorded pair below belongs to
    // runs closed by a louder sample.
    std::size_t longest_ = 0;
    std::size_t recorded_start_ = 0;
    std::size_t recorded_length_ = 0;
    std::uint64_t window_squares_ = 0;
    std::size_t window_count_ = 0;
    std::vector<int> window_rms_;
    std::vector<std::int16_t> click_samples_;
    // Position in the audio of the first sample held in click_samples_.
    std::size_t click_begin_ = 0;
    int previous_sample_ = 0;
    int local_rms_ = 0;
    bool click_found_ = false;
};

FinalQAResult FinalAudioQA::analyze(std::string_view pcm) const {
    // Guarantees at least two samples, so finish() has no zero count to divide by.
    if (pcm.size() < 4) {
        return FinalQAResult{};
    }
    Measure measure(sample_rate_, pcm.size() / 2, thresholds_.max_click_amplitude);
    measure.feed(pcm);
    return judge(measure);
}

FinalQAResult FinalAudioQA::analyze_file(const std::filesystem::path& wav_path) const {
    return analyze_samples(wav_path, {});
}

FinalQAResult FinalAudioQA::analyze_file(const std::filesystem::path& wav_path,
                                         const FinalRunFacts& facts,
                                         const std::function<void(std::string_view)>& also) const {
    return with_run_facts(analyze_samples(wav_path, also), facts);
}

FinalQAResult FinalAudioQA::analyze_samples(
    const std::filesystem::path& wav_path,
    const std::function<void(std::string_view)>& also) const {
    // The header gives the length the measure is sized by; the samples are read once.
    std::ifstream header(wav_path, std::ios::binary);
    if (!header) {
        throw RuntimeError("Cannot read file: " + wav_path.string());
    }
    const std::uint64_t bytes = read_wav_layout(header, wav_path.string()).data_size;
    header.close();
    if (bytes < 4) {
        return FinalQAResult{};
    }
    Measure measure(sample_rate_, static_cast<std::size_t>(bytes / 2),
                    thresholds_.max_click_amplitude);
    read_wav_blocks(wav_path, kBlockBytes, [&measure, &also](std::string_view block) {
        measure.feed(block);
        if (also) {
            also(block);
        }
    });
    return judge(measure);
}

// The byte count has to match what will be fed, because the click window and the continuity check
// are fixed from it here.
FinalAudioQA::Stream::Stream(const FinalAudioQA& qa, std::uint64_t total_bytes) : qa_(qa) {
    if (total_bytes >= 4) {
        measure_ =
            std::make_unique<Measure>(qa.sample_rate_, static_cast<std::size_t>(total_bytes / 2),
                                      qa.thresholds_.max_click_amplitude);
    }
}

// Defined here because the header only declares Measure, and unique_ptr needs the complete type to
// delete it.
FinalAudioQA::Stream::~Stream() = default;

void FinalAudioQA::Stream::feed(std::string_view pcm) {
    if (measure_) {
        measure_->feed(pcm);
    }
}

// Call once, like Measure::finish(). Without a measure the default result has duration 0, which
// with_run_facts() reports as empty audio.
FinalQAResult FinalAudioQA::Stream::finish(const FinalRunFacts& facts) {
    return with_run_facts(measure_ ? qa_.judge(*measure_) : FinalQAResult{}, facts);
}

// Uses up the measure. Only clipping and drift can become errors here; the other checks warn, so
// they cannot fail the audio by themselves.
FinalQAResult FinalAudioQA::judge(Measure& measure) const {
    const FinalQAThresholds& t = thresholds_;
    FinalQAResult result = measure.finish(sample_rate_);
    auto& issues = result.issues;
    // With the default limit of 0.001, a ratio of 0.003 warns and 0.006 is an error.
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
        // Set by the finish() call above; empty when the longest gap runs to the end of the audio.
        const std::optional<double> position = measure.gap_position_sec;
        issues.push_back({"silence_gap", "warning",
                          "Silence gap of " + fixed_text(result.max_silence_gap_sec, 2) +
                              "s exceeds " + fixed_text(t.max_silence_gap_sec, 1) + "s limit.",
                          position});
    }
    // The target must not be 0, as it divides the deviation. With 1600 and a tolerance of 0.25, an
    // RMS of 1200 is just allowed and 1199 warns.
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
    result.passed = result.error_count() == 0;

    // Each part falls from 1 towards 0 as its figure worsens. Clipping has the steepest slope: a
    // ratio of 0.001 halves its part and 0.002 empties it, while a silence gap empties its part at
    // 2 seconds.
    const double clip_part = std::max(0.0, 1.0 - result.clipping_ratio * 500);
    const double drift_part = std::max(0.0, 1.0 - result.max_loudness_drift);
    const double gap_part = std::max(0.0, 1.0 - result.max_silence_gap_sec * 0.5);
    const double click_part = result.click_pop_detected ? 0.8 : 1.0;
    const double energy_part = std::max(0.0, 1.0 - result.segment_energy_variance);
    const double rms_part =
        result.overall_rms > 0 ? std::max(0.0, 1.0 - std::abs(result.overall_rms - target) / target)
                               : 1.0;
    // The weights add up to 1, so flawless figures score 1.0, and a click costs 0.02. The pass
    // flag does not depend on the score.
    const double score = 0.2 * clip_part + 0.15 * drift_part + 0.1 * gap_part +
                         0.2 * result.speech_continuity_score + 0.1 * click_part +
                         0.1 * energy_part + 0.15 * rms_part;
    result.final_quality_score = round_to(std::clamp(score, 0.0, 1.0), 4);

    // Logged before with_run_facts() runs, so the errors added there are not in these counts.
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

std::string chunk_list(const std::vector<int>& chunks) {
    std::string out;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        out += (i > 0 ? ", " : "") + std::to_string(chunks[i]);
    }
    return out;
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

}  // namespace

FinalQAResult FinalAudioQA::analyze(std::string_view pcm, const FinalRunFacts& facts) const {
    return with_run_facts(analyze(pcm), facts);
}

FinalQAResult FinalAudioQA::analyze_file(const std::filesystem::path& wav_path,
                                         const FinalRunFacts& facts) const {
    // The empty third argument picks the overload with the extra reader; without it this would
    // call itself.
    return analyze_file(wav_path, facts, {});
}

// Adds errors but leaves final_quality_score alone, so a run can fail with a high score.
FinalQAResult FinalAudioQA::with_run_facts(FinalQAResult result, const FinalRunFacts& facts) {
    constexpr double kNearlyEmptySec = 0.5;
    constexpr double kSlackSec = 3.0;
    std::vector<QAIssue>& issues = result.issues;
    // A nearly empty final gets this one issue only; the duration comparison is skipped, as it
    // would report the same thing twice.
    if (result.duration_sec < kNearlyEmptySec) {
        issues.push_back({"empty_audio", "error",
                          "The final audio is empty or nearly empty (" +
                              seconds_text(result.duration_sec) + " s).",
                          std::nullopt});
    } else if (facts.expected_duration_sec > 0.0) {
        const double ratio = result.duration_sec / facts.expected_duration_sec;
        // The slack spares short texts: 2 s against an expected 4 s is a ratio of 0.5 but only 2 s
        // off, while 10 s against 20 s is reported.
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
    // Scaling lowers the peaks, so this damage need not show in the clipping ratio of the final
    // samples.
    if (!facts.clipped_chunks.empty()) {
        issues.push_back({"source_clipping", "error",
                          (facts.clipped_chunks.size() == 1 ? "Chunk " : "Chunks ") +
                              chunk_list(facts.clipped_chunks) +
                              " clipped as the model sent them (before scaling).",
                          std::nullopt});
    }
    // judge() set the flag before these errors were added, so it is worked out again.
    result.passed = result.error_count() == 0;
    return result;
}

}  // namespace quillsong
