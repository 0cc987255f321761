/*
 * Filters and checks chunk buffers, then hands the survivors to the WavAssembler, which builds the
 * joined string. The vector overload and merge_pcm both funnel into the span overload, so the
 * checks live in one place. That overload works on views and copies audio itself only when a
 * single buffer is left.
 */
#include "quillsong/infrastructure/audio/audio_merger.h"

#include "quillsong/common/errors.h"

namespace quillsong {

std::string AudioMerger::merge_chunks(std::span<const std::string_view> parts, int crossfade_ms,
                                      bool use_crossfade) const {
    std::vector<std::string_view> kept;
    kept.reserve(parts.size());
    for (const auto& part : parts) {
        if (!part.empty()) {
            kept.push_back(part);
        }
    }
    if (kept.empty()) {
        return {};
    }
    // This return comes before the checks, so a lone buffer is not measured against the sample
    // width.
    if (kept.size() == 1) {
        return std::string(kept.front());
    }
    if (crossfade_ms < 0) {
        throw InvalidArgumentError("crossfade_ms must be >= 0");
    }
    const int width = wav_.cfg().sample_width;
    if (width <= 0) {
        throw InvalidArgumentError("sample_width must be > 0");
    }
    // With width 2, a 5-byte chunk fails because 5 % 2 = 1; joined as it is, it would shift each
    // later sample by one byte.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept[i].size() % static_cast<std::size_t>(width) != 0) {
            throw InvalidArgumentError("Chunk #" + std::to_string(i + 1) +
                                       " has invalid PCM length " + std::to_string(kept[i].size()) +
                                       " for sample_width " + std::to_string(width));
        }
    }
    if (!use_crossfade || crossfade_ms == 0) {
        return wav_.merge_pcm(kept);
    }
    return wav_.merge_pcm_crossfade(kept, crossfade_ms);
}

std::string AudioMerger::merge_chunks(const std::vector<std::string>& parts, int crossfade_ms,
                                      bool use_crossfade) const {
    const auto views = as_views(parts);
    // Passing views selects the span overload; passing `parts` would recurse.
    return merge_chunks(views, crossfade_ms, use_crossfade);
}

std::string AudioMerger::merge_pcm(const std::vector<std::string>& parts, int crossfade_ms) const {
    return merge_chunks(parts, crossfade_ms, true);
}

}  // namespace quillsong
