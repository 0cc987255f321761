/*
 * Writes canonical PCM WAV files and joins or normalizes the audio that goes into them. Both file
 * paths, the one-shot write_wav and the incremental WavFileWriter, follow the same sequence:
 * prepare the folder, validate the size, fill a temporary file, fsync it, close it, rename it over
 * the target and sync the folder. Failures on the way remove the temporary file before the
 * exception leaves. WavFileWriter uses fd_ to mark that it still owns an open temporary file. The
 * merge functions work purely in memory and size their output once before copying.
 */
#include "quillsong/infrastructure/audio/wav_writer.h"

#ifndef _WIN32
#include <sys/uio.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/platform.h"
#include "quillsong/infrastructure/audio/pcm_utils.h"

namespace quillsong {

namespace {

// Stores the lowest byte first, as RIFF requires, independent of the host's byte order: 24000
// (0x5DC0) becomes C0 5D 00 00.
void put_u32(char* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

void put_u16(char* out, std::uint16_t value) {
    out[0] = static_cast<char>(value & 0xFF);
    out[1] = static_cast<char>(value >> 8);
}

// Refuses a folder as the output and creates the folder the file goes into; that folder.
std::filesystem::path prepare_output(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        throw RuntimeError("Output path is a directory: " + path.string());
    }
    // A bare file name has an empty parent path, which could not be created or synced, so the
    // current folder stands in.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    fs::create_directories(folder, ec);
    if (ec) {
        throw RuntimeError("Cannot write WAV file: " + path.string() + " (" + ec.message() + ")");
    }
    return folder;
}

// Takes the error as a value because errno may be changed by the close and unlink calls that run
// before this.
[[noreturn]] void fail_write(const std::filesystem::path& path, int error) {
    throw RuntimeError("Cannot write WAV file: " + path.string() + " (" + std::strerror(error) +
                       ")");
}

// Writes both buffers completely, retrying short writes and interruptions; errno on failure.
#ifdef _WIN32
int write_all(int fd, std::string_view head, std::string_view body) {
    for (std::string_view part : {head, body}) {
        while (!part.empty()) {
            // _write returns its count as an int, so pieces are capped at 1 GiB to keep that count
            // representable.
            const unsigned piece =
                static_cast<unsigned>(std::min<std::size_t>(part.size(), 1u << 30));
            const int n = ::_write(fd, part.data(), piece);
            if (n < 0) {
                return errno;
            }
            part.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    return 0;
}
#else
// Hands both buffers to the kernel in one writev call, so a header and its samples need not be
// copied together. After a short write the loop resumes at the first unwritten byte. With 44 and
// 1000 bytes and n = 500, the first part is used up, 456 bytes count towards the second, and 544
// remain for the next call.
int write_all(int fd, std::string_view head, std::string_view body) {
    struct iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                             {const_cast<char*>(body.data()), body.size()}};
    int index = 0;
    while (index < 2) {
        // Skips empty parts, so an empty body, as commit() passes, never leads to a writev call
        // with nothing to write.
        if (parts[index].iov_len == 0) {
            ++index;
            continue;
        }
        const ssize_t n = writev(fd, parts + index, 2 - index);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        auto left = static_cast<std::size_t>(n);
        while (index < 2 && left >= parts[index].iov_len) {
            left -= parts[index].iov_len;
            parts[index].iov_len = 0;
            ++index;
        }
        if (index < 2) {
            parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + left;
            parts[index].iov_len -= left;
        }
    }
    return 0;
}
#endif

}  // namespace

std::string canonical_wav_header(const WavConfig& cfg, std::uint32_t data_size) {
    std::string header(44, '\0');
    char* h = header.data();
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data chunk's header make 36. Callers must keep data_size within the 32-bit maximum
    // less 36, or this sum wraps.
    put_u32(h + 4, 36 + data_size);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    put_u32(h + 16, 16);
    put_u16(h + 20, 1);  // PCM
    put_u16(h + 22, static_cast<std::uint16_t>(cfg.channels));
    put_u32(h + 24, static_cast<std::uint32_t>(cfg.sample_rate));
    // Bytes per second, then bytes per frame, then bits per sample: the default format gives
    // 48000, 2 and 16.
    put_u32(h + 28, static_cast<std::uint32_t>(cfg.sample_rate * cfg.channels * cfg.sample_width));
    put_u16(h + 32, static_cast<std::uint16_t>(cfg.channels * cfg.sample_width));
    put_u16(h + 34, static_cast<std::uint16_t>(8 * cfg.sample_width));
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, data_size);
    return header;
}

// The views borrow the strings' memory, so the parts must outlive the result and stay unmodified
// meanwhile.
std::vector<std::string_view> as_views(const std::vector<std::string>& parts) {
    return {parts.begin(), parts.end()};
}

void WavAssembler::write_wav(const std::filesystem::path& path, std::string_view pcm) const {
    const std::filesystem::path folder = prepare_output(path);
    const int width = cfg_.sample_width;
    if (width <= 0) {
        throw InvalidArgumentError("sample_width must be > 0");
    }
    if (pcm.size() % static_cast<std::size_t>(width) != 0) {
        throw InvalidArgumentError("PCM byte length (" + std::to_string(pcm.size()) +
                                   ") is not aligned to sample_width (" + std::to_string(width) +
                                   ")");
    }
    // The RIFF sizes are 32-bit; a longer buffer cannot be described (about 24 hours of audio).
    if (pcm.size() > std::numeric_limits<std::uint32_t>::max() - 36) {
        throw InvalidArgumentError("PCM byte length (" + std::to_string(pcm.size()) +
                                   ") is too large for a WAV file");
    }

    std::string pattern = temp_file_template(path);
    // mkstemp replaces the placeholder characters in pattern itself, so afterwards pattern holds
    // the real file name.
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        fail_write(path, errno);
    }
    const std::string temp = pattern;
    auto abandon = [&](int error) {
        close(fd);
        unlink(temp.c_str());  // a failure here is ignored: the write error is what matters
        fail_write(path, error);
    };
    // mkstemp makes the file 0600; give it the permissions of an ordinary document.
    fchmod(fd, 0644);
    const std::string header = canonical_wav_header(cfg_, static_cast<std::uint32_t>(pcm.size()));
    if (const int error = write_all(fd, header, pcm); error != 0) {
        abandon(error);
    }
    // The contents must reach the disk before the rename; otherwise a crash could leave the
    // target's name on an incomplete file.
    if (fsync(fd) != 0) {
        abandon(errno);
    }
    // Does not go through abandon, which would close the same descriptor a second time.
    if (close(fd) != 0) {
        const int error = errno;
        unlink(temp.c_str());
        fail_write(path, error);
    }
    if (const int error = rename_over(path_from_utf8(temp), path); error != 0) {
        unlink(temp.c_str());
        fail_write(path, error);
    }
    sync_folder(folder);  // the rename itself, durable
}

