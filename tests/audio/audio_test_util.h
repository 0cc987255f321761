/*
 * Converts between lists of integers and strings of 16-bit samples, two bytes each. The constant
 * and random builders go through pcm_of, so byte order is decided in store_sample and load_sample
 * alone.
 */
#pragma once

// Builders for PCM16 test buffers.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "quillsong/infrastructure/audio/pcm_utils.h"

namespace quillsong::testing {

inline std::string pcm_of(const std::vector<int>& samples) {
    std::string out(samples.size() * 2, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The cast wraps values outside the 16-bit range: 40000 becomes -25536.
        store_sample(out.data() + 2 * i, static_cast<std::int16_t>(samples[i]));
    }
    return out;
}

inline std::vector<int> samples_of(std::string_view pcm) {
    // Integer division drops an odd last byte.
    std::vector<int> out(pcm.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = load_sample(pcm.data() + 2 * i);
    }
    return out;
}

inline std::string constant_pcm(std::size_t count, int value) {
    return pcm_of(std::vector<int>(count, value));
}

// `count` samples, uniformly random in [lo, hi].
inline std::string random_pcm(std::mt19937& rng, std::size_t count, int lo = -32768,
                              int hi = 32767) {
    std::uniform_int_distribution<int> dist(lo, hi);
    std::vector<int> samples(count);
    for (auto& s : samples) {
        // Advances the caller's generator, so successive calls give different buffers.
        s = dist(rng);
    }
    return pcm_of(samples);
}

}  // namespace quillsong::testing
