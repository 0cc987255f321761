#pragma once

// LoudnessMeter: measures the loudness figures of a whole file (LoudnessFigures) as its samples
// are fed block by block, so a narration of any length is measured in constant memory apart from
// one small value per 50 ms window. Integrated loudness, loudness range, sample peak and true peak
// come from libebur128 (ITU-R BS.1770-4, EBU R128, EBU Tech 3341/3342); RMS and noise floor are
// computed alongside. A mono file is measured as one front channel, as BS.1770 defines it: a
// 997 Hz sine at −20 dBFS reads −23.0 LUFS.
//
//   LoudnessMeter meter(24000, 1);
//   meter.add(block);            // any number of times, interleaved samples
//   LoudnessFigures f = meter.figures();
//
// One thread per meter. Errors: RuntimeError "Cannot measure loudness (...)" when libebur128
// refuses the format or runs out of memory, and for a format beyond what it measures (above
// 768,000 Hz, 64 channels or 6,144,000 samples a second), which is refused before libebur128
// sees it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <queue>
#include <vector>

#include "quillsong/domain/value_objects/loudness_figures.h"

namespace quillsong {

// Whether a meter measures the true peak. It is most of a meter's work (libebur128 oversamples
// every sample four times), so a measurement that no target's limit or aim reads skips it; its
// true_peak_dbtp is then NaN ("not measured").
enum class TruePeak { kMeasure, kSkip };

class LoudnessMeter {
  public:
    LoudnessMeter(int sample_rate, int channels, TruePeak true_peak = TruePeak::kMeasure);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    // Interleaved samples; a block may end inside a frame (the rest comes with the next block).
    void add(std::span<const std::int16_t> samples);
    // Interleaved samples in −1..1 (what decoders give).
    void add(std::span<const float> samples);

    // The number of frames the whole will have, when known before the first add: the noise
    // floor then needs only the quietest windows as they come (a few kilobytes an hour) instead
    // of every window of the audio.
    void expect_frames(std::uint64_t frames);

    // The figures of everything added so far.
    LoudnessFigures figures() const;

  private:
    void add_frames(const float* frames, std::size_t count);

    struct State;  // libebur128's state
    std::unique_ptr<State> state_;
    int sample_rate_;
    int channels_;
    bool true_peak_;
    std::size_t window_frames_;     // 50 ms
    std::vector<float> carry_;      // samples of an unfinished frame
    std::vector<float> frames_;     // a split frame joined with the next block
    std::vector<float> converted_;  // 16-bit samples as floats
    double sum_squares_ = 0.0;      // over all samples
    std::uint64_t samples_ = 0;
    double window_sum_ = 0.0;  // the open 50 ms window
    std::size_t window_filled_ = 0;
    std::vector<float> window_mean_squares_;  // every window's, without expect_frames
    std::size_t windows_ = 0;                 // windows measured
    std::size_t quietest_kept_ = 0;           // with expect_frames: how many quietest are kept
    std::priority_queue<float> quietest_;     // the quietest windows' so far, loudest on top
};

// Measures a 16-bit PCM WAV file, reading it in blocks. Errors: those of WavBlockReader.
LoudnessFigures measure_wav_loudness(const std::filesystem::path& path,
                                     TruePeak true_peak = TruePeak::kMeasure);

// 20·log10(linear), minus infinity for 0.
double to_db(double linear);

}  // namespace quillsong
