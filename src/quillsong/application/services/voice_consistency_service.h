#pragma once

// Voice fingerprints and consistency. A long narration is synthesised chunk by chunk and the
// speech model may drift between chunks: louder or softer, more or less energetic, higher,
// faster, with other pauses. Each chunk's audio gets a small acoustic signature
// (VoiceFingerprint); VoiceConsistencyService compares it with a reference, classifies the drift
// per dimension as none, low or high, and turns a drift into a short spoken-style correction the
// repair loop appends to the chunk's prompt. GlobalVoiceState is the run-wide reference: the
// running mean of the fingerprints of every chunk accepted so far.
//
// Fingerprints, diffs and reports are immutable values. The service keeps no state between calls
// and may be used from any thread. GlobalVoiceState is mutable and belongs to one run, used by the
// one thread that runs the synthesis; it has no lock. Nothing here fails on bad audio or logs.

#include <optional>
#include <string>
#include <string_view>

#include "quillsong/common/json.h"

namespace quillsong {

struct VoiceFingerprint {
    double avg_loudness = 0.0;       // RMS of the samples scaled to -1..1
    double avg_pitch = 0.0;          // sign changes ÷ (2 × duration), Hz
    double speaking_rate = 0.0;      // energy onsets per second
    double energy_level = 0.0;       // mean RMS of the 100 ms frames (scaled samples)
    double pause_pattern = 0.0;      // share of frames quieter than 0.3 × energy_level
    double prosody_variation = 0.0;  // coefficient of variation of the frame RMS values

    Json to_dict() const;
};

// current − base, field by field.
struct FingerprintDiff {
    double loudness_diff = 0.0;
    double pitch_diff = 0.0;
    double rate_diff = 0.0;
    double energy_diff = 0.0;
    double pause_diff = 0.0;
    double prosody_var_diff = 0.0;

    // |loudness| + |pitch| ÷ 50 + |rate| + |energy| + |pause| ÷ 0.3 + |prosody| ÷ 0.5; above
    // 1.0 counts as significant. Informational.
    double total_drift() const;
};

enum class DriftLevel { NONE, LOW, HIGH };
const char* to_text(DriftLevel level);                    // "none", "low", "high"
DriftLevel drift_level_from_text(std::string_view text);  // InvalidArgumentError when unknown

struct DriftReport {
    DriftLevel loudness = DriftLevel::NONE;
    DriftLevel energy = DriftLevel::NONE;
    DriftLevel pitch = DriftLevel::NONE;
    DriftLevel tempo = DriftLevel::NONE;
    DriftLevel rhythm = DriftLevel::NONE;

    bool has_drift() const;
};

// Limits on the absolute differences: above the tolerance a drift is LOW, above the high limit
// HIGH. Rhythm is HIGH above twice its tolerance; prosody variation is not classified.
struct ConsistencyThresholds {
    double loudness_tolerance = 0.05;
    double energy_tolerance = 0.03;
    double pitch_tolerance = 30.0;  // Hz
    double rate_tolerance = 2.0;    // onsets per second
    double pause_tolerance = 0.15;
    double prosody_var_tolerance = 0.25;
    double loudness_high = 0.1;
    double energy_high = 0.06;
    double pitch_high = 60.0;
    double rate_high = 4.0;
};

// The fingerprint of a PCM16 buffer with frames of `frame_ms`. An empty buffer, a width other
// than 2 or a buffer without a complete sample gives six zeros. Channels are not separated.
VoiceFingerprint extract_fingerprint(std::string_view pcm, int sample_rate = 24000,
                                     int sample_width = 2, int frame_ms = 100);

// current − base, field by field.
FingerprintDiff compare_fingerprints(const VoiceFingerprint& base, const VoiceFingerprint& current);

class VoiceConsistencyService {
  public:
    explicit VoiceConsistencyService(int sample_rate = 24000, int sample_width = 2,
                                     ConsistencyThresholds thresholds = {});

    int sample_rate() const { return sample_rate_; }
    int sample_width() const { return sample_width_; }
    const ConsistencyThresholds& thresholds() const { return thresholds_; }

    // extract_fingerprint with this service's rate and width and 100 ms frames.
    VoiceFingerprint extract_fingerprint(std::string_view pcm) const;
    FingerprintDiff compare(const VoiceFingerprint& base, const VoiceFingerprint& current) const;
    // Per dimension on the absolute difference: HIGH above the high limit, else LOW above the
    // tolerance, else NONE.
    DriftReport classify_drift(const FingerprintDiff& diff) const;
    // No drift in the classification of current − base.
    bool is_consistent(const VoiceFingerprint& base, const VoiceFingerprint& current) const;
    // One sentence per drifting dimension (loudness, energy, pitch, tempo, rhythm), joined with
    // single spaces; absent without drift. E.g. "Speak slightly quieter to maintain consistent
    // volume. Speed up slightly to match previous pacing."
    std::optional<std::string> suggest_adjustment(const FingerprintDiff& diff) const;

  private:
    int sample_rate_;
    int sample_width_;
    ConsistencyThresholds thresholds_;
};

// Whether a drift is worth a voice-correction take. The fingerprint of a short take is noisy,
// and so is a reference taken from little audio: bench_voice_drift (200 takes of the fake's
// steady voices, 1 to 7 sentences each, against the mean of the takes before) found pitch
// differences up to 35 Hz (LOW) on takes under 4 s, and 63 Hz (HIGH) against a reference of one
// 1.4 s take, while a changed voice moved the pitch by 60 to 175 Hz (5th percentile 78 Hz). So a
// correction is tried only when the take lasts at least `min_take_sec`, the reference holds at
// least `min_reference_sec` of audio (when known), and the drift is HIGH in some dimension or
// LOW in at least `low_dimensions` of them; a LOW drift in one dimension is noise.
struct VoiceCorrectionRule {
    double min_take_sec = 2.0;
    double min_reference_sec = 3.0;
    int low_dimensions = 2;
};
bool voice_correction_warranted(const DriftReport& report, double take_sec,
                                std::optional<double> reference_sec,
                                const VoiceCorrectionRule& rule = {});

// The run-wide voice reference: the arithmetic mean of every accepted chunk's fingerprint.
// Mutable; one per run, used by one thread.
struct GlobalVoiceState {
    double target_loudness = 0.0;
    double target_energy = 0.0;
    double target_pitch = 0.0;
    double target_rate = 0.0;
    double target_pause = 0.0;
    double target_prosody_var = 0.0;
    int accepted_count = 0;
    double accepted_seconds = 0.0;  // the audio the targets were taken from

    // Adds one accepted chunk's fingerprint (of `seconds` of audio): count + 1, each target
    // moves by (value − target) ÷ count, so the first update copies the fingerprint.
    void update(const VoiceFingerprint& fp, double seconds = 0.0);
    // The targets as a fingerprint.
    VoiceFingerprint as_fingerprint() const;
    // "target_loudness", "target_energy" (6 decimals), "target_pitch" (2), "target_rate",
    // "target_pause", "target_prosody_var" (4), "accepted_count".
    Json to_dict() const;
};

}  // namespace quillsong
