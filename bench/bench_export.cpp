// The time to export an hour of speech: a speech-like 24 kHz mono narration (syllables of a
// voiced tone with harmonics, some stressed, pauses between words and sentences, a faint noise
// floor) is written
// as a final WAV, then delivered and encoded as an export does it, each step timed on its own.
//
//   bench_export [--minutes N]     (default 60)
//
// Figures (JSON, last line):
//   audio_minutes, wav_mb          the narration's length and the final WAV's size
//   measure_s                      the loudness measuring pass alone (libebur128, RMS, noise)
//   deliver_acx_s                  measure + one gain + true-peak limiter + measure what is
//                                  written, into a new WAV (what export --target acx does first)
//   encode_<format>_s              the encoding of the delivered WAV (mp3: 192 kbps CBR 44.1 kHz;
//                                  m4b: AAC 64 kbps; opus: 48 kbps; flac), chapters every 5 min
//   remeasure_<format>_s           decoding the encoded file and measuring it again
//   <format>_mb                    the encoded file's size
//   realtime_<format>              audio seconds per second of delivery + encoding
//   peak_rss_mb                    this process's peak resident memory (the WAV is never held)
//   acx                            the delivery's figures after, and whether the MP3 meets ACX
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "quillsong/application/services/loudness_delivery.h"
#include "quillsong/common/files.h"
#include "quillsong/common/json.h"
#include "quillsong/infrastructure/audio/loudness_meter.h"
#include "quillsong/infrastructure/audio/media_encoder.h"
#include "quillsong/infrastructure/audio/wav_stream.h"
#include "quillsong/presets/delivery_targets.h"

