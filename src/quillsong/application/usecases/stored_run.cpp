/*
 * Carries on a kept run and turns its manifest into rows for review. The resume and redo functions
 * rebuild the run's command from its folder, settle where the final is delivered, and hand over to
 * the use case's execute. The review reads the manifest once and joins each chunk with its kept
 * redo edit, its logged listening results and its WAV file. The last two functions are plain text
 * work: one shortens a text for a list, the other turns an edited text into a replacement pair.
 */
#include "quillsong/application/usecases/stored_run.h"

#include <algorithm>
#include <system_error>

#include "quillsong/application/usecases/run_delivery.h"
#include "quillsong/application/usecases/run_ledger.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/storage/run_manifest_file.h"
#include "quillsong/user_data/data_dirs.h"

namespace quillsong {

namespace fs = std::filesystem;

namespace {

// The delivery target the run's trace records, which a resume or a redo keeps.
std::optional<std::string> run_delivery_target(const std::string& run_id) {
    return traced_delivery_target(user_data::traces_dir() / (run_id + ".json"));
}

// One such reason among several is enough. Only the start is compared, so a reason may carry
// details after the tag.
bool starts_with_length_mismatch(const std::vector<std::string>& reasons) {
    return std::any_of(reasons.begin(), reasons.end(), [](const std::string& reason) {
        return utf8::starts_with(reason, "length_mismatch");
    });
}

ChunkMark mark_of(const ManifestChunk& chunk) {
    switch (chunk.state) {
        case ChunkState::PENDING:
            return ChunkMark::PENDING;
        case ChunkState::FAILED:
            return starts_with_length_mismatch(chunk.reasons) ? ChunkMark::LENGTH_MISMATCH
                                                              : ChunkMark::FAILED;
        case ChunkState::DONE:
            break;
    }
    // A voice-correction retry is no quality repair, yet the chunk was made again: repaired too.
    bool voice_corrected = false;
    if (chunk.carry.is_object()) {
        // The entry may be present yet not be an object, hence the second check before reading
        // from it.
        const Json log = chunk.carry.value("log_entry", Json::object());
        voice_corrected = log.is_object() && log.value("consistency_adjusted", false);
    }
    // The condition groups as (attempts > 1 || voice_corrected). One attempt with a voice
    // correction gives REPAIRED; one attempt without gives DONE.
    return chunk.attempts > 1 || voice_corrected ? ChunkMark::REPAIRED : ChunkMark::DONE;
}

// The redo edit the run keeps for chunk `chunk` made from `text`; null when none.
Json edit_of(const RunManifest& manifest, int chunk, const std::string& text) {
    if (!manifest.chunk_edits.is_array()) {
        return nullptr;
    }
    for (const Json& edit : manifest.chunk_edits) {
        // The text must match as well as the number, so an edit made for another wording of the
        // chunk is passed over. The default 0 matches no chunk, as indexes start at 1.
        if (edit.is_object() && edit.value("chunk", 0) == chunk &&
            edit.value("text", std::string()) == text) {
            return edit;
        }
    }
    return nullptr;
}

}  // namespace

TTSResult resume_stored_run(SynthesizeTextUseCase& use_case, const fs::path& audio_dir,
                            const std::string& run_id, const CancelProbe& cancelled,
                            const ProgressCallback& progress) {
    SynthesizeTextCommand command = stored_run_command(audio_dir, run_id);
    // The target in the trace wins over the one in the rebuilt command, which stands only when the
    // trace gives none.
    command.delivery_target = run_delivery_target(run_id).value_or(command.delivery_target);
    return use_case.execute(command, cancelled, progress);
}

TTSResult redo_stored_chunk(SynthesizeTextUseCase& use_case, const fs::path& audio_dir,
                            const std::string& run_id, const ChunkRedo& redo,
                            const CancelProbe& cancelled, const ProgressCallback& progress,
                            const std::optional<std::string>& delivery_target) {
    SynthesizeTextCommand command = stored_run_command(audio_dir, run_id);
    command.redo = redo;
    // The order is the caller's target, then the trace's, then the rebuilt command's. The trace is
    // looked up even when the caller names a target, because value_or evaluates its argument
    // first.
    command.delivery_target =
        delivery_target.value_or(run_delivery_target(run_id).value_or(command.delivery_target));
    return use_case.execute(command, cancelled, progress);
}

std::optional<RunReview> review_run(const fs::path& run_dir) {
    const std::optional<RunManifest> manifest = read_run_manifest(run_dir);
    if (!manifest) {
        return std::nullopt;
    }
    RunReview review;
    review.run_id = manifest->run_id;
    review.state = manifest->state();
    review.chunks_done = manifest->chunks_done();
    review.chunks_total = manifest->chunks_total();
    review.run_dir = run_dir;
    // Until the run is assembled the path stays empty, which tells a caller there is no final yet.
    if (manifest->assembled) {
        review.final_file = manifest->final_file;
    }
    review.redo_count =
        manifest->redo_history.is_array() ? static_cast<int>(manifest->redo_history.size()) : 0;
    for (const ManifestChunk& chunk : manifest->chunks) {
        ChunkReview row;
        row.index = chunk.index;
        row.text = chunk.text;
        row.spoken_text = chunk.text;
        const Json edit = edit_of(*manifest, chunk.index, chunk.text);
        if (edit.is_object()) {
            // Pairs apply in order, each to the result of the one before: cat to dog, then dog to
            // fox, turns "cat" into "fox".
            for (const Json& pair : edit.value("say", Json::array())) {
                row.spoken_text = utf8::replace_all(row.spoken_text, pair.at(0).get<std::string>(),
                                                    pair.at(1).get<std::string>());
            }
            if (const Json style = edit.value("style", Json()); style.is_string()) {
                row.style = style.get<std::string>();
            }
        }
        // Taken after the edits, so that the list shows what is spoken and not the original
        // wording.
        row.first_words = first_words(row.spoken_text);
        row.duration_sec = chunk.duration_sec;
        row.quality_score = chunk.quality_score;
        row.attempts = chunk.attempts;
        row.mark = mark_of(chunk);
        row.reasons = chunk.reasons;
        // The key is checked first because [] on a const object needs it to exist.
        if (chunk.carry.is_object() && chunk.carry.contains("log_entry")) {
            const Json& log = chunk.carry["log_entry"];
            row.heard = log.value("heard", std::string());
            const Json listening = log.value("listening", Json::object());
            row.heard_error_rate = listening.value("error_rate", 0.0);
            // Each differing take overwrites the one before, so the last one in the log is kept.
            for (const Json& take : log.value("takes", Json::array())) {
                if (take.value("heard", std::string()) == "differs" && take.contains("listening")) {
                    row.differing_transcript = take["listening"].value("transcript", std::string());
                    row.differing_spans = take["listening"].value("spans", Json::array());
                }
            }
            // When the kept take itself differs, its own listening replaces whatever the earlier
            // takes left.
            if (row.heard == "differs") {
                row.differing_transcript = listening.value("transcript", std::string());
                row.differing_spans = listening.value("spans", Json::array());
            }
            // Must follow both steps above: a transcript left here while the chunk is "verified"
            // can only come from a differing take in the log.
            row.heard_repaired = row.heard == "verified" && !row.differing_transcript.empty();
        }
        std::error_code error;
        // With the error code a failed lookup counts as no file instead of throwing, so one
        // missing WAV does not stop the review.
        if (!chunk.file.empty() && fs::is_regular_file(run_dir / chunk.file, error)) {
            row.file = run_dir / chunk.file;
        }
        review.chunks.push_back(std::move(row));
    }
    return review;
}

std::string first_words(const std::string& text, int words, int max_chars) {
    const std::vector<std::string> pieces = utf8::split_whitespace(text);
    std::string out;
    int taken = 0;
    for (const std::string& piece : pieces) {
        if (taken == words) {
            break;
        }
        // Pieces are joined by single spaces, so line breaks and runs of spaces in the text do not
        // reach the list.
        out += (taken == 0 ? "" : " ") + piece;
        ++taken;
    }
    bool cut = taken < static_cast<int>(pieces.size());
    // A negative limit counts as 0; cast directly, it would become a huge size and never cut. The
    // cut can fall inside a word, and the dots come on top of the limit: 48 code points can become
    // 51.
    if (utf8::length(out) > static_cast<std::size_t>(std::max(max_chars, 0))) {
        out = utf8::trim_right(utf8::left(out, static_cast<std::size_t>(std::max(max_chars, 0))));
        cut = true;
    }
    return cut ? out + "..." : out;
}

// Finds the changed stretch by dropping the common start and end, then widens it. For "the cat and
// the dog" edited to "the cat and a dog" the stretch is "the" to "a"; "the" occurs twice, so it
// grows left and the pair is "and the" to "and a".
std::vector<std::pair<std::string, std::string>> say_pairs_for_edit(const std::string& before,
                                                                    const std::string& after) {
    if (before == after || utf8::trim(after).empty()) {
        return {};
    }
    // Compared as code points, so no cut falls inside a UTF-8 sequence.
    const std::u32string old_text = utf8::decode(before);
    const std::u32string new_text = utf8::decode(after);
    // The changed stretch: [start, old_end) of the old text became [start, new_end) of the new.
    std::size_t start = 0;
    while (start < old_text.size() && start < new_text.size() &&
           old_text[start] == new_text[start]) {
        ++start;
    }
    std::size_t old_end = old_text.size();
    std::size_t new_end = new_text.size();
    // Stopping at `start` keeps the common end from overlapping the common start. From "aa" to
    // "aaa" the start takes both letters, leaving an empty old stretch and one new "a".
    while (old_end > start && new_end > start && old_text[old_end - 1] == new_text[new_end - 1]) {
        --old_end;
        --new_end;
    }
    const auto occurrences = [&](const std::u32string& term) {
        int count = 0;
        // Stepping by one also counts overlapping matches: "aa" occurs twice in "aaa".
        for (std::size_t at = old_text.find(term); at != std::u32string::npos;
             at = old_text.find(term, at + 1)) {
            ++count;
        }
        return count;
    };
    // The unchanged text on either side is shared, so both stretches widen alike. First to
    // whole words, then a word at a time, left and right by turns, until the old stretch occurs
    // only once. Text without spaces (Khmer) widens to its whole run at once.
    const auto word_left = [&] {
        // Only `start` moves, since up to there both texts are equal and share the index. On the
        // right the two ends differ and must move together.
        while (start > 0 && utf8::is_space(old_text[start - 1])) {
            --start;
        }
        while (start > 0 && !utf8::is_space(old_text[start - 1])) {
            --start;
        }
    };
    const auto word_right = [&] {
        while (old_end < old_text.size() && utf8::is_space(old_text[old_end])) {
            ++old_end;
            ++new_end;
        }
        while (old_end < old_text.size() && !utf8::is_space(old_text[old_end])) {
            ++old_end;
            ++new_end;
        }
    };
    if (start > 0 && !utf8::is_space(old_text[start - 1])) {
        word_left();
    }
    if (old_end < old_text.size() && !utf8::is_space(old_text[old_end])) {
        word_right();
    }
    bool left_turn = true;
    // A pure insertion leaves an empty old stretch, which gives nothing to search for, so it
    // widens too: "a b" to "a x b" becomes "b" to "x b". Testing for empty first also keeps an
    // empty term out of the count.
    while (old_end == start || occurrences(old_text.substr(start, old_end - start)) > 1) {
        const bool can_left = start > 0;
        const bool can_right = old_end < old_text.size();
        // Reached when `before` is empty: neither side can grow, and the loop would not end
        // without this.
        if (!can_left && !can_right) {
            break;
        }
        // A side that has reached the end of the text gives its turn to the other.
        if ((left_turn && can_left) || !can_right) {
            word_left();
        } else {
            word_right();
        }
        left_turn = !left_turn;
    }
    return {{utf8::encode(old_text.substr(start, old_end - start)),
             utf8::encode(new_text.substr(start, new_end - start))}};
}

}  // namespace quillsong
