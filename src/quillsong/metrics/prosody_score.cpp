/*
 * Turns chunk texts and their audio into one evenness score. Each pair yields a speaking rate and
 * a loudness; the relative spread of both, the number of pairs and the average rate then each take
 * points off 100, and the last two also leave a reason text.
 */
#include "quillsong/metrics/prosody_score.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "quillsong/common/decimal_text.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/audio/pcm_utils.h"

namespace quillsong {

namespace {

// Population standard deviation over the mean; 0.0 for no values or a mean of 0 or below.
double coefficient_of_variation(const std::vector<double>& values) {
    if (values.empty()) {
        return 0.0;
    }
    double sum = 0.0;
    for (const double v : values) {
        sum += v;
    }
    const double mean = sum / static_cast<double>(values.size());
    // Also keeps the division below from dividing by zero: parts that are all silent count as
    // perfectly even.
    if (mean <= 0.0) {
        return 0.0;
    }
    double squares = 0.0;
    for (const double v : values) {
        squares += (v - mean) * (v - mean);
    }
    return std::sqrt(squares / static_cast<double>(values.size())) / mean;
}

}  // namespace

ProsodyScore compute_prosody_score(const std::vector<std::string>& chunks,
                                   const std::vector<std::string>& pcm_parts, int sample_rate,
                                   int channels, int sample_width) {
    ProsodyScore result;
    const std::size_t n = std::min(chunks.size(), pcm_parts.size());
    if (n == 0) {
        result.reasons.push_back("No audio/chunks.");
        return result;
    }
    std::vector<double> rates;
    std::vector<double> loudness;
    for (std::size_t i = 0; i < n; ++i) {
        const double duration =
            estimate_duration_sec(pcm_parts[i], sample_rate, channels, sample_width);
        const auto length = static_cast<double>(utf8::length(chunks[i]));
        // A part without duration stays in the list as rate 0, which lowers the average and widens
        // the spread.
        rates.push_back(duration > 0.0 ? length / duration : 0.0);
        loudness.push_back(pcm_rms(pcm_parts[i], sample_width, sample_rate, channels));
    }
    double rate_sum = 0.0;
    for (const double r : rates) {
        rate_sum += r;
    }
    // Each chunk weighs the same whatever its length: 10 characters in 1 s and 60 in 4 s give (10
    // + 15) / 2 = 12.5, not 70 / 5 = 14.
    const double average = rate_sum / static_cast<double>(n);
    const double cps_cv = coefficient_of_variation(rates);
    const double rms_cv = coefficient_of_variation(loudness);

    // Each penalty is capped, then truncated to whole points: spreads of 0.105 and 0.06 give 12.6
    // and 8.4, so 100 - 12 - 8 = 80.
    int score = 100 - static_cast<int>(std::min(35.0, cps_cv * 120)) -
                static_cast<int>(std::min(25.0, rms_cv * 140));
    if (n >= 8) {
        score -= 10;
        result.reasons.push_back("Many chunks; boundary stability risk.");
    }
    // Adds to the step above, so 12 chunks lose 20 points and get both reasons.
    if (n >= 12) {
        score -= 10;
        result.reasons.push_back("Too many chunks; voice resets likely.");
    }
    if (average < 11.0) {
        score -= 8;
        result.reasons.push_back("Very slow pacing avg_cps=" + fixed_text(average, 1) + ".");
    } else if (average > 18.0) {
        score -= 8;
        result.reasons.push_back("Very fast pacing avg_cps=" + fixed_text(average, 1) + ".");
    }
    if (result.reasons.empty()) {
        result.reasons.push_back("Prosody appears stable.");
    }
    result.chunk_count = static_cast<int>(n);
    result.avg_chars_per_sec = average;
    result.cps_cv = round_to(cps_cv, 4);
    result.rms_cv = round_to(rms_cv, 4);
    // All deductions together reach at most 88, so the clamp matters only if penalties grow.
    result.score = std::max(0, score);
    return result;
}

}  // namespace quillsong
