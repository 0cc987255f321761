#pragma once

// The abstract speech-provider contract and the record of an audio file a provider wrote.
//
//   AudioAsset asset(AudioAssetFields{.file_path = "chunk_01.wav", .duration_sec = 1.0,
//                                     .sample_rate = 24000, .chunk_index = 1});
//   asset.path();  // "chunk_01.wav"
//
// AudioAsset is validated once, at construction, in the order duration, sample rate, chunk
// index, format; a failed check throws InvalidArgumentError with its message and builds nothing.

#include "quillsong/common/cancel.h"

#include <filesystem>
#include <optional>
#include <string>

namespace quillsong {

struct AudioAssetFields {
    std::filesystem::path file_path;
    double duration_sec = 0.0;
    int sample_rate = 0;
    std::string audio_format = "wav";
    std::optional<int> chunk_index;
    int channels = 1;
    int sample_width = 2;

    bool operator==(const AudioAssetFields&) const = default;
};

class AudioAsset {
  public:
    // Errors: "duration_sec must be >= 0", "sample_rate must be > 0", "chunk_index must be >= 1
    // when provided", "audio_format is required" (empty after trimming).
    explicit AudioAsset(AudioAssetFields fields);

    const std::filesystem::path& file_path() const { return f_.file_path; }
    const std::filesystem::path& path() const { return f_.file_path; }
    double duration_sec() const { return f_.duration_sec; }
    int sample_rate() const { return f_.sample_rate; }
    const std::string& audio_format() const { return f_.audio_format; }
    const std::optional<int>& chunk_index() const { return f_.chunk_index; }
    int channels() const { return f_.channels; }
    int sample_width() const { return f_.sample_width; }

    const AudioAssetFields& fields() const { return f_; }
    bool operator==(const AudioAsset&) const = default;

  private:
    AudioAssetFields f_;
};

// A speech provider: one synthesis of a prompt into raw PCM16 bytes, plus its name and version.
class BaseTTSProvider {
  public:
    virtual ~BaseTTSProvider() = default;

    virtual std::string synthesize_chunk(const std::string& text_or_prompt,
                                         const CancelProbe& cancelled = {}) = 0;
    virtual std::string get_provider_name() const = 0;
    virtual std::string get_provider_version() const = 0;

    // Forwards to synthesize_chunk with the same prompt and probe.
    virtual std::string synthesize_pcm(const std::string& prompt,
                                       const CancelProbe& cancelled = {}) {
        return synthesize_chunk(prompt, cancelled);
    }
};

}  // namespace quillsong
