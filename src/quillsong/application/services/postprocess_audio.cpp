/*
 * Produces the final WAV by two routes: from buffers in memory, or streamed from chunk files. Both
 * trim the quiet ends, join with crossfades, derive one gain from the loudness of the whole and
 * write the gained samples. The streamed route runs join_files twice with the same arguments,
 * first to measure and then to write, so the chunk files must not change in between. The
 * assembler's sample rate, channels and width drive every size calculation here. A change to the
 * joining or gain arithmetic of one route has to be matched in the other, or their files differ.
 */
#include "quillsong/application/services/postprocess_audio.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "quillsong/infrastructure/audio/pcm_utils.h"
#include "quillsong/infrastructure/audio/wav_reader.h"

namespace quillsong {

// Trimming comes before joining, so that the crossfades mix the ends of the sound and not long
// stretches of silence. The figures are measured after normalising and so describe the audio that
// was written.
PostprocessResult PostprocessAudio::export_final_output(std::span<const std::string_view> parts,
                                                        const std::filesystem::path& output_path,
                                                        int crossfade_ms, int target_rms,
                                                        int trim_threshold) const {
    // Views into the caller's buffers: trimming copies nothing.
    std::vector<std::string_view> trimmed;
    trimmed.reserve(parts.size());
    for (const auto& part : parts) {
        if (!part.empty()) {
            trimmed.push_back(trim_silence_view(part, trim_threshold, kDefaultTrimKeepMs));
        }
    }
    std::string pcm = merge_audio_segments(trimmed, crossfade_ms);
    assembler_.normalize_final_in_place(pcm, target_rms);
    assembler_.write_wav(output_path, pcm);

    const auto& cfg = assembler_.cfg();
    PostprocessResult result;
    result.output_duration_sec =
        estimate_duration_sec(pcm, cfg.sample_rate, cfg.channels, cfg.sample_width);
    result.output_rms = pcm_rms(pcm, cfg.sample_width, cfg.sample_rate, cfg.channels);
    result.output_peak = pcm_peak(pcm, cfg.sample_width, cfg.sample_rate, cfg.channels);
    // Moved only after the duration, RMS and peak have been read from it.
    result.merged_pcm = std::move(pcm);
    result.output_path = output_path;
    result.input_segment_count = static_cast<int>(parts.size());
    return result;
}

PostprocessResult PostprocessAudio::export_final_output(const std::vector<std::string>& parts,
                                                        const std::filesystem::path& output_path,
                                                        int crossfade_ms, int target_rms,
                                                        int trim_threshold) const {
    const auto views = as_views(parts);
    return export_final_output(views, output_path, crossfade_ms, target_rms, trim_threshold);
}

// After each chunk `held` keeps at most `overlap` bytes, the end of the audio joined so far, so
// memory stays near one chunk plus one overlap. Blocks passed to `emit` are views into `held` and
// are valid only during that call.
std::uint64_t PostprocessAudio::join_files(
    const std::vector<std::filesystem::path>& chunk_files, int crossfade_ms, int trim_threshold,
    const std::function<void(std::string_view)>& emit) const {
    // The joins of WavAssembler::merge_pcm_crossfade, over a window: only the last N samples
    // joined so far can still change (the next join mixes them), so everything before them goes
    // out as soon as it is known.
    const auto& cfg = assembler_.cfg();
    // The cast drops a fraction of a frame. Example: 80 ms at 24000 Hz is 1920 frames; in mono
    // that is n = 1920 samples and 3840 overlap bytes.
    const auto frames =
        static_cast<long long>(cfg.sample_rate * (static_cast<double>(crossfade_ms) / 1000.0));
    const long long n = frames * cfg.channels;
    const long long overlap_bytes = n * cfg.sample_width;
    // n > 1 also keeps the ramp's divisor n - 1 above zero. Without a crossfade the overlap is 0,
    // so each chunk is appended and goes out whole.
    const bool crossfade = cfg.sample_width == 2 && overlap_bytes > cfg.sample_width && n > 1;
    const std::size_t overlap = crossfade ? static_cast<std::size_t>(overlap_bytes) : 0;
    std::vector<double> ramp(crossfade ? static_cast<std::size_t>(n) : 0);
    for (std::size_t k = 0; k < ramp.size(); ++k) {
        // Runs from 0 to 1 inclusive: n = 5 gives 0, 0.25, 0.5, 0.75, 1. The first mixed sample is
        // all old audio, the last all new.
        ramp[k] = static_cast<double>(k) / static_cast<double>(n - 1);
    }

    std::string held;  // the end of the audio joined so far that has not gone out yet
    std::uint64_t joined = 0;
    bool first = true;
    for (const auto& file : chunk_files) {
        const WavData chunk = read_wav(file);
        if (chunk.pcm.empty()) {
            continue;
        }
        const std::string_view next =
            trim_silence_view(chunk.pcm, trim_threshold, kDefaultTrimKeepMs);
        // A side shorter than the overlap cannot be mixed, so the chunk is simply appended. An
        // all-quiet chunk arrives here as an empty view and adds nothing.
        if (first || !crossfade || joined < overlap || next.size() < overlap) {
            held.append(next);
            joined += next.size();
        } else {
            // Cannot wrap: with `joined` at least `overlap`, `held` still has its full `overlap`
            // bytes.
            char* a = held.data() + (held.size() - overlap);
            const char* b = next.data();
            for (std::size_t k = 0; k < ramp.size(); ++k) {
                const double t = ramp[k];
                const double mixed =
                    (1.0 - t) * load_sample(a + 2 * k) + t * load_sample(b + 2 * k);
                // Drops the fraction toward zero, so -2.5 becomes -2; rounding instead would
                // change the output bytes.
                const double clamped = std::clamp(std::trunc(mixed), -32768.0, 32767.0);
                store_sample(a + 2 * k, static_cast<std::int16_t>(clamped));
            }
            held.append(next.substr(overlap));
            // The mixed stretch counts once: 10000 bytes joined plus 6000 with an overlap of 3840
            // make 12160.
            joined += next.size() - overlap;
        }
        first = false;
        // In that example `held` is now 6000 bytes: 2160 go out and 3840 wait for the next join.
        if (held.size() > overlap) {
            const std::size_t ready = held.size() - overlap;
            emit(std::string_view(held).substr(0, ready));
            held.erase(0, ready);
        }
    }
    // No chunk follows to mix with the last stretch, so it goes out as it is.
    if (!held.empty()) {
        emit(held);
    }
    return joined;
}

// Two passes are needed because the gain depends on the loudness of the whole, and the writer is
// given the total byte count before the first sample.
PostprocessResult PostprocessAudio::export_final_from_files(
    const std::vector<std::filesystem::path>& chunk_files, const std::filesystem::path& output_path,
    int crossfade_ms, int target_rms, int trim_threshold, const FinalPcmTap* tap) const {
    const auto& cfg = assembler_.cfg();
    const auto squares_of = [](std::string_view pcm) {
        std::uint64_t sum = 0;
        const char* data = pcm.data();
        // The bound i + 1 leaves out a trailing odd byte. One square is at most 32768 × 32768 =
        // 2^30, so the 64-bit sum has room for about 2^34 samples.
        for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
            const std::int64_t s = load_sample(data + i);
            sum += static_cast<std::uint64_t>(s * s);
        }
        return sum;
    };

