#pragma once

// A pause-aware downward expander: brings the pauses of a narration down to a floor (about −65
// dBFS RMS for ACX: quiet room tone, not digital silence) while leaving every sample of speech
// exactly as it was. It does not act on the level sample by sample, as a gate would, but on
// whole pauses, found by a speech-presence measure over 10 ms frames:
//
//   - a frame is speech when its RMS is above a threshold set between the file's speech level
//     (the 95th percentile of the frame levels) and its noise (the 10th percentile): 6 dB over
//     the noise, at least 40 dB and at most 15 dB under the speech;
//   - a pause is a run of frames without speech, shortened by 20 ms before the next word starts
//     (the attack: no onset is touched) and 50 ms after the last word ends (the release: no
//     tail is touched); what is left must last at least 40 ms, so the short gaps between words
//     are quieted too;
//   - each pause gets one gain that brings its RMS to the floor (never a lift: a pause already
//     under the floor stays as it is), reached through 10 ms ramps at its edges.
//
//   const PauseExpanderPlan plan = plan_pause_expander(final_wav, -65.0 - gain_db);
//   plan.apply(samples, first_frame, channels);   // multiplies the pauses' samples in place
//
// The plan holds 10 ms of levels per second of audio while it is made and then one entry per
// pause, so an hour-long narration needs little memory. Stateless functions; a plan is a value.
// Errors: those of reading the WAV file.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace quillsong {

struct QuietPause {
    std::uint64_t start = 0;  // first frame (sample per channel) of the pause
    std::uint64_t end = 0;    // one past its last
    double gain = 1.0;        // linear, at most 1
};

struct PauseExpanderPlan {
    double threshold_dbfs = 0.0;  // the speech-presence threshold, in the source's terms
    double floor_dbfs = 0.0;      // what each pause is brought to, in the source's terms
    std::uint64_t ramp_frames = 0;
    std::vector<QuietPause> pauses;  // in order, apart

    // The expander's gain at a frame: 1 in speech, the pause's gain inside a pause, ramped at its
    // edges.
    double gain_at(std::uint64_t frame) const;
    // Multiplies interleaved samples that start at `first_frame` by the gain.
    void apply(std::span<double> samples, std::uint64_t first_frame, int channels) const;
    // The number of frames in pauses that are turned down.
    std::uint64_t quieted_frames() const;
};

// The mean squares (over full scale) of a WAV file's consecutive 10 ms stretches, read in
// blocks, the last one shorter; `frames_per_level` and `total_frames` are set.
std::vector<double> frame_mean_squares(const std::filesystem::path& wav,
                                       std::uint64_t& frames_per_level,
                                       std::uint64_t& total_frames);

// The plan for a 16-bit PCM WAV file, with the floor given in the file's own terms (the
// delivery's target floor minus the gain that will be applied).
PauseExpanderPlan plan_pause_expander(const std::filesystem::path& wav, double floor_dbfs);

// The same from 10 ms frame levels (mean squares over full scale; 0 for silence), for tests and
// callers that measured them already. `frames_per_level` frames make one level.
PauseExpanderPlan plan_pause_expander(const std::vector<double>& mean_squares,
                                      std::uint64_t frames_per_level, std::uint64_t total_frames,
                                      double floor_dbfs);

}  // namespace quillsong
