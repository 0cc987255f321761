/*
 * Turns a batch and its documents into JSON and back, and works out the batch's progress figures.
 * A document goes through one pair of helpers, document_json_of and document_of, so it has the
 * same shape in the batch's list and on its own. Reading is strict: a required field that is
 * absent or of the wrong type ends in malformed(), and exceptions of the JSON library are turned
 * into the same InvalidArgumentError. The summary is computed afresh for each to_json and not read
 * back, so the documents stay the only source of the figures.
 */
#include "quillsong/domain/value_objects/batch_manifest.h"

#include <algorithm>

#include "quillsong/common/errors.h"

namespace quillsong {

namespace {

// Being noreturn, it lets a failed check end the caller's path, as before `*state` is dereferenced
// in document_of.
[[noreturn]] void malformed(const std::string& what) {
    throw InvalidArgumentError("Malformed batch manifest: " + what);
}

// An unset value is written as null, so the key is present either way; read_optional turns the
// null back into nullopt.
Json optional_text(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// A missing key and a null both mean unset, while an empty string stays a set value. The
// contains() test has to come first, because operator[] on a const object must not be given a key
// it does not hold.
std::optional<std::string> read_optional(const Json& object, const char* key) {
    if (!object.contains(key) || object[key].is_null()) {
        return std::nullopt;
    }
    if (!object[key].is_string()) {
        malformed(std::string("\"") + key + "\" is not text");
    }
    return object[key].get<std::string>();
}

Json document_json_of(const BatchDocument& doc) {
    Json out = Json::object();
    out["id"] = doc.id;
    out["key"] = doc.key;
    out["path"] = doc.path;
    out["title"] = doc.title;
    out["voice"] = optional_text(doc.voice);
    out["language"] = optional_text(doc.language);
    out["model"] = optional_text(doc.model);
    out["target"] = optional_text(doc.target);
    out["output_name"] = doc.output_name;
    out["run_id"] = doc.run_id;
    out["state"] = to_text(doc.state);
    out["duration_sec"] = doc.duration_sec;
    out["chunks_done"] = doc.chunks_done;
    out["chunks_total"] = doc.chunks_total;
    out["elapsed_sec"] = doc.elapsed_sec;
    out["speech_requests"] = doc.speech_requests;
    out["attempts"] = doc.attempts;
    out["worker"] = doc.worker;
    out["started_at"] = doc.started_at;
    out["finished_at"] = doc.finished_at;
    out["error"] = doc.error;
    out["delivery"] = doc.delivery;
    // Unlike "delivery", which is written even when null, this key is left out unless there is an
    // object to write. document_of reads the missing key as null, so a round trip keeps the value.
    if (doc.usage.is_object()) {
        out["usage"] = doc.usage;
    }
    return out;
}

// Stops at the first bad field. An entry of the batch's list that is not an object is also caught
// here: at() throws a JSON type error, which the handler below translates.
BatchDocument document_of(const Json& entry) {
    BatchDocument doc;
    try {
        doc.id = entry.at("id").get<std::string>();
        doc.key = entry.at("key").get<std::string>();
        doc.path = entry.at("path").get<std::string>();
        doc.title = entry.at("title").get<std::string>();
        doc.voice = read_optional(entry, "voice");
        doc.language = read_optional(entry, "language");
        doc.model = read_optional(entry, "model");
        doc.target = read_optional(entry, "target");
        doc.output_name = entry.at("output_name").get<std::string>();
        doc.run_id = entry.at("run_id").get<std::string>();
        // The non-throwing lookup lets the message name the document, whose id has been read by
        // now. The InvalidArgumentError from malformed() is not a JSON exception, so it passes the
        // handler below unchanged.
        const auto state = try_from_text<DocumentState>(entry.at("state").get<std::string>());
        if (!state) {
            malformed("document " + doc.id + " has an unknown state");
        }
        doc.state = *state;
        doc.duration_sec = entry.at("duration_sec").get<double>();
        doc.chunks_done = entry.at("chunks_done").get<int>();
        doc.chunks_total = entry.at("chunks_total").get<int>();
        doc.elapsed_sec = entry.at("elapsed_sec").get<double>();
        doc.speech_requests = entry.at("speech_requests").get<int>();
        doc.attempts = entry.at("attempts").get<int>();
        doc.worker = entry.at("worker").get<std::string>();
        doc.started_at = entry.at("started_at").get<std::string>();
        doc.finished_at = entry.at("finished_at").get<std::string>();
        doc.error = entry.at("error").get<std::string>();
        // A batch made before deliveries were recorded has none.
        doc.delivery = entry.value("delivery", Json(nullptr));
        // Nor one made before runs were counted.
        doc.usage = entry.value("usage", Json(nullptr));
    } catch (const Json::exception& bad) {
        malformed(std::string("a document: ") + bad.what());
    }
    return doc;
}

// Seconds of audio become hours here (5400 s gives 1.5), while the estimate stays in seconds and
// is null when absent.
Json summary_json(const BatchSummary& summary) {
    Json failures = Json::array();
    for (const auto& [title, error] : summary.failures) {
        failures.push_back({{"title", title}, {"error", error}});
    }
    return {{"total", summary.total},
            {"done", summary.done},
            {"needs_attention", summary.needs_attention},
            {"failed", summary.failed},
            {"running", summary.running},
            {"pending", summary.pending},
            {"narrated_hours", summary.narrated_sec / 3600.0},
            {"eta_sec", summary.eta_sec ? Json(*summary.eta_sec) : Json(nullptr)},
            {"failures", failures}};
}

}  // namespace

Json batch_document_json(const BatchDocument& doc) {
    return document_json_of(doc);
}

BatchDocument batch_document_from_json(const Json& entry) {
    if (!entry.is_object()) {
        malformed("a document is not an object");
    }
    return document_of(entry);
}

// FAILED is not finished, just like PENDING and RUNNING. summary() counts the same two states as
// done in its own switch, so a new finished state has to be added in both places.
bool is_finished(DocumentState state) {
    return state == DocumentState::DONE || state == DocumentState::NEEDS_ATTENTION;
}

// Each document falls under one of done, failed, running or pending, so these add up to the total;
// needs_attention is a part of done. The narrated audio is summed over every state, including
// failed and running documents.
BatchSummary BatchManifest::summary() const {
    BatchSummary out;
    double finished_elapsed = 0.0;
    for (const BatchDocument& doc : documents) {
        ++out.total;
        out.narrated_sec += doc.duration_sec;
        switch (doc.state) {
            case DocumentState::DONE:
            case DocumentState::NEEDS_ATTENTION:
                ++out.done;
                out.needs_attention += doc.state == DocumentState::NEEDS_ATTENTION ? 1 : 0;
                finished_elapsed += doc.elapsed_sec;
                break;
            case DocumentState::FAILED:
                ++out.failed;
                out.failures.emplace_back(doc.title, doc.error);
                break;
            case DocumentState::RUNNING:
                ++out.running;
                break;
            case DocumentState::PENDING:
                ++out.pending;
                break;
        }
    }
    // Everything not done counts as left, failed documents included. With 5 documents, 2 done in
    // 100 s and 200 s and 2 running, the mean of 150 s times 3 left, shared by 2, gives 225 s. The
    // test avoids dividing by zero, and max() does the same when nothing is running.
    if (out.done > 0) {
        const int left = out.total - out.done;
        out.eta_sec = finished_elapsed / out.done * left / std::max(1, out.running);
    }
    return out;
}

// The pointer leads into the documents vector, so adding or removing documents can invalidate it.
// Returns null when no id matches, and the first match if ids repeat.
BatchDocument* BatchManifest::find(const std::string& id) {
    for (BatchDocument& doc : documents) {
        if (doc.id == id) {
            return &doc;
        }
    }
    return nullptr;
}

// Casting const away is sound because the other overload only reads; the result is const again for
// the caller.
const BatchDocument* BatchManifest::find(const std::string& id) const {
    return const_cast<BatchManifest*>(this)->find(id);
}

Json BatchManifest::to_json() const {
    Json out = Json::object();
    out["batch_version"] = kVersion;
    out["created_at"] = created_at;
    out["updated_at"] = updated_at;
    out["plan"] = plan;
    out["summary"] = summary_json(summary());
    Json list = Json::array();
    for (const BatchDocument& doc : documents) {
        list.push_back(document_json_of(doc));
    }
    out["documents"] = list;
    out["gemini_batch"] = gemini_batch;
    return out;
}

BatchManifest BatchManifest::from_json(const Json& document) {
    if (!document.is_object()) {
        malformed("not an object");
    }
    // A missing version reads as 0 and is refused like any other version. This comes before the
    // fields are read, so a different layout is reported as a version mismatch and not as a
    // missing key.
    if (document.value("batch_version", 0) != kVersion) {
        malformed("not version " + std::to_string(kVersion));
    }
    BatchManifest out;
    try {
        out.created_at = document.at("created_at").get<std::string>();
        out.updated_at = document.at("updated_at").get<std::string>();
        out.plan = document.at("plan").get<std::string>();
        for (const Json& entry : document.at("documents")) {
            out.documents.push_back(document_of(entry));
        }
        out.gemini_batch = document.value("gemini_batch", Json(nullptr));
    } catch (const Json::exception& bad) {
        malformed(bad.what());
    }
    return out;
}

}  // namespace quillsong
