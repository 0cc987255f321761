/*
 * Brings a finished narration WAV to its loudness target, then places chunks, chapters and
 * subtitles on its timeline and describes the result for the run's trace. deliver_run works in a
 * fixed order: the report comes first, the chunk spans next, and both chapters and cues are timed
 * from those spans. trace_section turns the filled result into JSON, and the
 * traced_delivery_target overloads read the target back out of such a trace, giving nullopt for a
 * missing or malformed one.
 */
#include "quillsong/application/usecases/run_delivery.h"

#include "quillsong/common/files.h"

namespace quillsong {

namespace fs = std::filesystem;

fs::path beside_final(const fs::path& final_path, const std::string& extension) {
    fs::path out = final_path;
    out.replace_extension(extension);
    return out;
}

std::optional<std::string> traced_delivery_target(const Json& trace) {
    try {
        const Json& target = trace.at("audio").at("delivery").at("target");
        // A target of another JSON type falls through to nullopt instead of throwing.
        if (target.is_string()) {
            return target.get<std::string>();
        }
    } catch (const std::exception&) {
        // A trace without a delivery: the caller's default holds.
    }
    return std::nullopt;
}

std::optional<std::string> traced_delivery_target(const fs::path& trace_path) {
    try {
        return traced_delivery_target(Json::parse(read_file(trace_path)));
    } catch (const std::exception&) {
        return std::nullopt;  // no trace, or an unreadable one
    }
}

RunDelivery deliver_run(const RunDeliveryInput& input) {
    RunDelivery out;
    // Null when the final was not measured beforehand; with assess_only the file itself is then
    // read for its figures.
    const LoudnessFigures* measured = input.final_figures ? &*input.final_figures : nullptr;
    if (input.assess_only) {
        out.report = measured != nullptr
                         ? LoudnessDelivery::assess(*measured, *input.target)
                         : LoudnessDelivery().assess(input.final_path, *input.target);
    } else {
        out.report = LoudnessDelivery().deliver(input.final_path, input.delivered_path,
                                                *input.target, measured);
    }
    out.spans = chunk_spans_from_files(input.run_dir, static_cast<int>(input.chunk_texts.size()),
                                       input.cfg, input.crossfade_ms);
    if (input.chapter_chunks.empty()) {
        out.chapters =
            place_chapters(detect_chapters(input.text), input.text, input.chunk_texts,
                           chunk_paragraphs(input.boundaries, input.chunk_texts), out.spans);
    }
    for (const auto& [title, chunk] : input.chapter_chunks) {
        // Chunk numbers count from 1, so chunk 3 takes its start from spans[2]; a chapter whose
        // chunk lies outside the spans is left out.
        if (chunk >= 1 && chunk <= static_cast<int>(out.spans.size())) {
            out.chapters.push_back(
                {.title = title,
                 .chunk = chunk,
                 .start_sec = out.spans[static_cast<std::size_t>(chunk - 1)].start_sec});
        }
    }
    if (input.write_subtitles) {
        // The book's words, each sentence timed by what is said.
        const bool shown = input.shown_texts.size() == input.chunk_texts.size();
        // Turn cues need one turn list per chunk. Otherwise the shown texts are used if there is
        // one per chunk, and the spoken texts if not; the spoken texts are passed along for the
        // timing either way.
        const std::vector<SubtitleCue> cues =
            input.chunk_turns.size() == input.chunk_texts.size() && !input.chunk_turns.empty()
                ? build_turn_cues(input.chunk_turns, out.spans)
                : build_cues(shown ? input.shown_texts : input.chunk_texts, out.spans,
                             input.chunk_texts);
        out.cue_count = cues.size();
        out.srt_path = beside_final(input.final_path, ".srt");
        out.vtt_path = beside_final(input.final_path, ".vtt");
        write_file_atomic(out.srt_path, to_srt(cues));
        write_file_atomic(out.vtt_path, to_vtt(cues));
    }
    return out;
}

Json RunDelivery::trace_section() const {
    Json section = Json::object();
    section["delivery"] = delivery_report_json(report);
    section["timeline"] = timeline_json(spans, chapters);
    if (!srt_path.empty()) {
        section["subtitles"] = {
            {"srt", srt_path.string()}, {"vtt", vtt_path.string()}, {"cues", cue_count}};
    }
    return section;
}

}  // namespace quillsong
