#pragma once

// The manifest of one narration batch ("batch.json" in the batch's output folder): the documents
// of the plan, each narrated as one resumable run, with its state, run id, audio made, time taken,
// speech requests sent and last error; and the Gemini Batch API job, when the batch sends its
// first takes through one. It is what a re-run, every worker of a shared folder and a progress
// view read.
//
//   BatchManifest batch = BatchManifest::from_json(Json::parse(text));   // validates
//   BatchSummary figures = batch.summary();   // documents done/total, hours narrated, ...
//
// Plain values; safe to copy between threads.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillsong/common/json.h"
#include "quillsong/domain/value_objects/enum_text.h"

namespace quillsong {

// A document's state in its batch: not started (or to be tried again), being narrated, done,
// done but its final needs attention (rejected chunks, failed final check), or failed.
enum class DocumentState { PENDING, RUNNING, DONE, NEEDS_ATTENTION, FAILED };

template <>
struct EnumTags<DocumentState> {
    static constexpr std::string_view name = "DocumentState";
    static constexpr std::array<std::pair<DocumentState, std::string_view>, 5> tags{{
        {DocumentState::PENDING, "pending"},
        {DocumentState::RUNNING, "running"},
        {DocumentState::DONE, "done"},
        {DocumentState::NEEDS_ATTENTION, "needs_attention"},
        {DocumentState::FAILED, "failed"},
    }};
};

// True for a state a batch does not narrate again: done, or done needing attention.
bool is_finished(DocumentState state);

struct BatchDocument {
    std::string id;     // 16 hex digits of the SHA-256 of `key`: stable across machines
    std::string key;    // the document as the plan names it (path relative to a plan folder)
    std::string path;   // the file read
    std::string title;  // for people; the file's name by default
    std::optional<std::string> voice;
    std::optional<std::string> language;
    std::optional<std::string> model;
    std::optional<std::string> target;  // the delivery target the plan gives it
    std::string output_name;            // the final file's name in the run folder
    std::string run_id;                 // assigned when the document joins the batch

    DocumentState state = DocumentState::PENDING;
    double duration_sec = 0.0;  // audio narrated (the done chunks of its run)
    int chunks_done = 0;
    int chunks_total = 0;
    double elapsed_sec = 0.0;  // wall time of its last narration
    int speech_requests = 0;   // takes asked of the speech model for it, over all attempts
    int attempts = 0;          // narrations started
    std::string worker;        // who narrates or narrated it
    std::string started_at;    // UTC, "2026-12-13T17:45:00Z"
    std::string finished_at;
    std::string error;  // the last failure, "Kind: message"; empty when none
    // How its final was delivered, once done: the run's delivery report ("target", "passed",
    // "unmet", the loudness "before" and "after", ...). Null before.
    Json delivery = nullptr;
    // What its run's requests used and cost so far, every narration of it together ("requests",
    // tokens, "cost_usd", "by_kind", "by_model", the prices' date and source). Null before its
    // run was counted; not written then.
    Json usage = nullptr;
};

// One document as batch.json lists it, and as its own state file holds it.
Json batch_document_json(const BatchDocument& doc);
// Throws InvalidArgumentError "Malformed batch manifest: <what>".
BatchDocument batch_document_from_json(const Json& entry);

// The figures of a batch, for progress lines and views.
struct BatchSummary {
    int total = 0;
    int done = 0;  // done and needs_attention
    int needs_attention = 0;
    int failed = 0;
    int running = 0;
    int pending = 0;
    double narrated_sec = 0.0;  // audio of all documents
    // Estimated wall time left: the finished documents' mean narration time times the documents
    // left, shared among the documents running now (at least one). Absent before any finished.
    std::optional<double> eta_sec;
    std::vector<std::pair<std::string, std::string>> failures;  // title, error
};

struct BatchManifest {
    static constexpr int kVersion = 1;

    std::string created_at;
    std::string updated_at;
    std::string plan;  // the plan the batch was made from, as given
    std::vector<BatchDocument> documents;
    // The Gemini Batch API job of the batch's first takes: "name", "state", "created_at",
    // "requests", "input" ("inline" or a file name), "results_fetched", "error". Null when none.
    Json gemini_batch = nullptr;

    BatchSummary summary() const;
    BatchDocument* find(const std::string& id);
    const BatchDocument* find(const std::string& id) const;

    // The document; a "summary" object is written for readers too.
    Json to_json() const;
    // Throws InvalidArgumentError "Malformed batch manifest: <what>".
    static BatchManifest from_json(const Json& document);
};

}  // namespace quillsong
