/*
 * Works out how a run ended from its manifest, trace and stop note, and renders the result as a
 * headline or JSON. run_status takes the counts and failed chunks from the manifest, then splits:
 * an assembled run adds the trace's findings and becomes DONE or ATTENTION, while any other reads
 * the stop note to tell cancelled, failed and incomplete apart. record_run_stop writes that note,
 * so its tags must stay the ones run_status compares with.
 */
#include "quillsong/application/usecases/run_status.h"

#include "quillsong/common/clock_text.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/infrastructure/audio/wav_stream.h"
#include "quillsong/infrastructure/storage/run_manifest_file.h"
#include "quillsong/presets/delivery_targets.h"

#include <algorithm>
#include <exception>
#include <system_error>

namespace quillsong {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& path) {
    std::error_code error;
    return !path.empty() && fs::is_regular_file(path, error);
}

// The JSON document in `path`; null when it is missing, unreadable or not an object.
Json read_object(const fs::path& path) {
    if (!is_file(path)) {
        return nullptr;
    }
    try {
        Json doc = Json::parse(read_file(path));
        return doc.is_object() ? doc : Json(nullptr);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// When the lookup throws, the key itself serves as the label, so a trace naming a target the
// presets lack still gives a status.
std::string target_label(const std::string& key) {
    try {
        return std::string(presets::delivery::delivery_target(key).label);
    } catch (const std::exception&) {
        return key;
    }
}

// A reason's tag: "too_silent" of "too_silent: silence_ratio 100.00% > 40%".
std::string reason_tag(const std::string& reason) {
    const auto colon = reason.find(':');
    return colon == std::string::npos ? reason : reason.substr(0, colon);
}

// Lets callers add their own punctuation: "Too quiet. ." becomes "Too quiet", and a text of
// nothing but stops and spaces becomes empty.
std::string without_full_stop(std::string text) {
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// "chunk 2 rejected (too_silent, low_energy)", "chunks 2, 5 rejected (...; ...)".
std::string chunk_words(const std::vector<ChunkAttention>& chunks) {
    std::string words = chunks.size() == 1 ? "chunk " : "chunks ";
    std::string reasons;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        words += (i == 0 ? "" : ", ") + std::to_string(chunks[i].chunk);
        std::string tags;
        for (const std::string& reason : chunks[i].reasons) {
            tags += (tags.empty() ? "" : ", ") + reason_tag(reason);
        }
        // A chunk without reasons keeps its number but adds no group: chunk 2 with none and chunk
        // 5 with low_energy give "chunks 2, 5 rejected (low_energy)".
        if (!tags.empty()) {
            reasons += (reasons.empty() ? "" : "; ") + tags;
        }
    }
    return words + " rejected" + (reasons.empty() ? "" : " (" + reasons + ")");
}

// What the trace says of a finished run: rejected chunks, missed targets, the final's length.
void read_trace(const Json& trace, RunStatus& status) {
    const Json& processing = json_member(trace, "processing");
    for (const Json& entry :
         json_member(json_member(processing, "quality_repair"), "rejected_chunks")) {
        const Json& chunk = json_member(entry, "chunk");
        // get<int> would throw on a missing or textual number and end the whole reading, so such
        // an entry is passed over.
        if (!chunk.is_number_integer()) {
            continue;
        }
        const int index = chunk.get<int>();
        // run_status has already listed the chunks the manifest marks FAILED, so one named by both
        // sources must not appear twice. The manifest's reasons win; the trace's fill in when it
        // has none. Chunks known from the trace alone follow at the end.
        bool known = false;
        for (ChunkAttention& kept : status.attention_chunks) {
            if (kept.chunk == index) {
                known = true;
                if (kept.reasons.empty()) {
                    kept.reasons = json_texts(json_member(entry, "reasons"));
                }
            }
        }
        if (!known) {
            status.attention_chunks.push_back({index, json_texts(json_member(entry, "reasons"))});
        }
    }
    const Json& delivery = json_member(json_member(trace, "audio"), "delivery");
    if (delivery.is_object()) {
        // The label must be set before the loop, since each message is built from it: "peaks above
        // -3 dBFS" for ACX becomes "misses ACX: peaks above -3 dBFS".
        status.delivery_target = target_label(json_text(json_member(delivery, "target")));
        for (const std::string& unmet : json_texts(json_member(delivery, "unmet"))) {
            status.missed_targets.push_back("misses " + status.delivery_target + ": " + unmet);
        }
        // A delivery that failed without listing a limit still has to count as a miss, or the run
        // could pass as DONE. A missing or non-boolean "passed" adds nothing.
        if (json_member(delivery, "passed").is_boolean() &&
            !json_member(delivery, "passed").get<bool>() &&
            json_texts(json_member(delivery, "unmet")).empty()) {
            status.missed_targets.push_back("misses " + status.delivery_target);
        }
    }
    for (const Json& issue : json_member(json_member(processing, "final_audio_qa"), "issues")) {
        const std::string message = json_text(json_member(issue, "message"));
        // The final check's note of a rejected chunk repeats what the chunks already say.
        if (json_text(json_member(issue, "severity")) == "error" &&
            message.find("had no take that passed") == std::string::npos) {
            status.missed_targets.push_back(without_full_stop(message));
        }
    }
    const Json& duration =
        json_member(json_member(json_member(trace, "metrics"), "runtime"), "audio_duration_sec");
    if (duration.is_number() && duration.get<double>() > 0.0) {
        status.duration_sec = duration.get<double>();
    }
}

}  // namespace

RunStatus run_status(const RunManifest& manifest, const fs::path& run_dir,
                     const fs::path& traces_dir) {
    RunStatus status;
    status.run_id = manifest.run_id;
    // Chunks made: with a passing take or kept without one (the attention names those); only a
    // pending chunk is still to make. So a finished run's progress is always whole.
    status.chunks_done = static_cast<int>(std::count_if(
        manifest.chunks.begin(), manifest.chunks.end(),
        [](const ManifestChunk& chunk) { return chunk.state != ChunkState::PENDING; }));
    status.chunks_total = manifest.chunks_total();
    status.duration_sec = manifest.duration_sec();
    status.model = manifest.settings.value("model", std::string());
    status.created_at = manifest.created_at;

    bool pending = false;
    // FAILED chunks go into the list before the trace is read, because read_trace merges its
    // entries into it. One PENDING chunk is enough to rule out an assembled run.
    for (const ManifestChunk& chunk : manifest.chunks) {
        if (chunk.state == ChunkState::PENDING) {
            pending = true;
        } else if (chunk.state == ChunkState::FAILED) {
            status.attention_chunks.push_back({chunk.index, chunk.reasons});
        }
    }
    const fs::path final_file =
        manifest.final_file.empty() ? fs::path() : fs::path(manifest.final_file);
    // The manifest's flag alone is not enough: the final must still be on disk. With all 10 chunks
    // made and the final deleted, the run falls through to the lower branch and ends as FAILED,
    // which is resumable.
    const bool assembled = manifest.assembled && !pending && is_file(final_file);

    if (assembled) {
        status.final_file = final_file;
        const fs::path trace_file = traces_dir / (manifest.run_id + ".json");
        const Json trace = read_object(trace_file);
        if (!trace.is_null()) {
            status.trace_file = trace_file;
            read_trace(trace, status);
        }
        if (status.trace_file.empty() || status.duration_sec <= 0.0) {
            try {
                status.duration_sec = WavBlockReader(final_file).duration_sec();
            } catch (const std::exception&) {
                // A final that cannot be read keeps the chunks' sum.
            }
        }
        status.condition = status.attention_chunks.empty() && status.missed_targets.empty()
                               ? RunCondition::DONE
                               : RunCondition::ATTENTION;
        // Returning before the stop note is read is what makes a finished run outrank a note left
        // by an earlier attempt.
        return status;
    }

    const Json note = read_object(run_dir / kRunStopFileName);
    const std::string how = json_text(json_member(note, "how"));
    status.why = json_text(json_member(note, "why"));
    // A cancel counts while there are chunks to make: cancelled at 3 of 10 gives CANCELLED, but
    // cancelled after 10 of 10 and before assembly gives FAILED. A "failed" note wins even with
    // chunks pending; with no note, pending chunks mean INCOMPLETE.
    if (how == "cancelled" && pending) {
        status.condition = RunCondition::CANCELLED;
    } else if (how == "failed" || !pending) {
        status.condition = RunCondition::FAILED;
        // A recorded reason is kept; the rejected chunks stand in when there is none. With
        // neither, why stays empty and the headline falls back to the count.
        if (status.why.empty() && !status.attention_chunks.empty()) {
            status.why = chunk_words(status.attention_chunks);
        }
    } else {
        status.condition = RunCondition::INCOMPLETE;
    }
    return status;
}

std::optional<RunStatus> read_run_status(const fs::path& run_dir, const fs::path& traces_dir) {
    const std::optional<RunManifest> manifest = read_run_manifest(run_dir);
    if (!manifest) {
        return std::nullopt;
    }
    return run_status(*manifest, run_dir, traces_dir);
}

std::string run_condition_text(RunCondition condition) {
    switch (condition) {
        case RunCondition::DONE:
            return "done";
        case RunCondition::ATTENTION:
            return "done, needs attention";
        case RunCondition::INCOMPLETE:
            return "incomplete";
        case RunCondition::CANCELLED:
            return "cancelled";
        case RunCondition::FAILED:
            return "failed";
    }
    // Reached for a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new condition is not handled here.
    return "incomplete";
}

std::string run_status_headline(const RunStatus& status) {
    const std::string made = std::to_string(status.chunks_done) + " of " +
                             std::to_string(status.chunks_total) + " chunks made";
    switch (status.condition) {
        case RunCondition::DONE:
            // The status holds the target's label, not its key, so the studio key is turned into
            // its label to compare. That target, like none at all, gives a plain "Done."; another,
            // such as ACX, is named.
            return status.delivery_target.empty() ||
                           status.delivery_target ==
                               target_label(std::string(presets::delivery::kStudioTarget))
                       ? "Done."
                       : "Done: meets " + status.delivery_target + ".";
        case RunCondition::ATTENTION: {
            std::string text = "Done, needs attention: ";
            std::string parts;
            if (!status.attention_chunks.empty()) {
                parts = chunk_words(status.attention_chunks);
            }
            // Stops are stripped because the parts are joined by "; " and one full stop closes the
            // line: "chunk 2 rejected (too_silent); misses ACX: peaks above -3 dBFS."
            for (const std::string& missed : status.missed_targets) {
                parts += (parts.empty() ? "" : "; ") + without_full_stop(missed);
            }
            return text + parts + ".";
        }
        case RunCondition::INCOMPLETE:
            return "Incomplete: " + made + "; resume to finish.";
        case RunCondition::CANCELLED:
            return "Cancelled: " + made + "; resume to finish.";
        case RunCondition::FAILED:
            // The reason loses its full stop because a semicolon follows. An empty reason gives
            // way to the count: "Failed: 10 of 10 chunks made; resume to try again."
            return "Failed: " + without_full_stop(status.why.empty() ? made : status.why) +
                   "; resume to try again.";
    }
    return {};
}

Json run_status_json(const RunStatus& status) {
    Json chunks = Json::array();
    for (const ChunkAttention& chunk : status.attention_chunks) {
        chunks.push_back(Json{{"chunk", chunk.chunk}, {"reasons", chunk.reasons}});
    }
    Json doc = Json::object();
    doc["run_id"] = status.run_id;
    doc["state"] = to_text(status.condition);
    doc["state_text"] = run_condition_text(status.condition);
    doc["headline"] = run_status_headline(status);
    doc["chunks_done"] = status.chunks_done;
    doc["chunks_total"] = status.chunks_total;
    doc["duration_sec"] = status.duration_sec;
    doc["model"] = status.model;
    doc["created_at"] = status.created_at;
    doc["attention_chunks"] = std::move(chunks);
    doc["missed_targets"] = status.missed_targets;
    doc["why"] = status.why;
    doc["delivery_target"] = status.delivery_target;
    doc["final_file"] = status.final_file.string();
    doc["resumable"] = status.resumable();
    return doc;
}

void record_run_stop(const fs::path& run_dir, RunCondition condition, const std::string& why) {
    if (condition != RunCondition::CANCELLED && condition != RunCondition::FAILED) {
        throw InvalidArgumentError("A run stops only as cancelled or failed");
    }
    // to_text writes the EnumTags strings, which run_status matches as the literals "cancelled"
    // and "failed"; a renamed tag would leave new notes unrecognised.
    const Json note{{"how", to_text(condition)}, {"why", why}, {"at", utc_iso_now()}};
    write_file_atomic(run_dir / kRunStopFileName, dump_json(note) + "\n");
}

}  // namespace quillsong