    // First pass: the loudness of the whole, as normalize_final_in_place measures it.
    std::uint64_t squares = 0;
    const std::uint64_t bytes =
        join_files(chunk_files, crossfade_ms, trim_threshold,
                   [&](std::string_view block) { squares += squares_of(block); });
    const std::uint64_t samples = bytes / 2;
    const int current = samples > 0 ? static_cast<int>(whole_rms(squares, samples)) : 0;
    // A level of 0 means there is nothing to scale, so the samples keep their values.
    const double gain = current == 0 ? 1.0 : rms_normalize_gain(current, target_rms);

    // Second pass: the same audio, gained, into the file.
    WavFileWriter out(output_path, cfg, bytes);
    if (tap != nullptr && tap->begin) {
        tap->begin(bytes);
    }
    std::string scratch;
    std::uint64_t out_squares = 0;
    int peak = 0;
    // The arguments must equal those of the first pass: the writer and the tap have already been
    // told that byte count.
    join_files(chunk_files, crossfade_ms, trim_threshold, [&](std::string_view block) {
        // The block is a read-only view into the joiner's buffer, so the gain is applied to a
        // copy.
        scratch.assign(block);
        apply_gain_in_place(scratch, cfg.sample_width, gain);
        out_squares += squares_of(scratch);
        const char* data = scratch.data();
        for (std::size_t i = 0; i + 1 < scratch.size(); i += 2) {
            // Widened to int before abs, so that -32768 gives 32768.
            peak = std::max(peak, std::abs(int{load_sample(data + i)}));
        }
        out.write(scratch);
        if (tap != nullptr && tap->block) {
            tap->block(scratch);
        }
    });
    // Reached only after the last block; an exception from reading, writing or the tap skips it.
    out.commit();

