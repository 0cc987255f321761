#pragma once

// WavAssembler: writes PCM16 as canonical WAV files, atomically, and joins chunk audio, plainly
// or with linear crossfades. It holds its audio format and nothing else; one per run, used by
// one thread at a time (separate assemblers on separate threads are fine).

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillsong/config/settings.h"

namespace quillsong {

// The audio format of the files written: 24000 Hz, mono, 2-byte samples by default.
struct WavConfig {
    int sample_rate = 24000;
    int channels = 1;
    int sample_width = 2;  // bytes per sample
};

inline constexpr int kDefaultCrossfadeMs = 80;
inline constexpr int kDefaultTargetRms = 1600;

class WavAssembler {
  public:
    explicit WavAssembler(WavConfig cfg = {}) : cfg_(cfg) {}
    // The run's speech configuration carries the same three fields.
    explicit WavAssembler(const config::TTSConfig& tts)
        : cfg_{tts.sample_rate, tts.channels, tts.sample_width} {}

    const WavConfig& cfg() const { return cfg_; }

    // Writes `pcm` as a WAV file at `path`: a uniquely named temporary file in the target's
    // folder (".<name>.tmp.<unique>", see temp_file_template) is written, flushed and fsynced,
    // then renamed over the target, so the target either keeps its old content or holds the
    // complete new file. Creates missing parent
    // folders. Errors: RuntimeError "Output path is a directory: <path>" (nothing created);
    // InvalidArgumentError "sample_width must be > 0" and "PCM byte length (<n>) is not aligned
    // to sample_width (<w>)" (no file made; the parent folder may have been created);
    // RuntimeError "Cannot write WAV file: <path> (<reason>)" for file-system failures, after the
    // temporary file has been removed.
    void write_wav(const std::filesystem::path& path, std::string_view pcm) const;

    // Plain concatenation in order; empty for an empty list.
    std::string merge_pcm(std::span<const std::string_view> parts) const;
    std::string merge_pcm(const std::vector<std::string>& parts) const;

    // Joins the parts with linear crossfades of `crossfade_ms`. At every join where both the
    // audio joined so far and the next part hold at least N = rate × crossfade ÷ 1000 × channels
    // samples, the last N samples so far are mixed with the next part's first N:
    // (1 − t)·a + t·b with t = k ÷ (N − 1), truncated toward zero; shorter parts are appended
    // plainly. Each mixed join makes the result N samples shorter than the concatenation. Falls
    // back to concatenation when the width is not 2 or N ≤ 1.
    // Runs in time linear in the total length: the output is allocated once and each join mixes
    // the tail in place.
    std::string merge_pcm_crossfade(std::span<const std::string_view> parts,
                                    int crossfade_ms = kDefaultCrossfadeMs) const;
    std::string merge_pcm_crossfade(const std::vector<std::string>& parts,
                                    int crossfade_ms = kDefaultCrossfadeMs) const;

    // rms_normalize with this format, the target as a whole number and gain limits 4.0 and 0.25.
    std::string normalize_chunk(std::string_view pcm, int target_rms = kDefaultTargetRms) const;
    std::string normalize_final(std::string_view pcm, int target_rms = kDefaultTargetRms) const;
    // normalize_final on the caller's buffer (no second buffer for a long narration).
    void normalize_final_in_place(std::string& pcm, int target_rms = kDefaultTargetRms) const;

  private:
    WavConfig cfg_;
};

// Writes one WAV file piece by piece, with the same rules as WavAssembler::write_wav: a temporary
// file in the target's folder, fsynced, renamed over the target by commit(). The data size is
// given up front (the header is written first); commit() fails when another number of bytes was
// written. Dropped without commit(), the temporary file is removed and the target is untouched.
//
//   WavFileWriter out(path, cfg, total_bytes);
//   out.write(block);  ...
//   out.commit();
//
// Errors: those of write_wav, with the same messages. One thread at a time.
class WavFileWriter {
  public:
    WavFileWriter(const std::filesystem::path& path, const WavConfig& cfg,
                  std::uint64_t data_bytes);
    ~WavFileWriter();
    WavFileWriter(const WavFileWriter&) = delete;
    WavFileWriter& operator=(const WavFileWriter&) = delete;

    void write(std::string_view pcm);
    void commit();

  private:
    void abandon(int error);

    std::filesystem::path path_;
    std::string temp_;
    int fd_ = -1;
    std::uint64_t expected_ = 0;
    std::uint64_t written_ = 0;
    std::string buffer_;  // pieces are gathered into larger writes
};

// The canonical 44-byte RIFF/WAVE header for `data_size` bytes of `cfg`'s PCM: one 16-byte PCM
// format chunk, then the data chunk. Every WAV the studio writes starts with it.
std::string canonical_wav_header(const WavConfig& cfg, std::uint32_t data_size);

// Views of the buffers, for the span overloads.
std::vector<std::string_view> as_views(const std::vector<std::string>& parts);

}  // namespace quillsong
