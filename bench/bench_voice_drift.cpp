// How far a voice that never changes drifts from the run's reference, chunk by chunk, and how
// far a real voice change goes: the figures the voice-consistency decision is set from.
//
//   bench_voice_drift [--chunks N] [--voice NAME]
//
// The chunks are the fake speech model's takes of texts from one to seven sentences (the lengths
// a run's chunks come in); each chunk is compared, as the repair loop compares it, with the mean
// fingerprint of the chunks before it (the first chunk is the reference). The same chunk spoken
// in the voice the fake's voice_change fault uses gives the drift of a real change.
//
// Figures (JSON, last line), per dimension (loudness, energy, pitch, tempo, rhythm):
//   clean_max, clean_p95      the largest and the 95th-percentile |difference| of clean chunks
//   changed_min, changed_p05  the smallest and the 5th-percentile |difference| of changed ones
//   clean_retakes_old         clean chunks the old decision (any LOW drift) re-took
//   clean_retakes_new         clean chunks the current decision re-takes
//   changed_caught_new        changed chunks the current decision catches
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "quillsong/application/services/voice_consistency_service.h"
#include "quillsong/common/json.h"
#include "quillsong/tools/fake_gemini_server.h"

namespace {

using namespace quillsong;

const char* const kWords[] = {"river",   "mountain", "teacher", "lesson",  "garden",
                              "morning", "village",  "window",  "summer",  "letter",
                              "harbor",  "lantern",  "journey", "market",  "bridge",
                              "forest",  "meadow",   "station", "kitchen", "library"};

std::string sentence(unsigned& seed) {
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    const auto word = [&] { return kWords[next() % 20]; };
    std::ostringstream out;
    switch (next() % 4) {
        case 0:
            out << "The " << word() << " is old.";
            break;
        case 1:
            out << "Rain fell on the " << word() << " and the " << word() << ".";
            break;
        case 2:
            out << "In the " << word() << ", the " << word() << " and the " << word() << " met the "
                << word() << " before noon, and nobody spoke.";
            break;
        default:
            out << "Why did the " << word() << " wait for the " << word() << " by the " << word()
                << " after the evening bell?";
            break;
    }
    return out.str();
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    int chunks = 200;
    std::string voice = "Puck";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--chunks") {
            chunks = std::max(2, std::atoi(argv[i + 1]));
        } else if (arg == "--voice") {
            voice = argv[i + 1];
        }
    }
    const VoiceConsistencyService service;
    const std::string changed_voice = fakes::fake_changed_voice(voice);
    GlobalVoiceState state;
    unsigned seed = 20270104u;

    const char* names[] = {"loudness", "energy", "pitch", "tempo", "rhythm"};
    std::vector<std::vector<double>> clean(5);
    std::vector<std::vector<double>> changed(5);
    int retakes_old = 0;
    int retakes_new = 0;
    int caught_new = 0;
    for (int c = 0; c < chunks; ++c) {
        std::ostringstream joined;
        const int sentences = 1 + static_cast<int>(c % 7);
        for (int s = 0; s < sentences; ++s) {
            joined << (s > 0 ? " " : "") << sentence(seed);
        }
        const std::string text = joined.str();
        const VoiceFingerprint fp =
            service.extract_fingerprint(fakes::fake_speech_pcm(text, voice));
        if (state.accepted_count > 0) {
            const VoiceFingerprint reference = state.as_fingerprint();
            const FingerprintDiff diff = service.compare(reference, fp);
            const double values[] = {diff.loudness_diff, diff.energy_diff, diff.pitch_diff,
                                     diff.rate_diff, diff.pause_diff};
            for (int d = 0; d < 5; ++d) {
                clean[d].push_back(std::fabs(values[d]));
            }
            retakes_old += service.classify_drift(diff).has_drift() ? 1 : 0;
            const double seconds =
                static_cast<double>(fakes::fake_speech_pcm(text, voice).size()) / 48000.0;
            retakes_new += voice_correction_warranted(service.classify_drift(diff), seconds,
                                                      state.accepted_seconds)
                               ? 1
                               : 0;

            const VoiceFingerprint other =
                service.extract_fingerprint(fakes::fake_speech_pcm(text, changed_voice));
            const FingerprintDiff change = service.compare(reference, other);
            const double moved[] = {change.loudness_diff, change.energy_diff, change.pitch_diff,
                                    change.rate_diff, change.pause_diff};
            for (int d = 0; d < 5; ++d) {
                changed[d].push_back(std::fabs(moved[d]));
            }
            caught_new += voice_correction_warranted(service.classify_drift(change), seconds,
                                                     state.accepted_seconds)
                              ? 1
                              : 0;
        }
        state.update(fp, static_cast<double>(fakes::fake_speech_pcm(text, voice).size()) / 48000.0);
    }

    Json figures = Json::object();
    figures["chunks"] = chunks;
    figures["voice"] = voice;
    figures["changed_voice"] = changed_voice;
    for (int d = 0; d < 5; ++d) {
        Json dim = Json::object();
        dim["clean_max"] = percentile(clean[d], 1.0);
        dim["clean_p95"] = percentile(clean[d], 0.95);
        dim["changed_min"] = percentile(changed[d], 0.0);
        dim["changed_p05"] = percentile(changed[d], 0.05);
        figures[names[d]] = dim;
        std::printf("%-9s clean max %8.4f p95 %8.4f | changed min %8.4f p05 %8.4f\n", names[d],
                    percentile(clean[d], 1.0), percentile(clean[d], 0.95),
                    percentile(changed[d], 0.0), percentile(changed[d], 0.05));
    }
    figures["clean_retakes_old"] = retakes_old;
    figures["clean_retakes_new"] = retakes_new;
    figures["changed_caught_new"] = caught_new;
    figures["compared"] = chunks - 1;
    std::printf("%s\n", figures.dump().c_str());
    return 0;
}