    PostprocessResult result;
    result.output_duration_sec =
        bytes == 0 ? 0.0
                   : static_cast<double>(bytes) /
                         (static_cast<double>(cfg.sample_rate) * cfg.channels * cfg.sample_width);
    // Measured on the gained samples and not computed as level × gain, since storing 16-bit
    // samples shifts the result slightly.
    result.output_rms = samples > 0 ? static_cast<int>(whole_rms(out_squares, samples)) : 0;
    result.output_peak = peak;
    result.output_path = output_path;
    result.input_segment_count = static_cast<int>(chunk_files.size());
    return result;
}

std::string_view PostprocessAudio::trim_silence_view(std::string_view pcm, int threshold,
                                                     int keep_ms) const {
    const auto& cfg = assembler_.cfg();
    const std::size_t count = pcm.size() / 2;
    if (pcm.empty() || cfg.sample_width != 2 || count == 0) {
        return pcm;
    }
    const char* data = pcm.data();
    // Strictly louder: at a threshold of 120, a sample of 120 or -120 is still quiet.
    auto loud = [&](std::size_t i) { return std::abs(int{load_sample(data + 2 * i)}) > threshold; };
    std::size_t first = 0;
    while (first < count && !loud(first)) {
        ++first;
    }
    if (first == count) {
        return pcm.substr(0, 0);
    }
    std::size_t last = count - 1;
    // Needs no lower bound, because the search above has found a loud sample at `first`.
    while (!loud(last)) {
        --last;
    }
    // Counted in samples over all channels: 20 ms at 24000 Hz is 480 in mono and 960 in stereo.
    const auto margin_value =
        static_cast<long long>(keep_ms / 1000.0 * cfg.sample_rate * cfg.channels);
    const auto margin = static_cast<std::size_t>(std::max(0LL, margin_value));
    // The comparison avoids an unsigned wrap when the sound starts inside the margin. Example:
    // first 1000, last 5000, margin 480 and count 5200 give start 520 and end 5200, which is 9360
    // bytes from byte 1040.
    const std::size_t start = first > margin ? first - margin : 0;
    const std::size_t end = std::min(count, last + 1 + margin);
    return pcm.substr(2 * start, 2 * (end - start));
}

std::string PostprocessAudio::trim_silence(std::string_view pcm, int threshold, int keep_ms) const {
    return std::string(trim_silence_view(pcm, threshold, keep_ms));
}

std::string PostprocessAudio::merge_audio_segments(std::span<const std::string_view> parts,
                                                   int crossfade_ms) const {
    if (parts.empty()) {
        return {};
    }
    return smooth_chunk_transitions(parts, crossfade_ms);
}

std::string PostprocessAudio::smooth_chunk_transitions(std::span<const std::string_view> parts,
                                                       int crossfade_ms) const {
    return assembler_.merge_pcm_crossfade(parts, crossfade_ms);
}

std::string PostprocessAudio::normalize_loudness(std::string_view pcm, int target_rms) const {
    return assembler_.normalize_final(pcm, target_rms);
}

std::string PostprocessAudio::merge_and_normalize(std::span<const std::string_view> parts,
                                                  int crossfade_ms, int target_rms) const {
    std::string pcm = smooth_chunk_transitions(parts, crossfade_ms);
    assembler_.normalize_final_in_place(pcm, target_rms);
    return pcm;
}

}  // namespace quillsong
