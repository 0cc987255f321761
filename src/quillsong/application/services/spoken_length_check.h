#pragma once

// SpokenLengthCheck: how long a chunk's speech should last for its text, so that skipped text,
// repeated text, direction read aloud and audio cut short are caught as they happen.
//
// The expected duration is the transcript's length in characters (code points of the trimmed
// text) divided by a characters-per-second rate: a per-language prior until three chunks of the
// run have been accepted, then the median rate of the accepted chunks. A take is a mismatch when
// its duration over the expected one lies outside the band - wide (0.4x to 2.5x) while the prior
// is used, 0.6x to 1.6x with the run's own rate - and it differs from the expected duration by
// more than 1.5 s (short chunks carry pauses and breaths that no rate predicts).
//
//   SpokenLengthCheck check("km");
//   LengthVerdict v = check.judge(chunk_text, take_seconds);   // v.mismatch, v.ratio
//   if (!v.mismatch) check.record_accepted(chunk_text, take_seconds);
//
// Not thread-safe: one per run, on the run's thread.

#include <string>
#include <string_view>
#include <vector>

namespace quillsong {

struct LengthVerdict {
    double expected_sec = 0.0;
    double ratio = 1.0;  // actual ÷ expected
    double low = 0.0;    // the band used
    double high = 0.0;
    bool from_run = false;  // the run's median rate (else the language prior)
    bool mismatch = false;
};

class SpokenLengthCheck {
  public:
    static constexpr double kPriorLow = 0.4;
    static constexpr double kPriorHigh = 2.5;
    static constexpr double kRunLow = 0.6;
    static constexpr double kRunHigh = 1.6;
    static constexpr double kSlackSec = 1.5;
    static constexpr int kChunksForRunRate = 3;

    // `language`: "km", "en" or "mixed" (anything else uses the mixed prior).
    explicit SpokenLengthCheck(std::string_view language);

    // Characters per second of the prior for the language.
    static double prior_rate(std::string_view language);

    LengthVerdict judge(std::string_view transcript, double seconds) const;
    void record_accepted(std::string_view transcript, double seconds);

    // The expected duration of the whole text at the rate now in force.
    double expected_seconds(std::string_view transcript) const;

  private:
    double rate() const;

    double prior_;
    std::vector<double> accepted_rates_;
};

}  // namespace quillsong
