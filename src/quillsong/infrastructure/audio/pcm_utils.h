#pragma once

// Measuring and gain functions over raw PCM16: 16-bit signed little-endian samples, channels
// interleaved, no header. A buffer's complete samples are its byte pairs from the start; a
// trailing odd byte is no sample and every measurement ignores it.
//
// Every function takes the buffer first. The rate and channel arguments are accepted so all of
// them share one signature; only the sample width is used. Except for estimate_duration_sec,
// each fails with InvalidArgumentError "Unsupported sample_width={w}; expected 2 (PCM16)." when the
// width is not 2 and there is something to process (an empty buffer returns early everywhere, and
// so does a gain of exactly 1.0 in apply_gain).
//
// Pure functions over caller-owned buffers; safe from any thread. Each is one pass over the
// buffer; apply_gain and rms_normalize allocate one output buffer of the input's size, their
// *_in_place forms none.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quillsong {

// Loudness, peak and length of a buffer. Offered with the measuring functions.
struct AudioStats {
    int rms = 0;
    int peak = 0;
    double duration_sec = 0.0;
};

inline constexpr double kDefaultMaxGain = 4.0;
inline constexpr double kDefaultMinGain = 0.25;

// Square root of the mean of the squared samples, rounded down (whole_rms); 0 for a buffer
// without a complete sample.
int pcm_rms(std::string_view pcm, int sample_width = 2, int frame_rate = 24000, int channels = 1);

// The whole-number RMS of `count` samples whose squares add up to `sum_of_squares`: the largest
// whole r with r × r ≤ sum_of_squares ÷ count, computed exactly. (A floating-point root of the
// mean comes out one too high when the mean lies just below a perfect square, which a long
// buffer's mean can.) 0 when count is 0.
std::uint32_t whole_rms(std::uint64_t sum_of_squares, std::uint64_t count);

// Largest absolute sample value (32768 for a sample of -32768); 0 for an empty buffer.
int pcm_peak(std::string_view pcm, int sample_width = 2, int frame_rate = 24000, int channels = 1);

// Every sample times `gain`, rounded to nearest (ties to even) and clamped to -32768..32767. The
// result has the input's length; a trailing odd byte comes out as 0. An empty buffer or a gain of
// exactly 1.0 returns the input unchanged.
std::string apply_gain(std::string_view pcm, int sample_width, int frame_rate, int channels,
                       double gain);

// apply_gain on the caller's buffer, without a second buffer.
void apply_gain_in_place(std::string& pcm, int sample_width, double gain);

// Scales the buffer towards `target_rms`: gain = target ÷ current RMS, capped at `max_gain`, then
// raised to at least `min_gain`. An empty buffer and digital silence (RMS 0) come back unchanged.
std::string rms_normalize(std::string_view pcm, int sample_width, int frame_rate, int channels,
                          double target_rms, double max_gain = kDefaultMaxGain,
                          double min_gain = kDefaultMinGain);

// rms_normalize on the caller's buffer, without a second buffer.
void rms_normalize_in_place(std::string& pcm, int sample_width, double target_rms,
                            double max_gain = kDefaultMaxGain, double min_gain = kDefaultMinGain);

// The gain rms_normalize would apply to a buffer of RMS `current_rms` (1.0 for silence).
double rms_normalize_gain(int current_rms, double target_rms, double max_gain = kDefaultMaxGain,
                          double min_gain = kDefaultMinGain);

// Byte length ÷ (sample_rate × channels × sample_width); 0.0 for an empty buffer. Note the
// argument order, which differs from the functions above.
double estimate_duration_sec(std::string_view pcm, int sample_rate = 24000, int channels = 1,
                             int sample_width = 2);

// Raises the unsupported-width error unless `sample_width` is 2.
void require_pcm16(int sample_width);

// The 16-bit little-endian sample starting at `bytes` (no alignment needed). On little-endian
// machines this is a plain load the compiler can vectorise.
inline std::int16_t load_sample(const char* bytes) {
    if constexpr (std::endian::native == std::endian::little) {
        std::int16_t value;
        std::memcpy(&value, bytes, 2);
        return value;
    } else {
        const auto lo = static_cast<unsigned char>(bytes[0]);
        const auto hi = static_cast<unsigned char>(bytes[1]);
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    }
}

inline void store_sample(char* bytes, std::int16_t value) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(bytes, &value, 2);
    } else {
        const auto bits = static_cast<std::uint16_t>(value);
        bytes[0] = static_cast<char>(bits & 0xFF);
        bytes[1] = static_cast<char>(bits >> 8);
    }
}

}  // namespace quillsong
