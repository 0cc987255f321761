#pragma once

// BatchNarration: narrates a library - every document of a plan, each as one resumable
// narration run - into one output folder that any number of workers on any number of machines
// may share (see batch_folder.h for the manifest and the claims that make that safe).
//
// A plan is a folder (every document file directly in it, in name order) or a manifest
// of JSON lines, one document per line: "path" (relative to the manifest's folder, or absolute),
// optional "title", "voice", "language", "model", "target" and "output_name". Each document gets
// its run id when it first joins the batch; its run folder, "<output>/<run id>", holds its chunks
// and its final file, and its trace goes to "<output>/traces". Running the same plan again
// finishes what is left: a document that is done is not touched, one that was interrupted is
// resumed from its run's manifest (only its missing chunks are sent), one that failed is tried
// again.
//
// Every document's final is brought to its delivery target (presets/delivery_targets.h) the way
// narrate --target brings one: the plan line's "target", else the defaults' `delivery_target`
// ("studio" unless the caller chose another). A document whose final misses its target is done
// but needs attention; its batch entry keeps the delivery report. A document that is done is not
// narrated or delivered again when the target changes.
//
// A document is any file the file import reads on this machine: plain text, PDF, EPUB, FB2 and
// HTML books, Markdown and Word files (file_import_service.h), read the way the import reads
// them, so Markdown is narrated without its markup; the chapters a book, Markdown or Word file
// comes with are the chapters of its run (no chunk spans one; the trace and the run manifest name
// them). Images, audio and video, which only a Gemini text model reads, are no documents of a
// batch. A document's id comes from its name in the plan, never from its text.
//
// Which documents a process narrates:
// - all of them, one after the other (each claimed first, so two processes never narrate one
//   document at once; one held by a live worker elsewhere is skipped);
// - with a shard I/N, only those whose digest falls in share I of N (I from 0), so N processes
//   started by any job engine cover every document exactly once;
// - as a worker, any document it can claim, one at a time, until none is left: it waits for
//   documents other workers hold, and takes over one whose lease ran out (its worker died), whose
//   run then resumes. A worker narrates each document at most once per process: one that failed
//   here is left to the others (and to a re-run).
//
// With `gemini_batch`, the first take of every chunk of the selected documents is asked of the
// Gemini Batch API as one job before any document is narrated (see gemini_batch_takes.h); the
// runs then take those answers as their first attempts, check them as every take is checked, and
// repair the chunks that fail with ordinary requests.
//
//   BatchNarration batch({.output_dir = out, .worker = true});
//   BatchOutcome outcome = batch.run(plan_path, probe, [](const BatchEvent& e) { show(e); });
//
// Errors: InvalidArgumentError for a plan that cannot be used ("The plan <path> has no .txt, ...
// or .docx files", "Line <n> of the plan <path>: <what>" (a line naming a file of another kind
// too), "The plan names <key> twice", a shard outside 0..N-1); the folder's errors
// (batch_folder.h). A document's own errors do not end the batch: they are recorded (state
// "failed", the error as "Kind: message") and reported. A user's stop (the probe) ends the batch
// with CancelledError after recording the document it interrupted as pending.
//
// Threads: run() blocks the calling thread; the lease of the claimed document is renewed on a
// thread of its own. Events are reported on the calling thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quillsong/application/dto/synthesize_text_command.h"
#include "quillsong/application/services/file_import_service.h"
#include "quillsong/application/usecases/synthesize_text.h"
#include "quillsong/common/cancel.h"
#include "quillsong/config/settings.h"
#include "quillsong/domain/value_objects/batch_manifest.h"
#include "quillsong/infrastructure/storage/batch_folder.h"

