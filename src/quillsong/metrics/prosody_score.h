#pragma once

// How even the speaking rate and loudness were across the chunks of a narration, measured after
// synthesis from the chunk texts and their PCM16 audio. A score of 100 is perfectly even; uneven
// rate or loudness, many chunks and very slow or fast pacing take points off. Pure function; safe
// from any thread.

#include <string>
#include <vector>

namespace quillsong {

struct ProsodyScore {
    int chunk_count = 0;
    double avg_chars_per_sec = 0.0;
    double cps_cv = 0.0;  // coefficient of variation of the rates, rounded to 4 places
    double rms_cv = 0.0;  // of the RMS values, rounded to 4 places
    int score = 0;        // 0..100
    std::vector<std::string> reasons;

    bool operator==(const ProsodyScore&) const = default;
};

// Pairs the i-th text with the i-th audio part (the shorter list decides). Rates are characters
// (code points) per second of estimated duration; loudness is the whole-number RMS. Throws
// InvalidArgumentError for a sample width other than 2 when a part has samples.
ProsodyScore compute_prosody_score(const std::vector<std::string>& chunks,
                                   const std::vector<std::string>& pcm_parts,
                                   int sample_rate = 24000, int channels = 1, int sample_width = 2);

}  // namespace quillsong
