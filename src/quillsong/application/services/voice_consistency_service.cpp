/*
 * Reduces a PCM16 buffer to six acoustic figures, subtracts two such sets and grades the
 * differences, so that drift between chunks of speech can be named and corrected. Data runs from
 * extract_fingerprint through compare_fingerprints to classify_drift; its report then feeds
 * suggest_adjustment, which words a correction, or voice_correction_warranted, which decides
 * whether one is worth trying. Signs survive until the grading, because the wording needs the
 * direction. GlobalVoiceState is the only part that changes between calls: it folds fingerprints
 * into running means and hands them back as a fingerprint to compare against.
 */
#include "quillsong/application/services/voice_consistency_service.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "quillsong/common/decimal_text.h"
#include "quillsong/common/errors.h"
#include "quillsong/infrastructure/audio/pcm_utils.h"

namespace quillsong {

namespace {

constexpr double kSafeLo = 1e-9;  // floor of every divisor of total_drift
// Divides by 32768, so the lowest sample maps to exactly -1 and the highest, 32767, stays just
// under 1.
constexpr double kFullScale = 32768.0;

double safe_ratio(double value, double divisor) {
    return std::abs(value) / std::max(divisor, kSafeLo);
}

DriftLevel level_of(double diff, double low, double high) {
    const double a = std::abs(diff);
    if (a > high) {
        return DriftLevel::HIGH;
    }
    if (a > low) {
        return DriftLevel::LOW;
    }
    return DriftLevel::NONE;
}

// Root of the mean square of count samples scaled to -1..1, from the exact integer sum.
double scaled_rms(std::uint64_t squares, std::size_t count) {
    // The count must not be zero; extract_fingerprint passes only non-empty frames and a non-empty
    // total.
    const long double mean = static_cast<long double>(squares) / static_cast<long double>(count);
    return std::sqrt(static_cast<double>(mean)) / kFullScale;
}

}  // namespace

// Values go out unrounded, unlike those of GlobalVoiceState::to_dict.
Json VoiceFingerprint::to_dict() const {
    Json doc;
    doc["avg_loudness"] = avg_loudness;
    doc["avg_pitch"] = avg_pitch;
    doc["speaking_rate"] = speaking_rate;
    doc["energy_level"] = energy_level;
    doc["pause_pattern"] = pause_pattern;
    doc["prosody_variation"] = prosody_variation;
    return doc;
}

// The divisors bring unlike units to a comparable size. A loudness change of 0.1, a pitch change
// of 25 Hz and a pause change of 0.15 give 0.1 + 0.5 + 0.5 = 1.1.
double FingerprintDiff::total_drift() const {
    return safe_ratio(loudness_diff, 1.0) + safe_ratio(pitch_diff, 50.0) +
           safe_ratio(rate_diff, 1.0) + safe_ratio(energy_diff, 1.0) + safe_ratio(pause_diff, 0.3) +
           safe_ratio(prosody_var_diff, 0.5);
}

const char* to_text(DriftLevel level) {
    switch (level) {
        case DriftLevel::LOW:
            return "low";
        case DriftLevel::HIGH:
            return "high";
        case DriftLevel::NONE:
            break;
    }
    return "none";
}

// Matches against to_text, so the two functions stay inverse. The match is case-sensitive, and a
// new level has to be added to this list as well as to the switch.
DriftLevel drift_level_from_text(std::string_view text) {
    for (auto level : {DriftLevel::NONE, DriftLevel::LOW, DriftLevel::HIGH}) {
        if (text == to_text(level)) {
            return level;
        }
    }
    throw InvalidArgumentError("Unknown drift level: " + std::string(text));
}

bool DriftReport::has_drift() const {
    return loudness != DriftLevel::NONE || energy != DriftLevel::NONE ||
           pitch != DriftLevel::NONE || tempo != DriftLevel::NONE || rhythm != DriftLevel::NONE;
}

VoiceFingerprint extract_fingerprint(std::string_view pcm, int sample_rate, int sample_width,
                                     int frame_ms) {
    // Integer division drops a trailing odd byte: 5 bytes hold 2 samples. The sample rate must be
    // positive, because the duration divides by it.
    const std::size_t count = pcm.size() / 2;
    if (pcm.empty() || sample_width != 2 || count == 0) {
        return {};
    }
    const char* data = pcm.data();
    const double duration = static_cast<double>(count) / static_cast<double>(sample_rate);
    // 24000 Hz and 100 ms give 2400 samples. The product is formed in 64 bits so a high rate
    // cannot overflow, and the minimum of 1 keeps the frame loop advancing.
    const auto frame_value = static_cast<long long>(
        static_cast<double>(static_cast<long long>(sample_rate) * frame_ms) / 1000.0);
    const auto frame = static_cast<std::size_t>(std::max(1LL, frame_value));

    // One pass: sign changes, the total and every frame's sum of squares.
    std::vector<double> energies;
    energies.reserve(count / frame + 1);
    // One square is at most 2^30, so 64 bits hold the exact sum of about 17 billion samples.
    std::uint64_t total_squares = 0;
    std::size_t crossings = 0;
    // Starts from the first sample's own sign, so that sample never counts as a crossing. Zero
    // counts as positive.
    bool previous_negative = load_sample(data) < 0;
    for (std::size_t begin = 0; begin < count; begin += frame) {
        const std::size_t end = std::min(count, begin + frame);
        std::uint64_t squares = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const int s = load_sample(data + 2 * i);
            const bool negative = s < 0;
            crossings += negative != previous_negative ? 1 : 0;
            previous_negative = negative;
            squares += static_cast<std::uint64_t>(static_cast<std::int64_t>(s) * s);
        }
        total_squares += squares;
        // The last frame may be shorter, so it is divided by its own length; a full-length divisor
        // would make it look quieter than it is.
        energies.push_back(scaled_rms(squares, end - begin));
    }

