/*
 * Judges whether a take's duration fits its transcript, using a characters-per-second rate that
 * adapts to the run. The caller judges a take first and records it only once accepted; recording
 * feeds the rates from which later judgements take their median. Judging changes nothing, so a
 * take can be judged repeatedly with the same result until another one is recorded.
 */
#include "quillsong/application/services/spoken_length_check.h"

#include <algorithm>
#include <cmath>

#include "quillsong/common/utf8.h"

namespace quillsong {

namespace {

double characters(std::string_view transcript) {
    return static_cast<double>(utf8::length(utf8::trim(transcript)));
}

}  // namespace

SpokenLengthCheck::SpokenLengthCheck(std::string_view language) : prior_(prior_rate(language)) {}

double SpokenLengthCheck::prior_rate(std::string_view language) {
    // Narration rates with spaces and marks counted: English about 15 characters a second; Khmer
    // packs more code points (subscripts, vowel signs) into a syllable but is read more slowly.
    if (language == "en") {
        return 15.0;
    }
    if (language == "km") {
        return 13.0;
    }
    return 14.0;
}

double SpokenLengthCheck::rate() const {
    if (static_cast<int>(accepted_rates_.size()) < kChunksForRunRate) {
        return prior_;
    }
    // Sorts a copy, so the stored rates keep their order and the method can stay const. Rates 12,
    // 14, 15 give 14; with 20 added, the two middle ones average to 14.5. One odd take therefore
    // moves the rate very little.
    std::vector<double> sorted = accepted_rates_;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t middle = sorted.size() / 2;
    return sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2.0;
}

double SpokenLengthCheck::expected_seconds(std::string_view transcript) const {
    return characters(transcript) / rate();
}

LengthVerdict SpokenLengthCheck::judge(std::string_view transcript, double seconds) const {
    LengthVerdict verdict;
    // Tests the same count as rate(), so the narrow band is never paired with the language prior.
    verdict.from_run = static_cast<int>(accepted_rates_.size()) >= kChunksForRunRate;
    verdict.low = verdict.from_run ? kRunLow : kPriorLow;
    verdict.high = verdict.from_run ? kRunHigh : kPriorHigh;
    verdict.expected_sec = expected_seconds(transcript);
    // A blank transcript expects 0 seconds; returning here avoids the division and leaves ratio
    // 1.0 and no mismatch.
    if (verdict.expected_sec <= 0.0) {
        return verdict;
    }
    verdict.ratio = seconds / verdict.expected_sec;
    // Both conditions must hold. With the English prior, 150 characters expect 10 s, so a 3 s take
    // (ratio 0.3) is a mismatch. For 15 characters, 0.3 s has the same ratio but is only 0.7 s
    // off, and passes.
    verdict.mismatch = (verdict.ratio < verdict.low || verdict.ratio > verdict.high) &&
                       std::abs(seconds - verdict.expected_sec) > kSlackSec;
    return verdict;
}

void SpokenLengthCheck::record_accepted(std::string_view transcript, double seconds) {
    const double chars = characters(transcript);
    // A blank text or a zero duration gives no usable rate, so it neither enters the median nor
    // counts towards the three chunks.
    if (chars > 0.0 && seconds > 0.0) {
        accepted_rates_.push_back(chars / seconds);
    }
}

}  // namespace quillsong
