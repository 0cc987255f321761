#include "quillsong/application/usecases/export_run.h"

#include <cmath>
#include <regex>
#include <sstream>

#include "quillsong/application/usecases/run_ledger.h"
#include "quillsong/common/decimal_text.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/storage/run_manifest_file.h"
#include "quillsong/user_data/data_dirs.h"

namespace quillsong {

namespace fs = std::filesystem;
using presets::delivery::DeliveryTarget;

namespace {

constexpr std::size_t kTitleMaxChars = 80;

Json read_trace(const fs::path& path) {
    try {
        return Json::parse(read_file(path));
    } catch (const std::exception&) {
        return Json::object();  // no trace (or a broken one): the run's files still hold
    }
}

// How each chunk ends, as the run's trace recorded its chunking.
std::vector<SemanticBoundaryType> traced_boundaries(const Json& trace, std::size_t chunks) {
    std::vector<SemanticBoundaryType> out(chunks, SemanticBoundaryType::UNKNOWN);
    try {
        const Json& traced = trace.at("processing").at("chunking").at("chunks");
        for (std::size_t i = 0; i < chunks && i < traced.size(); ++i) {
            out[i] =
                from_text<SemanticBoundaryType>(traced[i].at("boundary_type").get<std::string>());
        }
    } catch (const std::exception&) {
        // Unknown endings: chapters are then matched by their titles.
    }
    return out;
}

// The chapter marks the run placed, as marks on its chunks' texts; nullopt when none recorded.
std::optional<std::vector<PlacedChapter>> traced_chapters(const Json& trace) {
    try {
        std::vector<PlacedChapter> out;
        for (const Json& chapter : trace.at("audio").at("timeline").at("chapters")) {
            out.push_back({.title = chapter.at("title").get<std::string>(),
                           .chunk = chapter.at("chunk").get<int>()});
        }
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string first_line(const std::string& text) {
    for (const std::string& line : utf8::split(text, "\n")) {
        std::string trimmed = utf8::trim(line);
        while (trimmed.starts_with("#")) {
            trimmed = utf8::trim(trimmed.substr(1));
        }
        if (!trimmed.empty()) {
            return utf8::left(trimmed, kTitleMaxChars);
        }
    }
    return {};
}

void record_export(const fs::path& trace_path, const Json& entry) {
    std::error_code ec;
    if (!fs::exists(trace_path, ec)) {
        return;
    }
    Json trace = Json::parse(read_file(trace_path));
    Json& exports = trace["audio"]["exports"];
    if (!exports.is_array()) {
        exports = Json::array();
    }
    exports.push_back(entry);
    write_file_atomic(trace_path, dump_json(trace) + "\n");
}

}  // namespace

std::vector<MediaChapter> parse_chapter_file(const std::string& text, const std::string& name) {
    static const std::regex kLine(
        R"(^\s*(?:(\d+):)?(\d{1,2}):(\d{2})(?:[.,](\d{1,3}))?\s+(.+?)\s*$)");
    std::vector<MediaChapter> out;
    int number = 0;
    for (const std::string& line : utf8::split(utf8::replace_all(text, "\r\n", "\n"), "\n")) {
        ++number;
        if (utf8::trim(line).empty()) {
            continue;
        }
        std::smatch m;
        if (!std::regex_match(line, m, kLine)) {
            throw InvalidArgumentError("Chapter file " + name + ", line " + std::to_string(number) +
                                       ": want H:MM:SS Title");
        }
        std::string fraction = m[4].str();
        fraction.resize(3, '0');
        const double seconds = (m[1].matched ? std::stod(m[1].str()) * 3600 : 0.0) +
                               std::stod(m[2].str()) * 60 + std::stod(m[3].str()) +
                               std::stod(fraction) / 1000.0;
        out.push_back({.title = m[5].str(), .start_sec = seconds});
    }
    return out;
}

ExportResult ExportRun::run(const ExportRequest& request) const {
    const fs::path audio_dir = settings_.audio_dir();
    // Checks the id and reads the run's text and command (RunLedger's own rules).
    const SynthesizeTextCommand command = stored_run_command(audio_dir, request.run_id);
    const fs::path run_dir = audio_dir / request.run_id;
    const std::optional<RunManifest> manifest = read_run_manifest(run_dir);
    std::error_code ec;
    if (!manifest || !manifest->assembled || manifest->final_file.empty() ||
        !fs::is_regular_file(manifest->final_file, ec)) {
        throw RuntimeError("Run " + request.run_id +
                           " has no final file yet; finish it with: quillsong-cli narrate "
                           "--resume " +
                           request.run_id);
    }
    const fs::path trace_path = user_data::traces_dir() / (request.run_id + ".json");
    const Json trace = read_trace(trace_path);
    const std::optional<std::string> traced_target = traced_delivery_target(trace);
    const std::string target_name = request.target.value_or(traced_target.value_or("studio"));
    const DeliveryTarget& target = presets::delivery::delivery_target(target_name);
    const std::vector<MediaChapter> file_chapters =
        request.chapters != "auto" && request.chapters != "none"
            ? parse_chapter_file(read_file(request.chapters), request.chapters)
            : std::vector<MediaChapter>{};

    ExportResult result;
    result.final_path = manifest->final_file;
    result.output = beside_final(result.final_path, extension_of(request.format));

    // The final is already at the run's own target: it is measured, not processed again.
    const bool already_there =
        target.name == presets::delivery::kStudioTarget ||
        traced_target.value_or(std::string(presets::delivery::kStudioTarget)) == target.name;
    const TempDir scratch("quillsong_export_");
    RunDeliveryInput input{
        .final_path = result.final_path,
        .run_dir = run_dir,
        .delivered_path = already_there ? result.final_path : scratch.path() / "delivered.wav",
        .target = &target,
        .text = command.text,
        .cfg = {},
        .crossfade_ms = command.crossfade_ms,
        .assess_only = already_there};
    for (const ManifestChunk& chunk : manifest->chunks) {
        input.chunk_texts.push_back(chunk.text);
    }
    input.boundaries = traced_boundaries(trace, input.chunk_texts.size());
    result.delivery = deliver_run(input);
    // The run's own chapters keep their chunks; their times are those of the final as it is.
    if (const auto traced = traced_chapters(trace)) {
        result.delivery.chapters.clear();
        for (const PlacedChapter& chapter : *traced) {
            if (chapter.chunk >= 1 &&
                chapter.chunk <= static_cast<int>(result.delivery.spans.size())) {
                result.delivery.chapters.push_back(
                    {.title = chapter.title,
                     .chunk = chapter.chunk,
                     .start_sec = result.delivery.spans[static_cast<std::size_t>(chapter.chunk - 1)]
                                      .start_sec});
            }
        }
    }
    if (request.chapters == "auto") {
        for (const PlacedChapter& chapter : result.delivery.chapters) {
            result.chapters.push_back({.title = chapter.title, .start_sec = chapter.start_sec});
        }
    } else if (request.chapters != "none") {
        result.chapters = file_chapters;
    }

    result.encoding = {.format = request.format};
    if (request.format == AudioFormat::MP3) {
        result.encoding.sample_rate = target.mp3_sample_rate;
        result.encoding.bitrate_kbps = target.mp3_bitrate_kbps;
    }
    MediaMetadata metadata;
    metadata.title = request.title.value_or(first_line(command.text));
    metadata.artist = request.author.value_or("");
    metadata.album = metadata.title;
    metadata.genre = request.format == AudioFormat::M4B ? "Audiobook" : "Speech";
    metadata.cover = request.cover;
    encode_wav(input.delivered_path, result.output, result.encoding, metadata, result.chapters);
    result.encoded = LoudnessDelivery::assess(measure_media_loudness(result.output), target);
    record_export(trace_path, result.to_json());
    return result;
}

Json ExportResult::to_json() const {
    Json out = Json::object();
    out["output"] = output.string();
    out["format"] = std::string(to_text(encoding.format));
    out["sample_rate"] = encoding.sample_rate;
    out["bitrate_kbps"] = encoding.bitrate_kbps;
    out["target"] = delivery.report.target;
    out["delivery"] = delivery_report_json(delivery.report);
    out["encoded"] = delivery_report_json(encoded);
    Json marks = Json::array();
    for (const MediaChapter& chapter : chapters) {
        marks.push_back({{"title", chapter.title}, {"start_sec", round_to(chapter.start_sec, 3)}});
    }
    out["chapters"] = marks;
    out["subtitles"] = {{"srt", delivery.srt_path.string()}, {"vtt", delivery.vtt_path.string()}};
    return out;
}

}  // namespace quillsong
