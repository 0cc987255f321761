#include "quillsong/infrastructure/audio/wav_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "quillsong/common/errors.h"

namespace quillsong {

namespace {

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
    const std::uintmax_t file_size = std::filesystem::file_size(path, ec);
    if (ec) {
        throw RuntimeError("Cannot read file: " + path.string());
    }
    const auto not_wav = [&]() { return InvalidArgumentError("Not a WAV file: " + path.string()); };
    char riff[12];
    if (!in.read(riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0) {
        throw not_wav();
    }
    WavData wav;
    bool have_format = false;
    char chunk[8];
    // Chunks are read one after another; the data is read straight into its final buffer.
    while (in.read(chunk, 8)) {
        const std::uint32_t size = get_u32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16) {
                throw not_wav();
            }
            std::string body(size, '\0');
            if (!in.read(body.data(), size)) {
                throw not_wav();
            }
            std::uint16_t code = get_u16(body.data());
            const std::uint16_t bits = get_u16(body.data() + 14);
            // The extensible format names the real encoding in the first two bytes of its
            // sub-format GUID.
            if (code == kFormatExtensible && size >= 40) {
                code = get_u16(body.data() + 24);
            }
            if (code != kFormatPcm || bits != 16) {
                throw InvalidArgumentError("Unsupported WAV encoding in " + path.string() +
                                           ": format " + std::to_string(code) + ", " +
                                           std::to_string(bits) +
                                           " bits per sample; only 16-bit PCM is supported");
            }
            wav.channels = get_u16(body.data() + 2);
            wav.sample_rate = static_cast<int>(get_u32(body.data() + 4));
            wav.sample_width = 2;
            if (wav.channels <= 0 || wav.sample_rate <= 0) {
                throw not_wav();
            }
            have_format = true;
            if (size % 2 != 0) {
                in.seekg(1, std::ios::cur);  // chunks are padded to even sizes
            }
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_format) {
                throw not_wav();
            }
            const auto position = static_cast<std::uintmax_t>(in.tellg());
            if (size > file_size - std::min(file_size, position)) {
                throw InvalidArgumentError("Truncated WAV file: " + path.string());
            }
            wav.pcm.resize(size);
            if (!in.read(wav.pcm.data(), size)) {
                throw not_wav();
            }
            return wav;
        } else {
            in.seekg(size + (size % 2), std::ios::cur);  // chunks are padded to even sizes
        }
    }
    throw not_wav();
}

}  // namespace quillsong
