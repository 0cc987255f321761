#pragma once

// FinalAudioQA: the last check of a run, over the final PCM after trimming, crossfading and
// normalisation. It looks for what only shows once the chunks are joined (clipping, loudness
// wandering over the timeline, long silent gaps, overall loudness away from the target, dropouts
// inside speech, clicks, uneven energy between seconds) and returns a result with a pass flag,
// measurements, issues and a composite score. The result never stops or changes a run; the run
// trace stores its to_dict() under "final_audio_qa".
//
// Stateless apart from its construction values; one per run. Never fails on audio content. Reads
// the caller's buffer without copying it: a few linear passes, the click search stops at the
// first click.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillsong/common/json.h"

namespace quillsong {

struct FinalQAThresholds {
    double max_clipping_ratio = 0.001;  // above 5x this clipping is an error
    double max_loudness_drift = 0.35;   // above 2x this drift is an error
    double max_silence_gap_sec = 1.0;
    int target_rms = 1600;
    double rms_tolerance = 0.25;
    double min_speech_continuity = 0.85;
    double max_click_amplitude = 8.0;  // a jump above this many times the local RMS is a click
    double max_energy_variance = 0.4;
};

struct QAIssue {
    std::string category;  // "clipping", "loudness_drift", "silence_gap", "rms_deviation",
                           // "speech_continuity", "click_pop", "energy_variance"
    std::string severity;  // "error" or "warning"
    std::string message;
    std::optional<double> position_sec;  // only silence gaps carry one
};

struct FinalQAResult {
    bool passed = true;
    int overall_rms = 0;
    int overall_peak = 0;
    double duration_sec = 0.0;
    double clipping_ratio = 0.0;
    double max_loudness_drift = 0.0;
    double max_silence_gap_sec = 0.0;
    double speech_continuity_score = 1.0;
    bool click_pop_detected = false;
    double segment_energy_variance = 0.0;
    double final_quality_score = 1.0;
    std::vector<QAIssue> issues;

    int error_count() const;
    int warning_count() const;

    // "passed", "overall_rms", "overall_peak", "duration_sec" (3 decimals), "clipping_ratio" (6),
    // "max_loudness_drift" (4), "max_silence_gap_sec" (3), "speech_continuity_score" (4),
    // "click_pop_detected", "segment_energy_variance" (4), "final_quality_score" (4), "errors",
    // "warnings", "issues" (each "category", "severity", "message" and, when known,
    // "position_sec" with 3 decimals).
    Json to_dict() const;
};

// What the run knows about its final beyond the samples. With these the check also fails a final
// that is empty or nearly so ("empty_audio"), one much shorter or longer than its text predicts
// ("duration_mismatch": outside 0.6x-1.6x and more than 3 s away), one holding rejected chunks
// ("rejected_chunks"), and one whose chunks clipped before they were scaled down
// ("source_clipping") - all errors.
struct FinalRunFacts {
    double expected_duration_sec = 0.0;  // 0: unknown, not checked
    std::vector<int> rejected_chunks;    // 1-based chunk numbers
    std::vector<int> clipped_chunks;     // chunks whose kept take clipped as the model sent it
};

class FinalAudioQA {
    class Measure;

  public:
    explicit FinalAudioQA(int sample_rate = 24000, int sample_width = 2,
                          FinalQAThresholds thresholds = {});

    int sample_rate() const { return sample_rate_; }
    int sample_width() const { return sample_width_; }
    const FinalQAThresholds& thresholds() const { return thresholds_; }

    // Measures the buffer as 16-bit samples whatever the configured width. A buffer shorter than
    // 4 bytes passes at once with zero measurements and score 1.0. Logs a summary to
    // "quillsong.final_audio_qa" (info with issues, debug without).
    FinalQAResult analyze(std::string_view pcm) const;
    // The same, then the run's own checks (see FinalRunFacts).
    FinalQAResult analyze(std::string_view pcm, const FinalRunFacts& facts) const;

    // analyze() of a WAV file's samples, read in blocks of 1 MiB: the same figures whatever the
    // length, in memory of about one block plus a few numbers per second of audio. Errors: those
    // of read_wav.
    FinalQAResult analyze_file(const std::filesystem::path& wav_path) const;
    FinalQAResult analyze_file(const std::filesystem::path& wav_path,
                               const FinalRunFacts& facts) const;
    // The same, handing every block of the file's sample bytes, in order, to `also` as it is
    // read: what else must read the final (its loudness, its digest) reads it in the same pass.
    FinalQAResult analyze_file(const std::filesystem::path& wav_path, const FinalRunFacts& facts,
                               const std::function<void(std::string_view)>& also) const;

    // analyze() of audio handed over in pieces as it is made (a final being written): sized by
    // the byte count the whole will have, fed every block of sample bytes in order (whole
    // samples), then finished with the run's facts. The figures are analyze_file's for the file
    // those bytes make. One thread; the FinalAudioQA must outlive it.
    class Stream {
      public:
        Stream(const FinalAudioQA& qa, std::uint64_t total_bytes);
        ~Stream();
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;
        void feed(std::string_view pcm);
        FinalQAResult finish(const FinalRunFacts& facts);

      private:
        const FinalAudioQA& qa_;
        std::unique_ptr<Measure> measure_;  // absent for fewer than 4 bytes
    };

  private:
    FinalQAResult analyze_samples(const std::filesystem::path& wav_path,
                                  const std::function<void(std::string_view)>& also) const;
    FinalQAResult judge(Measure& measure) const;
    static FinalQAResult with_run_facts(FinalQAResult result, const FinalRunFacts& facts);

    int sample_rate_;
    int sample_width_;
    FinalQAThresholds thresholds_;
};

}  // namespace quillsong
