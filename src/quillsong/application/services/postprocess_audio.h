#pragma once

// PostprocessAudio: turns the accepted chunk buffers of a run into the final narration file. It
// trims near-silence at the ends of every chunk, joins the chunks with 80 ms crossfades,
// normalises the whole to the target loudness once more and writes the final WAV.
//
// Holds one WavAssembler (the run's audio format) and nothing else; one per run, one thread at a
// time. export_final_output works on views of the caller's buffers and builds the final buffer
// once: its peak memory is the callers' chunks plus one final buffer. export_final_from_files does
// the same from the chunk files in about one chunk's memory (a run's way).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillsong/infrastructure/audio/wav_writer.h"

namespace quillsong {

inline constexpr int kDefaultTrimThreshold = 120;
inline constexpr int kDefaultTrimKeepMs = 20;

// What export_final_output wrote.
struct PostprocessResult {
    std::string merged_pcm;  // the final, normalised PCM that was written
    std::optional<std::filesystem::path> output_path;
    int input_segment_count = 0;  // buffers the caller passed, empty ones included
    double output_duration_sec = 0.0;
    int output_rms = 0;
    int output_peak = 0;
};

// Where export_final_from_files hands the final's samples as it writes them.
struct FinalPcmTap {
    std::function<void(std::uint64_t data_bytes)> begin;
    std::function<void(std::string_view block)> block;
};

class PostprocessAudio {
  public:
    explicit PostprocessAudio(WavAssembler assembler) : assembler_(assembler) {}

    const WavAssembler& assembler() const { return assembler_; }

    // Trims every non-empty buffer (threshold `trim_threshold`, 20 ms margin; empty buffers are
    // dropped, all-quiet ones become empty and add nothing), joins them with crossfades,
    // normalises to `target_rms` (gain 0.25..4.0), writes the WAV atomically and reports it.
    // Errors: those of write_wav.
    PostprocessResult export_final_output(std::span<const std::string_view> parts,
                                          const std::filesystem::path& output_path,
                                          int crossfade_ms = kDefaultCrossfadeMs,
                                          int target_rms = kDefaultTargetRms,
                                          int trim_threshold = kDefaultTrimThreshold) const;
    PostprocessResult export_final_output(const std::vector<std::string>& parts,
                                          const std::filesystem::path& output_path,
                                          int crossfade_ms = kDefaultCrossfadeMs,
                                          int target_rms = kDefaultTargetRms,
                                          int trim_threshold = kDefaultTrimThreshold) const;

    // export_final_output of the chunk files in order (PCM16 WAV files as the run writes them;
    // files without samples are left out as empty buffers are), streamed: the chunks are read
    // one at a time, twice (the loudness of the whole, then the gained samples into the file),
    // and the final is written piece by piece, so memory stays at about one chunk whatever the
    // narration's length. The file and every figure are those export_final_output gives for the
    // same chunks; `merged_pcm` stays empty. Errors: those of read_wav and write_wav.
    // `tap`, when given, is told the final's sample byte count before anything is written and
    // then handed every block of samples, in order, as it goes into the file: what must read the
    // final (its check, loudness and digest) reads it as it is made instead of from the disk.
    PostprocessResult export_final_from_files(const std::vector<std::filesystem::path>& chunk_files,
                                              const std::filesystem::path& output_path,
                                              int crossfade_ms = kDefaultCrossfadeMs,
                                              int target_rms = kDefaultTargetRms,
                                              int trim_threshold = kDefaultTrimThreshold,
                                              const FinalPcmTap* tap = nullptr) const;

    // The samples from (first sample louder than `threshold`) − margin to (last such sample) + 1
    // + margin, margin = keep_ms ÷ 1000 × rate × channels samples; empty when no sample is
    // louder. An empty buffer, a width other than 2 or a buffer without a complete sample comes
    // back unchanged. A trailing odd byte is dropped.
    std::string trim_silence(std::string_view pcm, int threshold = kDefaultTrimThreshold,
                             int keep_ms = kDefaultTrimKeepMs) const;
    // The same, as a view into `pcm`.
    std::string_view trim_silence_view(std::string_view pcm, int threshold = kDefaultTrimThreshold,
                                       int keep_ms = kDefaultTrimKeepMs) const;

    // Empty bytes for an empty list, else smooth_chunk_transitions.
    std::string merge_audio_segments(std::span<const std::string_view> parts,
                                     int crossfade_ms = kDefaultCrossfadeMs) const;
    // The assembler's merge_pcm_crossfade.
    std::string smooth_chunk_transitions(std::span<const std::string_view> parts,
                                         int crossfade_ms = kDefaultCrossfadeMs) const;
    // The assembler's normalize_final.
    std::string normalize_loudness(std::string_view pcm, int target_rms = kDefaultTargetRms) const;
    // smooth_chunk_transitions, then normalize_loudness; no trimming and no file.
    std::string merge_and_normalize(std::span<const std::string_view> parts,
                                    int crossfade_ms = kDefaultCrossfadeMs,
                                    int target_rms = kDefaultTargetRms) const;

  private:
    // Trims and joins the chunk files as merge_audio_segments does, handing the joined audio to
    // `emit` in order; returns its byte count.
    std::uint64_t join_files(const std::vector<std::filesystem::path>& chunk_files,
                             int crossfade_ms, int trim_threshold,
                             const std::function<void(std::string_view)>& emit) const;

    WavAssembler assembler_;
};

}  // namespace quillsong
