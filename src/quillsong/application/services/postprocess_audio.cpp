/*
 * Turns chunk PCM into one WAV file and measures the result. Trimming only narrows views over the
 * caller's buffers; the assembler then joins those views into a single owned string, which is
 * normalised in place, written, measured and handed back. The order matters: duration, RMS and
 * peak are taken from the normalised samples passed to the writer. The remaining methods expose
 * single steps of this path, with the sample format coming from the assembler's configuration.
 */
#include "quillsong/application/services/postprocess_audio.h"

#include <algorithm>
#include <cstdlib>

#include "quillsong/infrastructure/audio/pcm_utils.h"

namespace quillsong {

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
    // The caller's buffers must stay alive until this call returns, because trimmed only points
    // into them; pcm owns its samples.
    std::string pcm = merge_audio_segments(trimmed, crossfade_ms);
    assembler_.normalize_final_in_place(pcm, target_rms);
    assembler_.write_wav(output_path, pcm);

    const auto& cfg = assembler_.cfg();
    PostprocessResult result;
    result.output_duration_sec =
        estimate_duration_sec(pcm, cfg.sample_rate, cfg.channels, cfg.sample_width);
    result.output_rms = pcm_rms(pcm, cfg.sample_width, cfg.sample_rate, cfg.channels);
    result.output_peak = pcm_peak(pcm, cfg.sample_width, cfg.sample_rate, cfg.channels);
    // Moved only after the measurements above, which still read pcm.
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

std::string_view PostprocessAudio::trim_silence_view(std::string_view pcm, int threshold,
                                                     int keep_ms) const {
    const auto& cfg = assembler_.cfg();
    // Counts single 16-bit values across all channels, which is why the margin below multiplies by
    // the channel count.
    const std::size_t count = pcm.size() / 2;
    if (pcm.empty() || cfg.sample_width != 2 || count == 0) {
        return pcm;
    }
    const char* data = pcm.data();
    // Widening to int first lets -32768 become 32768 without overflow. A sample equal to the
    // threshold counts as quiet.
    auto loud = [&](std::size_t i) { return std::abs(int{load_sample(data + 2 * i)}) > threshold; };
    std::size_t first = 0;
    while (first < count && !loud(first)) {
        ++first;
    }
    if (first == count) {
        return pcm.substr(0, 0);
    }
    std::size_t last = count - 1;
    // Needs no lower bound: the sample at first is loud, so the scan stops there at the latest.
    while (!loud(last)) {
        --last;
    }
    // 20 ms at 24000 Hz mono gives 480 samples. Integer division would turn 20 / 1000 into 0.
    const auto margin_value =
        static_cast<long long>(keep_ms / 1000.0 * cfg.sample_rate * cfg.channels);
    // A negative margin is clamped before the conversion, which would otherwise wrap it to a huge
    // unsigned value.
    const auto margin = static_cast<std::size_t>(std::max(0LL, margin_value));
    const std::size_t start = first > margin ? first - margin : 0;
    const std::size_t end = std::min(count, last + 1 + margin);
    // Samples become bytes here: first 1000, last 5000 and margin 480 keep samples 520 to 5480, so
    // 9922 bytes from offset 1040.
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
    // Unlike merge_audio_segments, this passes an empty list on to the assembler.
    std::string pcm = smooth_chunk_transitions(parts, crossfade_ms);
    assembler_.normalize_final_in_place(pcm, target_rms);
    return pcm;
}

}  // namespace quillsong
