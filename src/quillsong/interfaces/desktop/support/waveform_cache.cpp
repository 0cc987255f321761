/*
 * Reduces 16-bit PCM audio to one peak per column and remembers the results per version of a file.
 * WaveformCache::get tries find first, computes on a miss without holding the mutex, then locks to
 * store the result. A slow file read therefore does not block other threads' lookups.
 */
#include "quillsong/interfaces/desktop/support/waveform_cache.h"

#include "quillsong/infrastructure/audio/wav_reader.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace quillsong::desktop {

WaveformOverview waveform_of_pcm(const std::string& pcm, int sample_rate, int channels,
                                 int columns) {
    WaveformOverview out;
    // A frame is one 16-bit sample per channel; a channel count below 1 is treated as mono, which
    // also avoids dividing by zero. An incomplete last frame is dropped: 10 bytes of stereo make 2
    // frames.
    const std::size_t frame_bytes = static_cast<std::size_t>(std::max(channels, 1)) * 2;
    const std::size_t frames = pcm.size() / frame_bytes;
    if (sample_rate > 0) {
        out.duration_sec = static_cast<double>(frames) / sample_rate;
    }
    if (columns <= 0) {
        return out;
    }
    // Filled before the check for empty audio, so a silent or empty file still has one zero per
    // column.
    out.peaks.assign(static_cast<std::size_t>(columns), 0.0f);
    if (frames == 0) {
        return out;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(pcm.data());
    const std::size_t samples = frames * (frame_bytes / 2);
    for (std::size_t i = 0; i < samples; ++i) {
        // Samples are little-endian: bytes FF 7F give 32767. Reading them as unsigned keeps the
        // low byte from sign-extending into the high one.
        const auto value = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        const std::size_t frame = i / (frame_bytes / 2);
        // Since frame < frames, the column stays below `columns`: with 10 frames and 4 columns,
        // frame 9 gives 36 / 10 = 3. With fewer frames than columns, some columns stay at 0.
        const std::size_t column = frame * static_cast<std::size_t>(columns) / frames;
        // Widened to int first, so that -32768 has a positive counterpart; it gives exactly 1.0.
        const float level = static_cast<float>(std::abs(static_cast<int>(value))) / 32768.0f;
        float& peak = out.peaks[column];
        peak = std::max(peak, level);
    }
    return out;
}

WaveformOverview compute_waveform(const std::filesystem::path& path, int columns) {
    const WavData wav = read_wav(path);
    return waveform_of_pcm(wav.pcm, wav.sample_rate, wav.channels, columns);
}

WaveformCache& WaveformCache::instance() {
    static WaveformCache cache;
    return cache;
}

std::optional<WaveformCache::Key> WaveformCache::key_of(const std::filesystem::path& path,
                                                        int columns) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) {
        return std::nullopt;
    }
    const auto time = std::filesystem::last_write_time(path, error);
    if (error) {
        return std::nullopt;
    }
    return Key{path.string(), size, static_cast<std::int64_t>(time.time_since_epoch().count()),
               columns};
}

std::optional<WaveformOverview> WaveformCache::find(const std::filesystem::path& path,
                                                    int columns) const {
    const auto key = key_of(path, columns);
    if (!key) {
        return std::nullopt;
    }
    // Locked only after the file system queries. The overview is returned as a copy, so it stays
    // valid once the lock is released.
    const std::lock_guard lock(mutex_);
    const auto found = overviews_.find(*key);
    if (found == overviews_.end()) {
        return std::nullopt;
    }
    return found->second;
}

WaveformOverview WaveformCache::get(const std::filesystem::path& path, int columns) {
    // find takes the mutex itself, and the mutex is not recursive, so it must be called before
    // locking here.
    if (auto cached = find(path, columns)) {
        return *cached;
    }
    // Two threads missing on the same file both compute it; both are counted and the later result
    // is stored.
    WaveformOverview overview = compute_waveform(path, columns);
    const auto key = key_of(path, columns);
    const std::lock_guard lock(mutex_);
    ++computations_;
    // If the file can no longer be queried, the overview is still returned but not kept.
    if (key) {
        overviews_[*key] = overview;
    }
    return overview;
}

int WaveformCache::computations() const {
    const std::lock_guard lock(mutex_);
    return computations_;
}

}  // namespace quillsong::desktop
