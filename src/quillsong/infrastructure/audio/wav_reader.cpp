/*
 * Parses RIFF/WAVE headers and delivers 16-bit PCM data, whole or in blocks. The chunk walk in
 * read_wav_layout does the format checks and leaves the stream on the first data byte; the
 * functions that fetch samples depend on that position and read on without a seek. Opening by path
 * adds a check that the path is a regular file. One reader fills a single string, the other reuses
 * a buffer and passes each piece to a callback. Nothing is kept between calls except the position
 * of the caller's stream.
 */
#include "quillsong/infrastructure/audio/wav_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "quillsong/common/errors.h"

namespace quillsong {

namespace {

// Builds the value from little-endian bytes, highest first, whatever the host's byte order. Bytes
// C0 5D 00 00 give 0, 0, 0x5D and then 0x5DC0, which is 24000. Without the cast to unsigned char,
// a byte such as 0xC0 would be sign-extended over the higher bits where char is signed.
std::uint32_t get_u32(const char* p) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(p[i]);
    }
    return value;
}

std::uint16_t get_u16(const char* p) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                      (static_cast<unsigned char>(p[1]) << 8));
}

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

}  // namespace

WavData read_wav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw RuntimeError("Cannot read file: " + path.string());
    }
    std::error_code ec;
    // With ec, a failed status query returns false instead of throwing filesystem_error, so it
    // ends in the same RuntimeError.
    if (!std::filesystem::is_regular_file(path, ec)) {  // folders open but do not read
        throw RuntimeError("Cannot read file: " + path.string());
    }
    return read_wav(in, path.string());
}

WavData read_wav(std::istream& in, const std::string& name) {
    const WavLayout layout = read_wav_layout(in, name);
    WavData wav;
    wav.sample_rate = layout.sample_rate;
    wav.channels = layout.channels;
    wav.sample_width = layout.sample_width;
    wav.pcm.resize(layout.data_size);
    if (!in.read(wav.pcm.data(), static_cast<std::streamsize>(layout.data_size))) {
        throw InvalidArgumentError("Not a WAV file: " + name);
    }
    return wav;
}

WavLayout read_wav_layout(std::istream& in, const std::string& name) {
    const auto not_wav = [&]() { return InvalidArgumentError("Not a WAV file: " + name); };
    const auto truncated = [&]() { return InvalidArgumentError("Truncated WAV file: " + name); };
    // Every claimed size is measured against what is left, so the stream's length is needed.
    const std::streamoff start = in.tellg();
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.seekg(start);
    // tellg returns -1 on a stream that cannot seek, so such a stream is rejected before the
    // subtraction below.
    if (!in || start < 0 || end < start) {
        throw not_wav();
    }
    const auto total = static_cast<std::uintmax_t>(end - start);
    std::uintmax_t position = 0;  // bytes consumed from the start of the file
    // An odd-sized format chunk at the very end may lack its pad byte, which puts position one
    // past total. The min then gives 0 instead of letting the unsigned subtraction wrap to a huge
    // value.
    const auto left = [&]() { return total - std::min(total, position); };

    char riff[12];
    if (!in.read(riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0) {
        throw not_wav();
    }
    position = 12;
    WavLayout wav;
    bool have_format = false;
    char chunk[8];
    // Chunks are read one after another; the data is read straight into its final buffer.
    while (in.read(chunk, 8)) {
        position += 8;
        const std::uint32_t size = get_u32(chunk + 4);
        // Widened before adding, because 0xFFFFFFFF plus its pad byte would wrap to 0 in 32 bits.
        const std::uintmax_t padded = std::uintmax_t{size} + (size % 2);  // even sizes on disk
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16) {
                throw not_wav();
            }
            if (size > left()) {
                throw truncated();
            }
            // Only the first 40 bytes mean anything here (the extensible format's end).
            char body[40] = {};
            // A 41-byte chunk has kept = 40 and padded = 42, so the seek after parsing skips the
            // remaining 2 bytes and lands on the next chunk header.
            const std::uint32_t kept = std::min<std::uint32_t>(size, sizeof body);
            if (!in.read(body, kept)) {
                throw not_wav();
            }
            std::uint16_t code = get_u16(body);
            const std::uint16_t bits = get_u16(body + 14);
            // The extensible format names the real encoding in the first two bytes of its
            // sub-format GUID.
            if (code == kFormatExtensible && size >= 40) {
                code = get_u16(body + 24);
            }
            if (code != kFormatPcm || bits != 16) {
                throw InvalidArgumentError("Unsupported WAV encoding in " + name + ": format " +
                                           std::to_string(code) + ", " + std::to_string(bits) +
                                           " bits per sample; only 16-bit PCM is supported");
            }
            wav.channels = get_u16(body + 2);
            wav.sample_rate = static_cast<int>(get_u32(body + 4));
            wav.sample_width = 2;
            // A stored rate above 2147483647 becomes negative in the int cast and is caught here
            // together with zero. WavBlockReader::duration_sec divides by both values.
            if (wav.channels <= 0 || wav.sample_rate <= 0) {
                throw not_wav();
            }
            have_format = true;
            in.seekg(static_cast<std::streamoff>(padded - kept), std::ios::cur);
            position += padded;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_format) {
                throw not_wav();
            }
            // Compares the unpadded size, so a final data chunk of odd length passes even when its
            // pad byte is absent.
            if (size > left()) {
                throw truncated();
            }
            wav.data_offset = position;
            wav.data_size = size;
            return wav;
        } else {
            if (padded > left()) {
                break;  // a chunk running past the end: no data chunk follows
            }
            in.seekg(static_cast<std::streamoff>(padded), std::ios::cur);
            position += padded;
        }
    }
    throw not_wav();
}

WavData read_wav_blocks(const std::filesystem::path& path, std::size_t block_bytes,
                        const std::function<void(std::string_view)>& on_block) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    if (!in || !std::filesystem::is_regular_file(path, ec)) {
        throw RuntimeError("Cannot read file: " + path.string());
    }
    const WavLayout layout = read_wav_layout(in, path.string());
    WavData wav;
    wav.sample_rate = layout.sample_rate;
    wav.channels = layout.channels;
    wav.sample_width = layout.sample_width;
    // The lower bound of 2 keeps a block_bytes of 0 from producing an empty buffer, with which the
    // loop would never advance. The upper bound avoids a buffer larger than the data; with no data
    // it is empty and the loop does not run.
    std::string block(static_cast<std::size_t>(std::min<std::uint64_t>(
                          std::max<std::size_t>(block_bytes, 2), layout.data_size)),
                      '\0');
    std::uint64_t remaining = layout.data_size;
    while (remaining > 0) {
        const auto piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, block.size()));
        if (!in.read(block.data(), static_cast<std::streamsize>(piece))) {
            throw InvalidArgumentError("Not a WAV file: " + path.string());
        }
        // The view points into the reused buffer, so the callback must copy whatever it needs
        // later. With 65536-byte blocks, 100000 bytes arrive as 65536 and then 34464.
        on_block(std::string_view(block.data(), piece));
        remaining -= piece;
    }
    return wav;
}

}  // namespace quillsong