    VoiceFingerprint fp;
    fp.avg_loudness = scaled_rms(total_squares, count);
    // One cycle changes sign twice, hence the 2: a plain 200 Hz tone of one second crosses about
    // 400 times and gives 200.
    fp.avg_pitch = count < 2 ? 0.0 : static_cast<double>(crossings) / (2.0 * duration);

    double sum = 0.0;
    for (double e : energies) {
        sum += e;
    }
    const double energy_level = sum / static_cast<double>(energies.size());
    fp.energy_level = energy_level;

    std::size_t onsets = 0;
    if (energies.size() >= 2) {
        // An onset is a rise above 0.6 of the mean level; a buffer that starts loud gets none for
        // its first frame. Frame levels 0.1, 0.5, 0.5, 0.1, 0.5 have a mean of 0.34 and a
        // threshold of 0.204, which makes two onsets, or 4 per second over 0.5 s.
        const double threshold = 0.6 * energy_level;
        bool above = energies.front() > threshold;
        for (std::size_t i = 1; i < energies.size(); ++i) {
            const bool now_above = energies[i] > threshold;
            if (now_above && !above) {
                ++onsets;
            }
            above = now_above;
        }
    }
    fp.speaking_rate = static_cast<double>(onsets) / std::max(duration, 0.01);

    // In full silence the relative limit would be 0 and no frame could lie below it. The fixed
    // 0.01 makes every frame count as a pause, so the share becomes 1.
    const double quiet = energy_level > 0 ? 0.3 * energy_level : 0.01;
    const auto quiet_frames =
        std::count_if(energies.begin(), energies.end(), [&](double e) { return e < quiet; });
    fp.pause_pattern = static_cast<double>(quiet_frames) / static_cast<double>(energies.size());

    // The n - 1 divisor needs two frames and the ratio needs a non-zero mean; otherwise the field
    // stays 0. Dividing by the mean makes the figure independent of overall volume.
    if (energies.size() >= 2 && energy_level > 0) {
        double deviations = 0.0;
        for (double e : energies) {
            deviations += (e - energy_level) * (e - energy_level);
        }
        const double stdev = std::sqrt(deviations / static_cast<double>(energies.size() - 1));
        fp.prosody_variation = stdev / energy_level;
    }
    return fp;
}

FingerprintDiff compare_fingerprints(const VoiceFingerprint& base,
                                     const VoiceFingerprint& current) {
    // The values are positional and must follow the field order of FingerprintDiff. A positive
    // result means the current audio has more of the quantity than the base.
    return FingerprintDiff{
        current.avg_loudness - base.avg_loudness,
        current.avg_pitch - base.avg_pitch,
        current.speaking_rate - base.speaking_rate,
        current.energy_level - base.energy_level,
        current.pause_pattern - base.pause_pattern,
        current.prosody_variation - base.prosody_variation,
    };
}

VoiceConsistencyService::VoiceConsistencyService(int sample_rate, int sample_width,
                                                 ConsistencyThresholds thresholds)
    : sample_rate_(sample_rate), sample_width_(sample_width), thresholds_(thresholds) {}

VoiceFingerprint VoiceConsistencyService::extract_fingerprint(std::string_view pcm) const {
    // The namespace is needed because the member of the same name hides the free function.
    return quillsong::extract_fingerprint(pcm, sample_rate_, sample_width_, 100);
}

FingerprintDiff VoiceConsistencyService::compare(const VoiceFingerprint& base,
                                                 const VoiceFingerprint& current) const {
    return compare_fingerprints(base, current);
}

