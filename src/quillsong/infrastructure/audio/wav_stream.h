#pragma once

// Block-wise WAV reading and writing, for work over a whole narration that must not hold it in
// memory (loudness measuring, delivery processing, encoding): a reader hands out the samples of a
// 16-bit PCM WAV file a block at a time; a writer appends blocks to a new WAV file that replaces
// its target atomically once complete.
//
//   WavBlockReader in(final_path);
//   WavBlockWriter out(delivered_path, {.sample_rate = in.sample_rate(), .channels = 1});
//   std::vector<std::int16_t> block;
//   while (in.read(block, 65536) > 0) { ...; out.write(block); }
//   out.commit();
//
// Each object belongs to one thread; separate objects are independent.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "quillsong/common/files.h"
#include "quillsong/infrastructure/audio/wav_writer.h"

namespace quillsong {

class WavBlockReader {
  public:
    // Opens the file and reads its headers. Errors: those of read_wav.
    explicit WavBlockReader(const std::filesystem::path& path);

    int sample_rate() const { return sample_rate_; }
    int channels() const { return channels_; }
    std::uint64_t total_samples() const { return total_samples_; }  // interleaved samples
    double duration_sec() const;

    // Replaces `block` with the next at most `max_samples` samples (a whole number of frames when
    // `max_samples` is one); returns how many, 0 at the end. RuntimeError "Cannot read file:
    // <path>" when the file ends early.
    std::size_t read(std::vector<std::int16_t>& block, std::size_t max_samples);

  private:
    std::filesystem::path path_;
    std::ifstream in_;
    int sample_rate_ = 0;
    int channels_ = 0;
    std::uint64_t total_samples_ = 0;
    std::uint64_t left_ = 0;
    std::string bytes_;
};

class WavBlockWriter {
  public:
    // Starts the temporary file next to `target` (its folder must exist). Errors: RuntimeError
    // "Cannot write file: <target> (<reason>)".
    WavBlockWriter(const std::filesystem::path& target, WavConfig cfg);

    void write(std::span<const std::int16_t> samples);
    // Completes the header, syncs and renames over the target. InvalidArgumentError when the
    // samples do not fit a WAV file's 32-bit sizes (about 24 hours at 24 kHz mono).
    void commit();

  private:
    PendingFile pending_;
    WavConfig cfg_;
    std::ofstream out_;
    std::uint64_t data_bytes_ = 0;
    std::string bytes_;
};

}  // namespace quillsong