namespace {

namespace fs = std::filesystem;
using namespace quillsong;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 24000;
constexpr double kChunkSeconds = 12.0;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// One 12 s stretch of speech-like audio at about the studio level.
std::vector<std::int16_t> speech_chunk(std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 3.0);
    const auto total = static_cast<std::size_t>(kChunkSeconds * kRate);
    std::vector<double> signal(total, 0.0);
    std::size_t pos = static_cast<std::size_t>(0.2 * kRate);
    while (pos + kRate / 2 < total) {
        const int syllables = 1 + static_cast<int>(unit(rng) * 4);
        for (int s = 0; s < syllables && pos + kRate / 2 < total; ++s) {
            const auto length = static_cast<std::size_t>((0.12 + 0.13 * unit(rng)) * kRate);
            const double f0 = 100.0 + 120.0 * unit(rng);
            // Now and then a stressed syllable three times as loud: the peaks a limiter meets.
            const double amplitude = (2500.0 + 3500.0 * unit(rng)) * (unit(rng) < 0.03 ? 3.0 : 1.0);
            for (std::size_t i = 0; i < length; ++i) {
                const double t = static_cast<double>(i) / kRate;
                const double envelope = std::pow(std::sin(std::numbers::pi * i / length), 2);
                double v = 0.0;
                for (int h = 1; h <= 6; ++h) {
                    v += std::sin(2 * std::numbers::pi * f0 * h * t) / h;
                }
                signal[pos + i] = amplitude * envelope * v * 0.5;
            }
            pos += length + static_cast<std::size_t>(0.03 * kRate);
        }
        pos += static_cast<std::size_t>((unit(rng) < 0.2 ? 0.45 : 0.12) * kRate);
    }
    std::vector<std::int16_t> out(total);
    for (std::size_t i = 0; i < total; ++i) {
        out[i] = static_cast<std::int16_t>(
            std::clamp(std::nearbyint(signal[i] + noise(rng)), -32768.0, 32767.0));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    double minutes = 60.0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--minutes") == 0) {
            minutes = std::atof(argv[i + 1]);
        }
    }
    const TempDir dir("quillsong_bench_export_");
    const fs::path final_wav = dir.path() / "final.wav";
    {
        std::vector<std::vector<std::int16_t>> pieces;
        for (std::uint32_t seed = 1; seed <= 8; ++seed) {
            pieces.push_back(speech_chunk(seed));
        }
        WavBlockWriter writer(final_wav, {.sample_rate = kRate, .channels = 1, .sample_width = 2});
        const auto count = static_cast<int>(minutes * 60.0 / kChunkSeconds);
        for (int i = 0; i < count; ++i) {
            writer.write(pieces[static_cast<std::size_t>(i) % pieces.size()]);
        }
        writer.commit();
    }
    const double audio_s = WavBlockReader(final_wav).duration_sec();
    Json figures = Json::object();
    figures["audio_minutes"] = audio_s / 60.0;
    figures["wav_mb"] = static_cast<double>(fs::file_size(final_wav)) / 1e6;

    auto start = Clock::now();
    const LoudnessFigures measured = measure_wav_loudness(final_wav);
    figures["measure_s"] = seconds_since(start);
    std::printf("measure            %8.2f s   (%.1f LUFS, RMS %.1f dBFS)\n",
                figures["measure_s"].get<double>(), measured.integrated_lufs, measured.rms_dbfs);

    const fs::path delivered = dir.path() / "delivered.wav";
    start = Clock::now();
    const DeliveryReport acx =
        LoudnessDelivery().deliver(final_wav, delivered, presets::delivery::delivery_target("acx"));
    const double deliver_s = seconds_since(start);
    figures["deliver_acx_s"] = deliver_s;
    std::printf("deliver acx        %8.2f s   (gain %+.2f dB, %llu frames limited)\n", deliver_s,
                acx.gain_db, static_cast<unsigned long long>(acx.limited_frames));

    std::vector<MediaChapter> chapters;
    for (double at = 0.0; at < audio_s; at += 300.0) {
        chapters.push_back(
            {.title = "Part " + std::to_string(chapters.size() + 1), .start_sec = at});
    }
    const MediaMetadata metadata{.title = "An hour of speech", .artist = "bench_export"};
    for (const AudioFormat format :
         {AudioFormat::MP3, AudioFormat::M4B, AudioFormat::OPUS, AudioFormat::FLAC}) {
        const std::string name(to_text(format));
        const fs::path out = dir.path() / ("final" + extension_of(format));
        EncodeSettings settings{.format = format};
        if (format == AudioFormat::MP3) {
            settings.sample_rate = 44100;
            settings.bitrate_kbps = 192;
        }
        start = Clock::now();
        encode_wav(delivered, out, settings, metadata, chapters);
        const double encode_s = seconds_since(start);
        start = Clock::now();
        const LoudnessFigures again = measure_media_loudness(out);
        const double remeasure_s = seconds_since(start);
        figures["encode_" + name + "_s"] = encode_s;
        figures["remeasure_" + name + "_s"] = remeasure_s;
        figures[name + "_mb"] = static_cast<double>(fs::file_size(out)) / 1e6;
        figures["realtime_" + name] = audio_s / (deliver_s + encode_s);
        std::printf("encode %-5s       %8.2f s   remeasure %6.2f s   %7.1f MB   %.0fx realtime\n",
                    name.c_str(), encode_s, remeasure_s, figures[name + "_mb"].get<double>(),
                    figures["realtime_" + name].get<double>());
        if (format == AudioFormat::MP3) {
            const DeliveryReport mp3 =
                LoudnessDelivery::assess(again, presets::delivery::delivery_target("acx"));
            figures["acx"] = {{"after", loudness_json(acx.after)},
                              {"mp3", loudness_json(again)},
                              {"mp3_meets_acx", mp3.passed}};
        }
    }
    figures["peak_rss_mb"] = peak_rss_mb();
    std::printf("peak resident memory %.1f MB (final WAV %.1f MB)\n",
                figures["peak_rss_mb"].get<double>(), figures["wav_mb"].get<double>());
    std::cout << figures.dump() << std::endl;
    return 0;
}