DriftReport VoiceConsistencyService::classify_drift(const FingerprintDiff& diff) const {
    const ConsistencyThresholds& t = thresholds_;
    DriftReport report;
    report.loudness = level_of(diff.loudness_diff, t.loudness_tolerance, t.loudness_high);
    report.energy = level_of(diff.energy_diff, t.energy_tolerance, t.energy_high);
    report.pitch = level_of(diff.pitch_diff, t.pitch_tolerance, t.pitch_high);
    report.tempo = level_of(diff.rate_diff, t.rate_tolerance, t.rate_high);
    report.rhythm = level_of(diff.pause_diff, t.pause_tolerance, t.pause_tolerance * 2);
    return report;
}

bool VoiceConsistencyService::is_consistent(const VoiceFingerprint& base,
                                            const VoiceFingerprint& current) const {
    return !classify_drift(compare(base, current)).has_drift();
}

// The report decides which sentences appear and the sign of the difference decides their
// direction, so the difference must be current minus base.
std::optional<std::string> VoiceConsistencyService::suggest_adjustment(
    const FingerprintDiff& diff) const {
    const DriftReport report = classify_drift(diff);
    if (!report.has_drift()) {
        return std::nullopt;
    }
    std::string text;
    auto add = [&](const char* sentence) {
        if (!text.empty()) {
            text += ' ';
        }
        text += sentence;
    };
    if (report.loudness != DriftLevel::NONE) {
        add(diff.loudness_diff > 0 ? "Speak slightly quieter to maintain consistent volume."
                                   : "Speak slightly louder to maintain consistent volume.");
    }
    if (report.energy != DriftLevel::NONE) {
        add(diff.energy_diff > 0 ? "Reduce speaking energy slightly."
                                 : "Keep the same speaking energy level.");
    }
    if (report.pitch != DriftLevel::NONE) {
        add("Keep the same pitch and tone.");
    }
    if (report.tempo != DriftLevel::NONE) {
        add(diff.rate_diff > 0 ? "Slow down slightly to match previous pacing."
                               : "Speed up slightly to match previous pacing.");
    }
    if (report.rhythm != DriftLevel::NONE) {
        add("Maintain the same pause pattern and rhythm.");
    }
    return text;
}

bool voice_correction_warranted(const DriftReport& report, double take_sec,
                                std::optional<double> reference_sec,
                                const VoiceCorrectionRule& rule) {
    // Exactly the minimum length is enough. An unknown reference length does not block the
    // correction.
    if (take_sec < rule.min_take_sec ||
        (reference_sec && *reference_sec < rule.min_reference_sec)) {
        return false;
    }
    int low = 0;
    bool high = false;
    for (const DriftLevel level :
         {report.loudness, report.energy, report.pitch, report.tempo, report.rhythm}) {
        high = high || level == DriftLevel::HIGH;
        // HIGH counts here too, though it already settles the answer. With the default rule, LOW
        // pitch alone gives 1 and false; LOW pitch and LOW tempo give 2 and true.
        low += level != DriftLevel::NONE ? 1 : 0;
    }
    return high || low >= rule.low_dimensions;
}

// The count must rise before alpha is taken, or the first update would divide by zero. Loudness
// values 0.10, 0.20 and 0.30 move the target to 0.10, 0.15 and 0.20. Chunks weigh the same
// whatever their length; the seconds are only summed.
void GlobalVoiceState::update(const VoiceFingerprint& fp, double seconds) {
    accepted_count += 1;
    accepted_seconds += seconds;
    const double alpha = 1.0 / accepted_count;
    target_loudness += alpha * (fp.avg_loudness - target_loudness);
    target_energy += alpha * (fp.energy_level - target_energy);
    target_pitch += alpha * (fp.avg_pitch - target_pitch);
    target_rate += alpha * (fp.speaking_rate - target_rate);
    target_pause += alpha * (fp.pause_pattern - target_pause);
    target_prosody_var += alpha * (fp.prosody_variation - target_prosody_var);
}

VoiceFingerprint GlobalVoiceState::as_fingerprint() const {
    // Follows the field order of VoiceFingerprint, where energy comes fourth, not the order of the
    // targets in GlobalVoiceState. All are doubles, so a swap would compile unnoticed.
    return VoiceFingerprint{target_loudness, target_pitch, target_rate,
                            target_energy,   target_pause, target_prosody_var};
}

// Only the output is rounded; the running means keep full precision for later updates.
// accepted_seconds is not written.
Json GlobalVoiceState::to_dict() const {
    Json doc;
    doc["target_loudness"] = round_to(target_loudness, 6);
    doc["target_energy"] = round_to(target_energy, 6);
    doc["target_pitch"] = round_to(target_pitch, 2);
    doc["target_rate"] = round_to(target_rate, 4);
    doc["target_pause"] = round_to(target_pause, 4);
    doc["target_prosody_var"] = round_to(target_prosody_var, 4);
    doc["accepted_count"] = accepted_count;
    return doc;
}

}  // namespace quillsong
