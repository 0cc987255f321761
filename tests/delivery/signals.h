/*
 * Builds repeatable 16-bit signals in memory and turns them into WAV files for the audio tests.
 * The generators return plain sample vectors, which a test can feed straight to a meter or pass to
 * `write_test_wav`, which packs them into bytes for `WavAssembler`. A vector carries neither rate
 * nor channel count, so the caller must give the writer the same values it generated with. Random
 * signals use a local generator with a fixed default seed, so repeated calls in one build give the
 * same samples.
 */
#pragma once

// Test signals for loudness work: sines, noise and a speech-like narration, written as WAV files.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "quillsong/infrastructure/audio/pcm_utils.h"
#include "quillsong/infrastructure/audio/wav_writer.h"

namespace quillsong::testing {

inline std::vector<std::int16_t> sine(double hz, double peak_dbfs, double seconds, int rate = 24000,
                                      int channels = 1, double phase = 0.0) {
    // Level is relative to 32768, so -20 dBFS gives a peak of 3276.8. At 0 dBFS the positive crest
    // would be 32768, one more than 16 bits hold, hence the clamp below.
    const double amplitude = 32768.0 * std::pow(10.0, peak_dbfs / 20.0);
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<std::int16_t> out(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
        const double v = amplitude * std::sin(2.0 * std::numbers::pi * hz * i / rate + phase);
        // Samples are interleaved, with the same value in every channel.
        for (int c = 0; c < channels; ++c) {
            out[i * channels + c] =
                static_cast<std::int16_t>(std::clamp(std::nearbyint(v), -32768.0, 32767.0));
        }
    }
    return out;
}

inline std::vector<std::int16_t> white_noise(double rms_dbfs, double seconds, int rate = 24000,
                                             unsigned seed = 7) {
    std::mt19937 rng(seed);
    // For noise with zero mean the standard deviation is the RMS: -30 dBFS gives about 1036.
    std::normal_distribution<double> dist(0.0, 32768.0 * std::pow(10.0, rms_dbfs / 20.0));
    std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * rate));
    for (auto& s : out) {
        s = static_cast<std::int16_t>(std::clamp(std::nearbyint(dist(rng)), -32768.0, 32767.0));
    }
    return out;
}

// Syllables of voiced sound (a fundamental with harmonics, shaped in and out) separated by short
// gaps and sentence pauses, scaled to RMS 1600 like a studio final; `gap_noise_dbfs` fills the
// pauses with noise (below -200: digital silence).
inline std::vector<std::int16_t> speech_like(double seconds, double gap_noise_dbfs = -300.0,
                                             int rate = 24000, unsigned seed = 3) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> f0(110.0, 220.0);
    std::uniform_real_distribution<double> syllable(0.12, 0.3);
    std::normal_distribution<double> noise(0.0, 1.0);
    // The default of -300 dBFS gives an amplitude far below half a step, which rounds to zero; -70
    // dBFS gives about 10.4.
    const double noise_amp = 32768.0 * std::pow(10.0, gap_noise_dbfs / 20.0);
    std::vector<double> out;
    const auto total = static_cast<std::size_t>(seconds * rate);
    int in_sentence = 0;
    while (out.size() < total) {
        const double len = syllable(rng);
        const double f = f0(rng);
        const auto n = static_cast<std::size_t>(len * rate);
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / rate;
            // Rises from 0 to 1 and falls back over the syllable; squared below, it also starts
            // and ends flat, which avoids clicks.
            const double shape = std::sin(std::numbers::pi * i / n);
            double v = 0.0;
            for (int h = 1; h <= 8; ++h) {
                v += std::sin(2.0 * std::numbers::pi * f * h * t) / h;
            }
            out.push_back(v * shape * shape);
        }
        // Every sixth syllable ends a sentence and gets 0.5 s, the others 0.06 s.
        const double pause = ++in_sentence % 6 == 0 ? 0.5 : 0.06;
        for (std::size_t i = 0; i < static_cast<std::size_t>(pause * rate); ++i) {
            out.push_back(0.0);
        }
    }
    // The loop stops after a whole syllable and pause, so the excess is cut to reach the exact
    // length before the RMS is taken.
    out.resize(total);
    double sum = 0.0;
    for (double v : out) {
        sum += v * v;
    }
    const double scale = 1600.0 / std::sqrt(sum / static_cast<double>(out.size()));
    std::vector<std::int16_t> pcm(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Noise is added after scaling and to every sample, speech included. At 10.4 against 1600
        // it hardly moves the overall RMS.
        const double v = out[i] * scale + noise_amp * noise(rng);
        pcm[i] = static_cast<std::int16_t>(std::clamp(std::nearbyint(v), -32768.0, 32767.0));
    }
    return pcm;
}

inline std::string pcm_bytes(const std::vector<std::int16_t>& samples) {
    std::string out(samples.size() * 2, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        store_sample(out.data() + 2 * i, samples[i]);
    }
    return out;
}

inline void write_test_wav(const std::filesystem::path& path,
                           const std::vector<std::int16_t>& samples, int rate = 24000,
                           int channels = 1) {
    WavAssembler(WavConfig{.sample_rate = rate, .channels = channels, .sample_width = 2})
        .write_wav(path, pcm_bytes(samples));
}

}  // namespace quillsong::testing
