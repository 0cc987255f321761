#pragma once

// The waveform overview of a WAV file: the loudest sample of each of `columns` equal stretches
// of the file, as a fraction of full scale (0 to 1), and the file's duration. The player draws one
// column per pixel.
//
//   WaveformOverview overview = WaveformCache::instance().get(path, 600);  // reads once
//
// Computing reads the whole file (read_wav), so callers run it on a worker thread. The cache
// keeps each overview under the file's path, size, modification time and the column count, so a
// rewritten file (a redo, a resumed run) is read again.
//
// Errors: compute_waveform throws what read_wav throws (RuntimeError, InvalidArgumentError).
// Threads: any; the cache is guarded by a mutex.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace quillsong::desktop {

struct WaveformOverview {
    double duration_sec = 0.0;
    std::vector<float> peaks;  // one per column, 0 to 1
};

// The overview of PCM16 mono or multi-channel samples (channels interleaved).
WaveformOverview waveform_of_pcm(const std::string& pcm, int sample_rate, int channels,
                                 int columns);
// Reads the WAV file and computes its overview.
WaveformOverview compute_waveform(const std::filesystem::path& path, int columns);

class WaveformCache {
  public:
    static WaveformCache& instance();

    // The cached overview, or nullopt when this version of the file was not computed yet.
    std::optional<WaveformOverview> find(const std::filesystem::path& path, int columns) const;
    // Computes (or finds) and keeps the overview.
    WaveformOverview get(const std::filesystem::path& path, int columns);
    // How many times a file was read; for tests of the cache.
    int computations() const;

  private:
    using Key = std::tuple<std::string, std::uintmax_t, std::int64_t, int>;
    static std::optional<Key> key_of(const std::filesystem::path& path, int columns);

    mutable std::mutex mutex_;
    std::map<Key, WaveformOverview> overviews_;
    int computations_ = 0;
};

}  // namespace quillsong::desktop
