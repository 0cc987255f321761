#pragma once

// AudioMerger: the validating entry point for joining chunk audio. It drops empty buffers,
// checks the arguments and every buffer's length before anything is joined, then concatenates or
// crossfades with its WavAssembler. Holds a copy of the assembler; stateless otherwise.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillsong/infrastructure/audio/wav_writer.h"

namespace quillsong {

class AudioMerger {
  public:
    explicit AudioMerger(WavAssembler wav) : wav_(wav) {}

    const WavAssembler& wav() const { return wav_; }

    // Drops empty buffers; none left gives empty bytes, one left comes back unchanged. Otherwise
    // fails with InvalidArgumentError "crossfade_ms must be >= 0", "sample_width must be > 0" or
    // "Chunk #<i> has invalid PCM length <n> for sample_width <w>" (i counts the non-empty
    // buffers from 1), then concatenates when `use_crossfade` is false or `crossfade_ms` is 0 and
    // crossfades otherwise.
    std::string merge_chunks(std::span<const std::string_view> parts,
                             int crossfade_ms = kDefaultCrossfadeMs,
                             bool use_crossfade = true) const;
    std::string merge_chunks(const std::vector<std::string>& parts,
                             int crossfade_ms = kDefaultCrossfadeMs,
                             bool use_crossfade = true) const;

    // merge_chunks with crossfades on.
    std::string merge_pcm(const std::vector<std::string>& parts,
                          int crossfade_ms = kDefaultCrossfadeMs) const;

  private:
    WavAssembler wav_;
};

}  // namespace quillsong