namespace {

constexpr std::size_t kWriteBufferBytes = 1u << 20;

}  // namespace

WavFileWriter::WavFileWriter(const std::filesystem::path& path, const WavConfig& cfg,
                             std::uint64_t data_bytes)
    : path_(path), expected_(data_bytes) {
    prepare_output(path);
    // These checks come before the temporary file is made, since the destructor does not run for a
    // constructor that throws.
    if (cfg.sample_width <= 0) {
        throw InvalidArgumentError("sample_width must be > 0");
    }
    if (data_bytes % static_cast<std::uint64_t>(cfg.sample_width) != 0) {
        throw InvalidArgumentError("PCM byte length (" + std::to_string(data_bytes) +
                                   ") is not aligned to sample_width (" +
                                   std::to_string(cfg.sample_width) + ")");
    }
    if (data_bytes > std::numeric_limits<std::uint32_t>::max() - 36) {
        throw InvalidArgumentError("PCM byte length (" + std::to_string(data_bytes) +
                                   ") is too large for a WAV file");
    }
    std::string pattern = temp_file_template(path);
    fd_ = mkstemp(pattern.data());
    if (fd_ < 0) {
        fail_write(path, errno);
    }
    temp_ = pattern;
    fchmod(fd_, 0644);
    // The header waits in the buffer and goes out with the first flush. It can be final already
    // because the data size is known, and commit() enforces that size.
    buffer_ = canonical_wav_header(cfg, static_cast<std::uint32_t>(data_bytes));
    buffer_.reserve(kWriteBufferBytes + 64);
}

WavFileWriter::~WavFileWriter() {
    // A non-negative fd_ means that neither commit() nor abandon() has taken over the file, so it
    // is discarded here.
    if (fd_ >= 0) {
        close(fd_);
        unlink(temp_.c_str());
    }
}

void WavFileWriter::abandon(int error) {
    close(fd_);
    // Gives up ownership before the throw, so the destructor will not close a descriptor number
    // that may since belong to another file.
    fd_ = -1;
    unlink(temp_.c_str());
    fail_write(path_, error);
}

void WavFileWriter::write(std::string_view pcm) {
    written_ += pcm.size();
    // Small pieces are collected; one that would bring the buffer to 1 MiB or more is written
    // directly behind it without being copied. With 65536-byte pieces after the 44-byte header, 15
    // are gathered (983084 bytes) and the 16th triggers the write.
    if (buffer_.size() + pcm.size() < kWriteBufferBytes) {
        buffer_.append(pcm);
        return;
    }
    if (const int error = write_all(fd_, buffer_, pcm); error != 0) {
        abandon(error);
    }
    buffer_.clear();
}

