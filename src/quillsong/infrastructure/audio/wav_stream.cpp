/*
 * Streams 16-bit samples from and to WAV files while holding one block in memory. The reader
 * validates the headers on construction, then counts down the samples left as blocks are converted
 * from bytes. The writer starts with a header for zero bytes, counts what is appended, and on
 * commit rewrites that header with the real size before the pending file takes the target's place.
 */
#include "quillsong/infrastructure/audio/wav_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "quillsong/common/errors.h"
#include "quillsong/infrastructure/audio/pcm_utils.h"
#include "quillsong/infrastructure/audio/wav_reader.h"
#include "quillsong/infrastructure/audio/wav_writer.h"

namespace quillsong {

WavBlockReader::WavBlockReader(const std::filesystem::path& path)
    : path_(path), in_(path, std::ios::binary) {
    std::error_code ec;
    if (!in_ || !std::filesystem::is_regular_file(path, ec)) {
        throw RuntimeError("Cannot read file: " + path.string());
    }
    const WavLayout layout = read_wav_layout(in_, path.string());
    sample_rate_ = layout.sample_rate;
    channels_ = layout.channels;
    total_samples_ = layout.data_size / 2;
    left_ = total_samples_;
}

double WavBlockReader::duration_sec() const {
    return static_cast<double>(total_samples_) / (static_cast<double>(sample_rate_) * channels_);
}

std::size_t WavBlockReader::read(std::vector<std::int16_t>& block, std::size_t max_samples) {
    const auto frame = static_cast<std::size_t>(channels_);
    std::size_t count = std::min<std::uint64_t>(left_, max_samples);
    // Rounds down to whole frames unless this is the last block: for stereo, a limit of 5 gives 4.
    // A limit smaller than one frame is left alone, since rounding it to 0 would look like the end
    // of the file.
    if (count < left_ && count >= frame) {
        count -= count % frame;
    }
    block.resize(count);
    if (count == 0) {
        return 0;
    }
    bytes_.resize(2 * count);
    if (!in_.read(bytes_.data(), static_cast<std::streamsize>(bytes_.size()))) {
        throw RuntimeError("Cannot read file: " + path_.string());
    }
    for (std::size_t i = 0; i < count; ++i) {
        block[i] = load_sample(bytes_.data() + 2 * i);
    }
    left_ -= count;
    return count;
}

WavBlockWriter::WavBlockWriter(const std::filesystem::path& target, WavConfig cfg)
    : pending_(target), cfg_(cfg), out_(pending_.path(), std::ios::binary | std::ios::trunc) {
    // Reserves the 44 bytes that commit() overwrites once the length is known.
    out_.write(canonical_wav_header(cfg_, 0).data(), 44);
    if (!out_) {
        throw RuntimeError("Cannot write file: " + target.string() + " (write failed)");
    }
}

void WavBlockWriter::write(std::span<const std::int16_t> samples) {
    bytes_.resize(2 * samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        store_sample(bytes_.data() + 2 * i, samples[i]);
    }
    out_.write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
    data_bytes_ += bytes_.size();
    if (!out_) {
        throw RuntimeError("Cannot write file: " + pending_.target().string() + " (write failed)");
    }
}

void WavBlockWriter::commit() {
    // The RIFF size field holds the data length plus 36, so that sum must fit 32 bits too.
    if (data_bytes_ > std::numeric_limits<std::uint32_t>::max() - 36) {
        throw InvalidArgumentError("PCM byte length (" + std::to_string(data_bytes_) +
                                   ") is too large for a WAV file");
    }
    out_.seekp(0);
    out_.write(canonical_wav_header(cfg_, static_cast<std::uint32_t>(data_bytes_)).data(), 44);
    // Closing flushes buffered bytes, so a late write error shows up in the check below, before
    // the target is replaced.
    out_.close();
    if (!out_) {
        throw RuntimeError("Cannot write file: " + pending_.target().string() + " (write failed)");
    }
    pending_.commit();
}

}  // namespace quillsong
