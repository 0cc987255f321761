#pragma once

// Reads WAV files holding 16-bit PCM: the counterpart of WavAssembler::write_wav, used to check
// existing narrations. Accepts any RIFF/WAVE file whose format chunk says PCM (code 1, or the
// extensible format with the PCM sub-format) at 16 bits per sample, with any rate and channel
// count, and skips chunks it does not know. A chunk's claimed size is checked against the bytes
// the file really holds before anything is read or kept for it, so a damaged or hostile header
// cannot make the reader allocate more than the file's size. Stateless; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <string>
#include <string_view>

namespace quillsong {

struct WavData {
    int sample_rate = 0;
    int channels = 0;
    int sample_width = 0;  // bytes per sample; always 2 here
    std::string pcm;       // the data chunk's bytes, unchanged
};

// Where a WAV file's samples are: its format and the data chunk's place in the stream.
struct WavLayout {
    int sample_rate = 0;
    int channels = 0;
    int sample_width = 0;           // always 2 here
    std::uint64_t data_offset = 0;  // from the stream's position when the layout was read
    std::uint64_t data_size = 0;    // bytes
};

// Errors: RuntimeError "Cannot read file: <path>" when the file cannot be opened or read;
// InvalidArgumentError "Not a WAV file: <path>" (no RIFF/WAVE header, no format chunk before the
// data, no data chunk), "Truncated WAV file: <path>" (a format or data chunk longer than what is
// left of the file) and "Unsupported WAV encoding in <path>: format <code>, <bits> bits per
// sample; only 16-bit PCM is supported".
WavData read_wav(const std::filesystem::path& path);

// The same from a seekable stream: the WAV file runs from the stream's current position to its
// end, and `name` stands for the file in the messages (the InvalidArgumentErrors above; a stream
// that fails while reading gives "Not a WAV file: <name>").
WavData read_wav(std::istream& in, const std::string& name);

// Reads only the headers, for readers that take the samples in blocks: on return the stream
// stands at the first sample. Same checks and errors as read_wav.
WavLayout read_wav_layout(std::istream& in, const std::string& name);

// read_wav of a file without keeping its samples: the data chunk goes to `on_block` in order, in
// pieces of `block_bytes` (the last may be shorter); the result's `pcm` stays empty. Memory stays
// at one block whatever the file's length. Errors as read_wav, and those `on_block` throws.
WavData read_wav_blocks(const std::filesystem::path& path, std::size_t block_bytes,
                        const std::function<void(std::string_view)>& on_block);

}  // namespace quillsong