void WavFileWriter::commit() {
    // The header already promises expected_ bytes, so a different count would make it wrong; the
    // failure is reported as EINVAL.
    if (written_ != expected_) {
        abandon(EINVAL);
    }
    if (const int error = write_all(fd_, buffer_, {}); error != 0) {
        abandon(error);
    }
    buffer_.clear();
    if (fsync(fd_) != 0) {
        abandon(errno);
    }
    // Cleared before closing so that the destructor leaves the descriptor alone whatever happens
    // next. From here on the destructor no longer removes the temporary file, so each failure
    // below must unlink it.
    const int fd = std::exchange(fd_, -1);
    if (close(fd) != 0) {
        const int error = errno;
        unlink(temp_.c_str());
        fail_write(path_, error);
    }
    if (const int error = rename_over(path_from_utf8(temp_), path_); error != 0) {
        unlink(temp_.c_str());
        fail_write(path_, error);
    }
    sync_folder(path_.has_parent_path() ? path_.parent_path() : std::filesystem::path("."));
}

std::string WavAssembler::merge_pcm(std::span<const std::string_view> parts) const {
    std::size_t total = 0;
    for (const auto& part : parts) {
        total += part.size();
    }
    std::string out;
    out.reserve(total);
    for (const auto& part : parts) {
        out.append(part);
    }
    return out;
}

std::string WavAssembler::merge_pcm(const std::vector<std::string>& parts) const {
    const auto views = as_views(parts);
    return merge_pcm(views);
}

std::string WavAssembler::merge_pcm_crossfade(std::span<const std::string_view> parts,
                                              int crossfade_ms) const {
    if (parts.empty()) {
        return {};
    }
    if (parts.size() == 1) {
        return std::string(parts.front());
    }
    if (cfg_.sample_width != 2) {
        return merge_pcm(parts);
    }
    // The fade length in samples across all channels: 24000 Hz mono with 80 ms gives 1920 samples,
    // or 3840 bytes.
    const auto frames =
        static_cast<long long>(cfg_.sample_rate * (static_cast<double>(crossfade_ms) / 1000.0));
    const long long n = frames * cfg_.channels;
    const long long overlap_bytes = n * cfg_.sample_width;
    // At least two samples are needed, because the ramp divides by n - 1. Zero and negative fade
    // times also end up here.
    if (overlap_bytes <= cfg_.sample_width || n <= 1) {
        return merge_pcm(parts);
    }
    const auto overlap = static_cast<std::size_t>(overlap_bytes);
    const auto count = static_cast<std::size_t>(n);

    // The ramp is the same at every join; t = k ÷ (N − 1) exactly as a double division.
    std::vector<double> ramp(count);
    for (std::size_t k = 0; k < count; ++k) {
        ramp[k] = static_cast<double>(k) / static_cast<double>(n - 1);
    }

    // Replacing the accumulated tail by the mix and appending the rest of the next part gives the
    // same bytes as rebuilding the whole buffer at each join, in one allocation.
    std::size_t total = 0;
    for (const auto& part : parts) {
        total += part.size();
    }
    std::string out;
    out.reserve(total);
    out.append(parts.front());
    for (std::size_t p = 1; p < parts.size(); ++p) {
        const std::string_view next = parts[p];
        // The size tested is that of all audio joined so far, not of the previous part. With an 80
        // ms fade, parts of 100, 20 and 100 ms first become 120 ms plainly, then the last one
        // fades over the final 80 ms, for 140 ms in all.
        if (out.size() < overlap || next.size() < overlap) {
            out.append(next);
            continue;
        }
        // Taken anew at each join, because the appends move the tail. The mix overwrites that tail
        // in place, so only the rest of the next part is appended.
        char* a = out.data() + (out.size() - overlap);
        const char* b = next.data();
        for (std::size_t k = 0; k < count; ++k) {
            const double t = ramp[k];
            const double mixed = (1.0 - t) * load_sample(a + 2 * k) + t * load_sample(b + 2 * k);
            // Truncation drops the fraction toward zero: 1000 and -501 at t = 0.25 mix to 624.75
            // and are stored as 624.
            const double clamped = std::clamp(std::trunc(mixed), -32768.0, 32767.0);
            store_sample(a + 2 * k, static_cast<std::int16_t>(clamped));
        }
        out.append(next.substr(overlap));
    }
    return out;
}

std::string WavAssembler::merge_pcm_crossfade(const std::vector<std::string>& parts,
                                              int crossfade_ms) const {
    const auto views = as_views(parts);
    return merge_pcm_crossfade(views, crossfade_ms);
}

std::string WavAssembler::normalize_chunk(std::string_view pcm, int target_rms) const {
    return rms_normalize(pcm, cfg_.sample_width, cfg_.sample_rate, cfg_.channels, target_rms);
}

// Shares normalize_chunk, so a change to the gain rule there affects single chunks and the
// finished narration alike.
std::string WavAssembler::normalize_final(std::string_view pcm, int target_rms) const {
    return normalize_chunk(pcm, target_rms);
}

void WavAssembler::normalize_final_in_place(std::string& pcm, int target_rms) const {
    rms_normalize_in_place(pcm, cfg_.sample_width, target_rms);
}

}  // namespace quillsong
