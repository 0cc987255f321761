#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <vector>

#include "quillsong/application/services/audio_quality_analyzer.h"
#include "quillsong/application/services/final_audio_qa.h"
#include "quillsong/application/services/loudness_delivery.h"
#include "quillsong/application/services/voice_consistency_service.h"
#include "quillsong/cli/cli_commands.h"
#include "quillsong/common/decimal_text.h"
#include "quillsong/common/json.h"
#include "quillsong/infrastructure/audio/loudness_meter.h"
#include "quillsong/infrastructure/audio/media_encoder.h"
#include "quillsong/infrastructure/audio/pcm_utils.h"
#include "quillsong/infrastructure/audio/wav_reader.h"
#include "quillsong/infrastructure/audio/wav_stream.h"

namespace quillsong::cli {

namespace {

// The loudness figures and every delivery target's verdict on them.
Json loudness_section(const LoudnessFigures& figures) {
    Json section = loudness_json(figures);
    section["targets"] = target_verdicts_json(figures);
    return section;
}

// A published file (MP3, Opus, M4B, FLAC): what a player sees, and its loudness.
bool is_media_file(const std::string& path) {
    std::string extension = std::filesystem::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".mp3" || extension == ".opus" || extension == ".ogg" ||
           extension == ".m4b" || extension == ".m4a" || extension == ".flac";
}

Json media_document(const std::string& path) {
    const MediaInfo info = probe_media(path);
    Json doc;
    doc["file"] = path;
    doc["format"] = {{"container", info.container},     {"codec", info.codec},
                     {"sample_rate", info.sample_rate}, {"channels", info.channels},
                     {"bit_rate", info.bit_rate},       {"duration_sec", info.duration_sec}};
    Json chapters = Json::array();
    for (const MediaChapter& chapter : info.chapters) {
        chapters.push_back({{"title", chapter.title},
                            {"start_sec", round_to(chapter.start_sec, 3)},
                            {"end_sec", round_to(chapter.end_sec, 3)}});
    }
    doc["chapters"] = chapters;
    doc["tags"] = info.tags;
    doc["has_cover"] = info.has_cover;
    doc["loudness"] = loudness_section(measure_media_loudness(path));
    return doc;
}

}  // namespace

// Checks an existing narration: reads a 16-bit PCM WAV file and prints, as JSON, the chunk
// quality record with its failure reasons, the voice fingerprint and the final audio check. The
// measurements are those a run takes (interleaved channels are read as one stream, as in a run,
// which always writes mono).
// How much of a file the chunk measures read: longer than any chunk a run makes.
constexpr double kChunkMeasuresSec = 300.0;
// Samples read at a time.
constexpr std::size_t kBlockSamples = 1 << 16;

int command_analyze(CommandContext& context) {
    if (context.args.size() == 1 && (context.args[0] == "--help" || context.args[0] == "-h")) {
        context.out
            << "usage: quillsong-cli analyze FILE.wav|FILE.mp3|FILE.opus|FILE.m4b|FILE.flac\n"
               "Measures a 16-bit PCM WAV file as a run measures its chunks and its final\n"
               "file, and prints the quality record, the voice fingerprint, the final\n"
               "audio check and the loudness (BS.1770 / EBU R128: integrated LUFS, range,\n"
               "true and sample peak, RMS, noise floor) with each delivery target's\n"
               "verdict (acx, podcast, broadcast, studio) as JSON. An MP3, Opus, M4B or\n"
               "FLAC file gets its format, chapters, tags and loudness.\n";
        return 0;
    }
    if (context.args.size() != 1 || context.args[0].starts_with("-")) {
        context.err << "usage: quillsong-cli analyze FILE.wav\n";
        return 2;
    }
    const std::string path = context.args[0];
    if (is_media_file(path)) {
        context.out << dump_json(media_document(path)) << "\n";
        return 0;
    }
    // Streamed: the file is read in blocks, so a narration of any length is analysed in a few
    // megabytes. The chunk measures (quality record, voice fingerprint) describe a chunk-sized
    // stretch: the first kChunkMeasuresSec of the file; the final check and the loudness cover
    // all of it.
    WavBlockReader reader(path);
    WavData wav;
    wav.sample_rate = reader.sample_rate();
    wav.channels = reader.channels();
    wav.sample_width = 2;
    const double duration = reader.duration_sec();
    const auto prefix_samples =
        static_cast<std::uint64_t>(kChunkMeasuresSec * wav.sample_rate * std::max(1, wav.channels));
    std::string head;
    head.reserve(static_cast<std::size_t>(std::min(prefix_samples, reader.total_samples()) * 2));
    std::vector<std::int16_t> block;
    std::uint64_t taken = 0;
    while (taken < prefix_samples &&
           reader.read(block, static_cast<std::size_t>(std::min<std::uint64_t>(
                                  kBlockSamples, prefix_samples - taken))) > 0) {
        head.append(reinterpret_cast<const char*>(block.data()), block.size() * 2);
        taken += block.size();
    }
    const auto pcm = std::make_shared<const std::string>(std::move(head));

    const AudioQualityAnalyzer analyzer(wav.sample_rate, wav.channels, wav.sample_width);
    const ChunkResult chunk = analyzer.analyze(pcm, 1);
    const auto reasons = analyzer.diagnose(chunk);
    Json quality;
    quality["chunk_index"] = chunk.chunk_index;
    quality["duration"] = chunk.duration;
    quality["loudness"] = chunk.loudness;
    quality["loudness_db"] = chunk.loudness_db();
    quality["silence_ratio"] = chunk.silence_ratio;
    quality["has_clipping"] = chunk.has_clipping;
    quality["peak"] = chunk.peak;
    quality["energy_std"] = chunk.energy_std;
    quality["zero_crossing_rate"] = chunk.zero_crossing_rate;
    quality["spectral_centroid"] = chunk.spectral_centroid;
    quality["speech_presence_prob"] = chunk.speech_presence_prob;
    quality["quality_score"] = round_to(chunk.quality_score(), 4);
    quality["acceptable"] = reasons.empty();
    quality["reasons"] = reasons;

    const VoiceConsistencyService voice(wav.sample_rate, wav.sample_width);
    const FinalAudioQA final_qa(wav.sample_rate, wav.sample_width);

    Json doc;
    doc["file"] = path;
    doc["format"] = {
        {"sample_rate", wav.sample_rate},
        {"channels", wav.channels},
        {"sample_width", wav.sample_width},
        {"duration_sec", duration},
    };
    if (duration > kChunkMeasuresSec) {
        quality["measured_sec"] = kChunkMeasuresSec;  // of a longer file: its first minutes
    }
    doc["chunk_quality"] = std::move(quality);
    doc["voice_fingerprint"] = voice.extract_fingerprint(*pcm).to_dict();
    doc["final_audio_qa"] = final_qa.analyze_file(path).to_dict();
    doc["loudness"] = loudness_section(measure_wav_loudness(path));
    context.out << dump_json(doc) << "\n";
    return 0;
}

}  // namespace quillsong::cli
