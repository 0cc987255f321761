#pragma once

// The loudness figures of a whole audio file, as delivery standards state them. Levels are in
// decibels relative to full scale: a sample of ±32768 (1.0) is 0 dBFS, so a sine whose peaks
// reach −20 dBFS has an RMS of −23.01 dBFS. Figures that cannot be measured (the loudness of
// silence, the noise floor of digital silence) are minus infinity.
//
//   integrated_lufs     programme loudness, ITU-R BS.1770 / EBU R128 (gated), LUFS
//   loudness_range_lu   EBU Tech 3342 loudness range, LU
//   true_peak_dbtp      the highest peak between samples (4x oversampled), dBTP
//   sample_peak_dbfs    the highest sample, dBFS
//   rms_dbfs            unweighted RMS of all samples, dBFS
//   noise_floor_dbfs    RMS of the quietest 5% of the 50 ms windows (at least one), dBFS

namespace quillsong {

struct LoudnessFigures {
    double integrated_lufs = 0.0;
    double loudness_range_lu = 0.0;
    double true_peak_dbtp = 0.0;
    double sample_peak_dbfs = 0.0;
    double rms_dbfs = 0.0;
    double noise_floor_dbfs = 0.0;
    double duration_sec = 0.0;
    int sample_rate = 0;
    int channels = 0;
};

}  // namespace quillsong
