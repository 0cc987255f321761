/*
 * Converts a run's manifest to and from JSON and works out the run's progress from its chunks.
 * State, finished count and total duration are computed on demand from the chunk list, so they
 * cannot drift from it; to_json writes the first two as a convenience and from_json does not read
 * them back. Reading goes through field and text_field, which throw through malformed on the first
 * problem, so a caller gets either a complete manifest or an exception.
 */
#include "quillsong/domain/value_objects/run_manifest.h"

#include "quillsong/common/errors.h"

namespace quillsong {

namespace {

[[noreturn]] void malformed(const std::string& what) {
    throw InvalidArgumentError("Malformed run manifest: " + what);
}

// Returns a reference into the given object, so that object must outlive its use. The presence
// test has to come before the lookup, because operator[] on a const Json needs an existing key. A
// parent that is not an object is reported as lacking the key.
const Json& field(const Json& object, const char* key, Json::value_t type) {
    if (!object.is_object() || !object.contains(key)) {
        malformed(std::string("no \"") + key + "\"");
    }
    const Json& value = object[key];
    // JSON numbers have several stored types. A parsed 3 is stored as unsigned and a duration of 0
    // may be stored as an integer, so an exact type match would refuse valid files. Asking for a
    // float takes any number; asking for an integer takes signed or unsigned, but not 3.0.
    const bool number_ok = type == Json::value_t::number_float && value.is_number();
    const bool integer_ok = type == Json::value_t::number_integer && value.is_number_integer();
    if (value.type() != type && !number_ok && !integer_ok) {
        malformed(std::string("\"") + key + "\" has the wrong type");
    }
    return value;
}

std::string text_field(const Json& object, const char* key) {
    return field(object, key, Json::value_t::string).get<std::string>();
}

}  // namespace

// A pending chunk outweighs a failed one: failed then pending gives INCOMPLETE, because the loop
// returns at the first pending chunk, while failures are only remembered until the end. With
// failed and done chunks alone the result is FAILED, even if assembled is set. A run without
// chunks is INCOMPLETE, never DONE.
RunState RunManifest::state() const {
    bool failed = false;
    for (const ManifestChunk& chunk : chunks) {
        if (chunk.state == ChunkState::PENDING) {
            return RunState::INCOMPLETE;
        }
        failed = failed || chunk.state == ChunkState::FAILED;
    }
    if (failed) {
        return RunState::FAILED;
    }
    return assembled && !chunks.empty() ? RunState::DONE : RunState::INCOMPLETE;
}

int RunManifest::chunks_done() const {
    int done = 0;
    for (const ManifestChunk& chunk : chunks) {
        done += chunk.state == ChunkState::DONE ? 1 : 0;
    }
    return done;
}

double RunManifest::duration_sec() const {
    double total = 0.0;
    for (const ManifestChunk& chunk : chunks) {
        if (chunk.state == ChunkState::DONE) {
            total += chunk.duration_sec;
        }
    }
    return total;
}

Json RunManifest::to_json() const {
    Json doc = Json::object();
    doc["manifest_version"] = kVersion;
    doc["run_id"] = run_id;
    doc["state"] = to_text(state());
    doc["chunks_done"] = chunks_done();
    doc["chunks_total"] = chunks_total();
    doc["created_at"] = created_at;
    doc["updated_at"] = updated_at;
    doc["settings"] = settings;
    doc["command"] = command;
    doc["source_file"] = source_file;
    doc["assembled"] = assembled;
    doc["final_file"] = final_file;
    doc["chunk_edits"] = chunk_edits;
    doc["redo_history"] = redo_history;
    // Chapters and usage are the two optional keys: they are left out when there is nothing to
    // record, and from_json then keeps the member defaults, an empty array and null.
    if (!chapters.empty()) {
        doc["chapters"] = chapters;
    }
    if (usage.is_object()) {
        doc["usage"] = usage;
    }
    Json list = Json::array();
    for (const ManifestChunk& chunk : chunks) {
        Json entry = Json::object();
        entry["index"] = chunk.index;
        entry["text"] = chunk.text;
        entry["request_digest"] = chunk.request_digest;
        entry["state"] = to_text(chunk.state);
        entry["file"] = chunk.file;
        entry["file_sha256"] = chunk.file_sha256;
        entry["duration_sec"] = chunk.duration_sec;
        entry["attempts"] = chunk.attempts;
        entry["quality_score"] = chunk.quality_score;
        entry["reasons"] = chunk.reasons;
        entry["carry"] = chunk.carry;
        list.push_back(std::move(entry));
    }
    doc["chunks"] = std::move(list);
    return doc;
}

RunManifest RunManifest::from_json(const Json& document) {
    if (!document.is_object()) {
        malformed("not an object");
    }
    // The version is settled before the other fields are read, so a document of another version is
    // reported as such and not as one with a missing field.
    if (field(document, "manifest_version", Json::value_t::number_integer).get<int>() != kVersion) {
        malformed("unknown manifest_version");
    }
    RunManifest manifest;
    manifest.run_id = text_field(document, "run_id");
    manifest.created_at = text_field(document, "created_at");
    manifest.updated_at = text_field(document, "updated_at");
    manifest.settings = field(document, "settings", Json::value_t::object);
    manifest.command = field(document, "command", Json::value_t::object);
    manifest.source_file = text_field(document, "source_file");
    manifest.assembled = field(document, "assembled", Json::value_t::boolean).get<bool>();
    manifest.final_file = text_field(document, "final_file");
    manifest.chunk_edits = field(document, "chunk_edits", Json::value_t::array);
    manifest.redo_history = field(document, "redo_history", Json::value_t::array);
    if (document.contains("chapters")) {
        manifest.chapters = field(document, "chapters", Json::value_t::array);
    }
    // More lenient than chapters above: a usage value that is not an object, such as null, counts
    // as absent, where chapters of a wrong type throw.
    if (document.contains("usage") && document["usage"].is_object()) {
        manifest.usage = document["usage"];
    }
    int expected_index = 1;
    for (const Json& entry : field(document, "chunks", Json::value_t::array)) {
        ManifestChunk chunk;
        chunk.index = field(entry, "index", Json::value_t::number_integer).get<int>();
        // The expected number advances with each comparison, so the indexes must run 1, 2, 3
        // without gap or repeat; 1, 2, 4 fails at the third entry. A chunk's place in the vector
        // is therefore its index minus one.
        if (chunk.index != expected_index++) {
            malformed("chunk indexes out of order");
        }
        chunk.text = text_field(entry, "text");
        chunk.request_digest = text_field(entry, "request_digest");
        const auto state = try_from_text<ChunkState>(text_field(entry, "state"));
        if (!state) {
            malformed("unknown chunk state");
        }
        chunk.state = *state;
        chunk.file = text_field(entry, "file");
        chunk.file_sha256 = text_field(entry, "file_sha256");
        chunk.duration_sec =
            field(entry, "duration_sec", Json::value_t::number_float).get<double>();
        chunk.attempts = field(entry, "attempts", Json::value_t::number_integer).get<int>();
        chunk.quality_score =
            field(entry, "quality_score", Json::value_t::number_float).get<double>();
        for (const Json& reason : field(entry, "reasons", Json::value_t::array)) {
            if (!reason.is_string()) {
                malformed("a reason is not text");
            }
            chunk.reasons.push_back(reason.get<std::string>());
        }
        // Carry may hold JSON of any type, so it is copied without a type check, and an entry
        // without the key reads as null.
        chunk.carry = entry.contains("carry") ? entry["carry"] : Json(nullptr);
        // A chunk called done must name its file: that is what a resume relies on.
        if (chunk.state == ChunkState::DONE && (chunk.file.empty() || chunk.file_sha256.empty())) {
            malformed("a done chunk without its file");
        }
        manifest.chunks.push_back(std::move(chunk));
    }
    return manifest;
}

}  // namespace quillsong