namespace quillsong {

// One document as the plan names it.
struct BatchPlanEntry {
    std::string key;  // as the plan names it; the document's id is derived from it
    std::filesystem::path path;
    std::string title;
    std::optional<std::string> voice;
    std::optional<std::string> language;
    std::optional<std::string> model;
    std::optional<std::string> target;
    std::optional<std::string> output_name;
};

// The documents of a plan folder or plan manifest (see above), in plan order.
std::vector<BatchPlanEntry> read_batch_plan(const std::filesystem::path& plan);

// The id of a document: 16 lower-case hex digits of the SHA-256 of its key.
std::string batch_document_id(const std::string& key);

// The share (0..count-1) a document belongs to: its id's value modulo `count`.
int batch_shard_of(const std::string& document_id, int count);

// Whether a batch narrates a file of this name (see above), by its extension.
bool is_batch_document(const std::filesystem::path& path);

// A document's text and chapters as the file import reads them. InvalidArgumentError
// "Unsupported file type: <suffix>" for a file that is no batch document; the import's errors.
FileImportResult batch_document_import(const std::filesystem::path& path);

struct BatchShard {
    int index = 0;  // 0-based
    int count = 1;
};

struct BatchOptions {
    std::filesystem::path output_dir;
    std::optional<BatchShard> shard;
    bool worker = false;
    std::string worker_name;  // added to the worker's identity (host and process id)
    std::chrono::seconds lease{60};
    // How long a worker waits between two looks at documents other workers hold.
    std::chrono::milliseconds idle_poll{2000};
    bool gemini_batch = false;
    // How the Gemini Batch API job is polled: first wait, growth factor, longest wait.
    std::chrono::milliseconds batch_poll_first{5000};
    double batch_poll_growth = 1.5;
    std::chrono::milliseconds batch_poll_max{60000};
    // Requests beyond this many bytes go to the Batch API as a file instead of inline.
    std::size_t batch_inline_limit_bytes = 20u * 1000u * 1000u;
    // The settings every document starts from (voice, pacing, profile, language, model, delivery
    // target, ...); a plan entry's own voice, language, model and target replace them.
    SynthesizeTextCommand defaults;
    // The speech provider of the runs; empty: the Gemini speech client.
    ProviderFactory provider_factory;
};

struct BatchEvent {
    enum class Kind {
        kDocumentStarted,   // `document` is being narrated (`resumed`, `taken_from`)
        kChunk,             // chunk `chunk` of `chunks` of `document` is about to be made
        kDocumentFinished,  // done (or done needing attention)
        kDocumentFailed,    // `message` says why
        kDocumentHeld,      // another worker holds `document` (`message` names it)
        kWaiting,           // a worker waits for documents others hold
        kBatchJob,          // news of the Gemini Batch API job, in `message`
    };
    Kind kind = Kind::kDocumentStarted;
    BatchDocument document;
    int chunk = 0;
    int chunks = 0;
    bool resumed = false;
    std::string taken_from;
    std::string message;
    BatchSummary summary;  // of the whole batch, as last read
};

struct BatchOutcome {
    BatchManifest manifest;               // as last read, after this process's work
    std::vector<std::string> narrated;    // ids of the documents this process narrated to the end
    std::vector<std::string> failed;      // ids of the documents that failed here
    std::vector<std::string> selected;    // ids of the documents this process was to narrate
    std::vector<std::string> taken_over;  // ids whose expired claim this process took over
};

class BatchNarration {
  public:
    explicit BatchNarration(BatchOptions options, config::Settings* settings_obj = nullptr);

    BatchOutcome run(const std::filesystem::path& plan, const CancelProbe& cancelled = {},
                     const std::function<void(const BatchEvent&)>& report = {});

  private:
    bool narrate(const BatchDocument& doc, const CancelProbe& cancelled,
                 const std::function<void(const BatchEvent&)>& report, BatchOutcome& outcome);
    SynthesizeTextCommand command_for(const BatchDocument& doc) const;
    void prepare_batch_job(const CancelProbe& cancelled,
                           const std::function<void(const BatchEvent&)>& report);
    // The batch as its documents' files have it, read again when due (and batch.json rebuilt
    // then); `changed`, a document this process just wrote, is seen at once. `last`: read now,
    // rebuilding batch.json even if that means waiting for the folder's lock.
    const BatchManifest& summary_now(bool last, const BatchDocument* changed = nullptr);
    // The highest claim generation of a document (0: never claimed).
    int last_generation(const std::string& id) const;

    BatchOptions options_;
    config::Settings* settings_;
    std::string worker_;
    std::shared_ptr<LeaseWatch> watch_;
    std::shared_ptr<http::RequestLimiter> limiter_;
    ProviderFactory live_factory_;
    std::optional<BatchManifest> summary_;
    std::chrono::steady_clock::time_point summary_at_{};
};

}  // namespace quillsong
