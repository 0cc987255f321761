/*
 * Narrates a plan of documents into one output folder that several processes may work on at once.
 * run() reads the plan, gives each new entry a document file, prepares the Gemini batch job if
 * asked, then passes over the documents and hands the unfinished ones to narrate(), which claims
 * one, synthesizes it, records the end and releases the claim. Workers coordinate through files:
 * document files, claims and run manifests; ids are hashes of plan keys, so workers reading the
 * same plan agree on names and shards. Within a process the lease watch, the provider factory and
 * the cached summary serve all documents in turn. Finished documents are passed over by a later
 * run, and interrupted ones resume under the run id they got when they joined.
 */
#include "quillsong/application/usecases/batch_narration.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "quillsong/application/services/file_import_service.h"
#include "quillsong/application/usecases/gemini_batch_takes.h"
#include "quillsong/application/usecases/run_ledger.h"
#include "quillsong/common/clock_text.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/json.h"
#include "quillsong/common/sha256.h"
#include "quillsong/common/utf8.h"
#include "quillsong/domain/value_objects/run_id.h"
#include "quillsong/infrastructure/storage/batch_folder.h"
#include "quillsong/infrastructure/storage/run_manifest_file.h"
#include "quillsong/presets/delivery_targets.h"
#include "quillsong/presets/models.h"

namespace quillsong {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Between two rebuilds summary_now() patches in just this process's own change, so the figures of
// other workers can lag by this much or more, until the next call that finds the cache old enough.
constexpr auto kRebuildEvery = std::chrono::seconds(5);

// The kinds a batch reads, for messages: every file the import reads without a Gemini model.
constexpr const char* kDocumentKinds =
    ".txt, .pdf, .epub, .fb2, .html, .htm, .xhtml, .md, .markdown or .docx";

// A missing key and a JSON null both mean "not given". Anything else must be a string with text
// left after trimming, so 5 or "  " refuses the whole plan with its line number. The value comes
// back trimmed.
std::optional<std::string> optional_field(const Json& line, const char* key, int number,
                                          const fs::path& plan) {
    if (!line.contains(key) || line[key].is_null()) {
        return std::nullopt;
    }
    // The type is tested first because get<std::string>() on a non-string throws the JSON
    // library's own exception, which would lose the line number.
    if (!line[key].is_string() || utf8::trim(line[key].get<std::string>()).empty()) {
        throw InvalidArgumentError("Line " + std::to_string(number) + " of the plan " +
                                   plan.string() + ": \"" + key + "\" must be a non-empty text");
    }
    return utf8::trim(line[key].get<std::string>());
}

// Reads one JSON object per line and checks each before the next, so a bad last line refuses the
// plan as a whole and no half-read list gets out. A manifest with nothing but blank lines gives an
// empty list, which read_batch_plan() refuses.
std::vector<BatchPlanEntry> read_plan_manifest(const fs::path& plan) {
    std::vector<BatchPlanEntry> entries;
    const std::string text = read_file(plan);
    const fs::path base = plan.parent_path();
    int number = 0;
    for (const std::string& raw : utf8::split(text, "\n")) {
        // Blank lines are counted too, so the number in a message is the one an editor shows.
        ++number;
        const std::string line = utf8::trim(raw);
        if (line.empty()) {
            continue;
        }
        // With exceptions off a malformed line comes back as a discarded value, so broken JSON and
        // valid JSON that is no object end in the same message.
        const Json parsed = Json::parse(line, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) {
            throw InvalidArgumentError("Line " + std::to_string(number) + " of the plan " +
                                       plan.string() + ": not a JSON object");
        }
        const std::optional<std::string> path = optional_field(parsed, "path", number, plan);
        if (!path) {
            throw InvalidArgumentError("Line " + std::to_string(number) + " of the plan " +
                                       plan.string() + ": no \"path\"");
        }
        BatchPlanEntry entry;
        // A relative path starts at the manifest's folder, not at the working directory: "a/b.txt"
        // in /p/plan.jsonl becomes /p/a/b.txt, with "b.txt" as its title when none is given.
        entry.path = fs::path(*path).is_absolute() ? fs::path(*path) : base / *path;
        entry.title = optional_field(parsed, "title", number, plan)
                          .value_or(fs::path(*path).filename().string());
        entry.voice = optional_field(parsed, "voice", number, plan);
        entry.language = optional_field(parsed, "language", number, plan);
        entry.model = optional_field(parsed, "model", number, plan);
        entry.target = optional_field(parsed, "target", number, plan);
        entry.output_name = optional_field(parsed, "output_name", number, plan);
        if (entry.target) {
            try {
                // The result is dropped: the lookup is made for the exception it throws on an
                // unknown target.
                presets::delivery::delivery_target(*entry.target);
            } catch (const NotFoundError& unknown) {
                // Refused before anything is sent, as narrate --target refuses it.
                throw InvalidArgumentError("Line " + std::to_string(number) + " of the plan " +
                                           plan.string() + ": " + unknown.what());
            }
        }
        if (entry.output_name && (entry.output_name->find('/') != std::string::npos ||
                                  *entry.output_name == "." || *entry.output_name == "..")) {
            // The final file stays inside its run folder.
            throw InvalidArgumentError("Line " + std::to_string(number) + " of the plan " +
                                       plan.string() + ": \"output_name\" must be a file name");
        }
        if (!is_batch_document(entry.path)) {
            throw InvalidArgumentError("Line " + std::to_string(number) + " of the plan " +
                                       plan.string() + ": " + *path + " is no " + kDocumentKinds +
                                       " file");
        }
        // The key holds the path as the plan writes it, not the resolved one, so moving the plan's
        // folder leaves the ids unchanged. The output name is part of it, so one file may be
        // listed twice, say for two voices, as "a.txt#x.wav" and "a.txt#y.wav".
        entry.key = *path + (entry.output_name ? "#" + *entry.output_name : "");
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Takes the files at the top of the folder and does not enter subfolders. Voice, language, model,
// target and output name stay unset, so the batch's defaults hold for these entries.
std::vector<BatchPlanEntry> read_plan_folder(const fs::path& plan) {
    std::vector<BatchPlanEntry> entries;
    for (const fs::directory_entry& item : fs::directory_iterator(plan)) {
        std::error_code error;
        // With the error code an entry whose status cannot be read is skipped instead of ending
        // the scan with an exception.
        if (!item.is_regular_file(error) || !is_batch_document(item.path())) {
            continue;
        }
        BatchPlanEntry entry;
        entry.key = item.path().filename().string();
        entry.path = item.path();
        entry.title = entry.key;
        entries.push_back(std::move(entry));
    }
    // Directory iteration has no fixed order; sorting by key makes workers that start together go
    // through the files in the same order.
    std::sort(entries.begin(), entries.end(),
              [](const BatchPlanEntry& a, const BatchPlanEntry& b) { return a.key < b.key; });
    if (entries.empty()) {
        throw InvalidArgumentError("The plan " + plan.string() + " has no " + kDocumentKinds +
                                   " files");
    }
    return entries;
}

// Counts the takes asked of the speech model, for the batch's figures: each is recorded in the
// batch folder before it is sent, so the requests of a worker killed mid-document still count.
class CountingProvider : public TTSProviderProtocol {
  public:
    CountingProvider(std::unique_ptr<TTSProviderProtocol> inner, fs::path folder,
                     std::string document_id, std::string worker)
        : inner_(std::move(inner)),
          folder_(std::move(folder)),
          document_id_(std::move(document_id)),
          worker_(std::move(worker)) {}
    SpeechTake synthesize(const SpeechRequest& request, const CancelProbe& cancelled) override {
        // The count goes up by one per call, also when the call then throws. If the recording
        // itself throws, nothing is sent. Requests the inner provider may repeat within one call
        // are not seen here.
        record_speech_request(folder_, document_id_, worker_);
        return inner_->synthesize(request, cancelled);
    }

  private:
    std::unique_ptr<TTSProviderProtocol> inner_;
    fs::path folder_;
    std::string document_id_;
    std::string worker_;
};

// Renews a claim's lease every quarter lease on a thread of its own, for as long as it lives.
class LeaseKeeper {
  public:
    // Keeps a reference, so the claim must outlive the keeper. A lease of 60 s is renewed every 15
    // s, which leaves room for a few late renewals; the floor of 100 ms keeps a tiny or zero lease
    // from turning the thread into a busy loop.
    LeaseKeeper(DocumentClaim& claim, std::chrono::seconds lease) : claim_(claim) {
        const auto every = std::max<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(lease) / 4,
            std::chrono::milliseconds(100));
        thread_ = std::thread([this, every] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!stop_) {
                // The wait returns true when stop_ is set and false when the time is up, so a
                // spurious wake-up neither renews early nor ends the thread.
                if (wake_.wait_for(lock, every, [this] { return stop_; })) {
                    break;
                }
                // The mutex is let go during the renewal, so the destructor can set stop_ without
                // waiting for the claim's work; stop_ is looked at again under the lock before the
                // next wait.
                lock.unlock();
                claim_.renew();
                lock.lock();
            }
        });
    }
    ~LeaseKeeper() {
        {
            // Setting the flag under the mutex keeps the wake-up from being lost between the
            // thread's test of stop_ and its sleep. The join then waits out a renewal in progress,
            // so the thread does not touch the claim once the keeper is gone.
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    LeaseKeeper(const LeaseKeeper&) = delete;
    LeaseKeeper& operator=(const LeaseKeeper&) = delete;

  private:
    DocumentClaim& claim_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// Finds "cancel" in any letter case, so "Cancelled" and "cancellation" count as well. narrate()
// uses it for a RuntimeError that tells of a cancel in its text instead of by its type.
bool mentions_cancel(const std::string& message) {
    return utf8::to_lower(message).find("cancel") != std::string::npos;
}

}  // namespace

// Accepts a folder or a manifest file; a path that is missing or cannot be looked at counts as
// neither and gets the last message. Keys must be unique because the document id, and with it the
// document's file and claim, is derived from the key: two equal keys would share one record.
std::vector<BatchPlanEntry> read_batch_plan(const fs::path& plan) {
    std::error_code error;
    std::vector<BatchPlanEntry> entries;
    if (fs::is_directory(plan, error)) {
        entries = read_plan_folder(plan);
    } else if (fs::is_regular_file(plan, error)) {
        entries = read_plan_manifest(plan);
        if (entries.empty()) {
            throw InvalidArgumentError("The plan " + plan.string() + " names no documents");
        }
    } else {
        throw InvalidArgumentError("The plan " + plan.string() +
                                   " is neither a folder nor a manifest file");
    }
    std::set<std::string> keys;
    for (const BatchPlanEntry& entry : entries) {
        if (!keys.insert(entry.key).second) {
            throw InvalidArgumentError("The plan names " + entry.key + " twice");
        }
    }
    return entries;
}

// Keeps 16 hex digits, 64 bits, of the digest. The id depends on the key alone, so a re-run finds
// the same document again, while a changed key joins the batch as a new one.
std::string batch_document_id(const std::string& key) {
    return sha256_hex(key).substr(0, 16);
}

// The id must start with hex digits, or std::stoull throws. An id of "000000000000000a" is 10, so
// with 4 shards it falls to shard 2. A count below 1 is taken as 1, which avoids a division by
// zero and gives shard 0.
int batch_shard_of(const std::string& document_id, int count) {
    // The id is 64 bits of a digest: its value modulo the count spreads evenly and is the same
    // on every machine.
    const unsigned long long value = std::stoull(document_id.substr(0, 16), nullptr, 16);
    return static_cast<int>(value % static_cast<unsigned long long>(std::max(1, count)));
}

// An unknown file type is reported by an InvalidArgumentError, which is turned into a plain "no"
// here; other exceptions pass through to the caller.
bool is_batch_document(const fs::path& path) {
    try {
        const ImportMethod method = FileImportService::method_for(path);
        // Images and media are read by a Gemini text model, which a batch does not ask.
        return method != ImportMethod::kImageOcr && method != ImportMethod::kMediaTranscription;
    } catch (const InvalidArgumentError&) {
        return false;
    }
}

// The check comes before the import, so images and media are refused with the same message as an
// unknown type instead of being handed to an import that needs a Gemini model.
FileImportResult batch_document_import(const fs::path& path) {
    if (!is_batch_document(path)) {
        throw InvalidArgumentError("Unsupported file type: " + path.extension().string());
    }
    return FileImportService().import_file(path);
}

// A null settings pointer means the process-wide settings. The object is not owned, so settings
// passed in must outlive this one.
BatchNarration::BatchNarration(BatchOptions options, config::Settings* settings_obj)
    : options_(std::move(options)),
      settings_(settings_obj != nullptr ? settings_obj : &config::settings()),
      worker_(worker_identity(options_.worker_name)),
      watch_(std::make_shared<LeaseWatch>()) {
    // A factory from the options replaces the Gemini provider as a whole: no limiter is made then,
    // and pacing is up to that factory.
    if (options_.provider_factory) {
        live_factory_ = options_.provider_factory;
    } else {
        // One limiter for the whole process: SYNTH_CONCURRENCY and SYNTH_MAX_RPM hold for all
        // documents together, and a 429 on one slows the next down too.
        limiter_ = SynthesizeTextUseCase::request_limiter(*settings_);
        live_factory_ = [limiter = limiter_](const config::TTSConfig& cfg) {
            return SynthesizeTextUseCase::gemini_provider(cfg, limiter);
        };
    }
    // Shards count from zero: with N = 4, 0/4 to 3/4 are valid and 4/4 is refused. The check also
    // keeps a count of zero or less away from the modulo.
    if (options_.shard && (options_.shard->count < 1 || options_.shard->index < 0 ||
                           options_.shard->index >= options_.shard->count)) {
        throw InvalidArgumentError("A shard is I/N with 0 <= I < N, got " +
                                   std::to_string(options_.shard->index) + "/" +
                                   std::to_string(options_.shard->count));
    }
}

// Starts from a copy of the batch's defaults and lays the document's own choices over it. The
// source file is imported anew on each call, from narrate() and from the batch job's preparation,
// so edits made in between are seen. Import errors are thrown: narrate() records them as a failed
// document, the batch job skips the document.
SynthesizeTextCommand BatchNarration::command_for(const BatchDocument& doc) const {
    SynthesizeTextCommand cmd = options_.defaults;
    FileImportResult imported = batch_document_import(doc.path);
    cmd.text = std::move(imported.text);
    cmd.chapters = std::move(imported.chapters);
    cmd.import_report = imported.report;
    if (doc.voice) {
        cmd.voice = *doc.voice;
    }
    if (doc.language) {
        cmd.language = *doc.language;
    }
    if (doc.model) {
        cmd.model = *doc.model;
    }
    if (doc.target) {
        cmd.delivery_target = *doc.target;
    }
    cmd.output_filename = doc.output_name;
    cmd.runs_dir = options_.output_dir;
    cmd.traces_dir = options_.output_dir / "traces";
    std::error_code error;
    // A manifest in the run folder is the sign of an earlier attempt, so the same run id goes
    // either into a resume or into a fresh run, without a separate flag in the document's file.
    if (fs::is_regular_file(options_.output_dir / doc.run_id / kRunManifestFileName, error)) {
        // An interrupted run: its chunks already made are kept; a changed document or changed
        // settings pay only for the chunks whose requests changed.
        cmd.resume_run_id = doc.run_id;
        cmd.reuse_unchanged = true;
    } else {
        cmd.run_id = doc.run_id;
    }
    return cmd;
}

// Returns true once an attempt made here has ended, failed ones included, and false when the
// document belongs to someone else: its claim is held, it is already finished, or it was taken
// over during the work. A stop by the user is thrown as CancelledError, after the state is saved
// and the claim released.
bool BatchNarration::narrate(const BatchDocument& planned, const CancelProbe& cancelled,
                             const std::function<void(const BatchEvent&)>& report,
                             BatchOutcome& outcome) {
    const auto tell = [&](BatchEvent event) {
        if (report) {
            report(event);
        }
    };
    std::unique_ptr<DocumentClaim> claim =
        DocumentClaim::acquire(options_.output_dir, planned.id, worker_, options_.lease, *watch_);
    if (!claim) {
        return false;
    }
    if (!claim->taken_from().empty()) {
        outcome.taken_over.push_back(planned.id);
    }
    // Declared after the claim, so it is destroyed first and its thread has ended before the claim
    // goes away. It keeps the lease fresh through the import, the synthesis and the last write.
    const LeaseKeeper keeper(*claim, options_.lease);

    // The document's file is read again now that it is ours: another worker may have finished it
    // between our look and our claim.
    std::optional<BatchDocument> mine = read_batch_document(options_.output_dir, planned.id);
    if (!mine || is_finished(mine->state)) {
        claim->release();
        return false;
    }
    BatchDocument doc = std::move(*mine);
    doc.state = DocumentState::RUNNING;
    doc.worker = worker_;
    doc.started_at = utc_iso_now();
    // The end of an earlier attempt is wiped, so a running document does not show an old finishing
    // time.
    doc.finished_at.clear();
    ++doc.attempts;
    doc.speech_requests = speech_requests_sent(options_.output_dir, doc.id);
    // "running" needs no sync: after a crash the claim, not this file, says who held it.
    write_batch_document(options_.output_dir, doc, false);
    BatchSummary current = summary_now(false, &doc).summary();

    // Built here but sent after command_for(), which tells whether the run is resumed. A document
    // whose import fails therefore reports a failure with no start before it.
    BatchEvent started{.kind = BatchEvent::Kind::kDocumentStarted,
                       .document = doc,
                       .taken_from = claim->taken_from(),
                       .summary = current};
    const auto began = Clock::now();
    DocumentClaim* held = claim.get();
    // Losing the claim stops the synthesis in the same way as a user's cancel, so two workers do
    // not go on paying for the same document. The handler below tells the two cases apart by
    // asking the claim again.
    const CancelProbe stop = [&cancelled, held] {
        return is_cancelled(cancelled) || !held->held();
    };
    std::optional<std::string> failure;
    bool interrupted = false;
    TTSResult result;
    try {
        const SynthesizeTextCommand cmd = command_for(doc);
        started.resumed = cmd.resume_run_id.has_value();
        tell(started);
        // The counter sits inside the batch provider, so what counts as a speech request is what
        // goes out live; a take served from the batch job's answers does not reach it.
        ProviderFactory factory = [this, id = doc.id](const config::TTSConfig& cfg) {
            auto live = std::unique_ptr<TTSProviderProtocol>(std::make_unique<CountingProvider>(
                live_factory_(cfg), options_.output_dir, id, worker_));
            if (!options_.gemini_batch) {
                return live;
            }
            // First takes from the batch job's answers; repairs and the rest go out live.
            return std::unique_ptr<TTSProviderProtocol>(
                std::make_unique<BatchTakeProvider>(options_.output_dir, cfg, std::move(live)));
        };
        SynthesizeTextUseCase use_case(nullptr, settings_, factory);
        result = use_case.execute(cmd, stop, [&](int chunk, int total) {
            tell({.kind = BatchEvent::Kind::kChunk,
                  .document = doc,
                  .chunk = chunk,
                  .chunks = total,
                  .summary = current});
        });
    } catch (const Error& error) {
        const bool is_cancel =
            dynamic_cast<const CancelledError*>(&error) != nullptr ||
            (dynamic_cast<const RuntimeError*>(&error) != nullptr && mentions_cancel(error.what()));
        // Nothing is written or reported on this path, and false makes run() look at the document
        // again on its next pass.
        if (is_cancel && !held->held()) {
            // Another worker took the document over; what it records counts.
            return false;
        }
        interrupted = is_cancel;
        failure = error_text(error);
    } catch (const std::exception& error) {
        // Exceptions from outside the project's own hierarchy also become a failed document, so
        // one bad file does not end the batch.
        failure = error_text(error);
    }

    const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
    // Read after success and failure alike, so a failed or interrupted document still shows how
    // many chunks it has. When the manifest is missing or unreadable, the earlier figures stay.
    std::optional<RunManifest> run;
    try {
        run = read_run_manifest(options_.output_dir / doc.run_id);
    } catch (const Error&) {
    }
    doc.speech_requests = speech_requests_sent(options_.output_dir, doc.id);
    if (run) {
        doc.duration_sec = run->duration_sec();
        doc.chunks_done = run->chunks_done();
        doc.chunks_total = run->chunks_total();
        if (run->usage.is_object()) {
            doc.usage = run->usage;
            doc.usage.erase("lines");  // the detail a resume needs stays in the run's manifest
        }
    }
    doc.finished_at = utc_iso_now();
    if (interrupted) {
        // PENDING makes the next run pick the document up again; its run id is unchanged, so the
        // chunks already made can be kept.
        doc.state = DocumentState::PENDING;
        doc.error = "interrupted: " + *failure;
    } else if (failure) {
        doc.state = DocumentState::FAILED;
        doc.error = *failure;
    } else {
        // No delivery result counts as delivered, and so does a report without "passed"; an
        // explicit false leads to NEEDS_ATTENTION even when the synthesis itself raised nothing.
        doc.delivery = result.delivery.value("delivery", Json(nullptr));
        // A final that misses its delivery target needs attention, as narrate says.
        const bool delivered = !doc.delivery.is_object() || doc.delivery.value("passed", true);
        doc.state = result.needs_attention() || !delivered ? DocumentState::NEEDS_ATTENTION
                                                           : DocumentState::DONE;
        doc.error.clear();
        doc.elapsed_sec = elapsed;
    }
    // A worker that lost its claim late must not write over the record of the one that took the
    // document.
    if (held->held()) {
        write_batch_document(options_.output_dir, doc);
    }
    current = summary_now(false, &doc).summary();
    // Released after the write: a worker that gets the claim next reads the document's new state
    // and does not narrate a finished one again.
    claim->release();
    if (interrupted) {
        throw CancelledError("Batch stopped by user; " + doc.title + " is resumed by a re-run");
    }
    if (failure) {
        outcome.failed.push_back(doc.id);
        tell({.kind = BatchEvent::Kind::kDocumentFailed,
              .document = doc,
              .message = *failure,
              .summary = current});
    } else {
        outcome.narrated.push_back(doc.id);
        tell({.kind = BatchEvent::Kind::kDocumentFinished, .document = doc, .summary = current});
    }
    return true;
}

// Returns a reference to the cache, which the next call may overwrite, so callers copy what they
// keep. The changed document is used just when no rebuild is due, since a rebuild reads the files;
// narrate() therefore writes the document before it calls. After a rebuild at 0 s, a call at 3 s
// patches the cache and one at 6 s reads everything again.
const BatchManifest& BatchNarration::summary_now(bool last, const BatchDocument* changed) {
    // The figures are read from the documents' files at most every few seconds per process (a
    // process's own changes are seen at once), and batch.json is rebuilt with them then, never
    // waiting for a lock another process holds - except at the end, when it waits.
    const auto now = Clock::now();
    if (last || !summary_ || now - summary_at_ >= kRebuildEvery) {
        std::optional<BatchManifest> fresh;
        try {
            fresh = rebuild_batch_manifest(options_.output_dir, last);
        } catch (const Error&) {
            // The summary is a convenience: the documents' own files hold the truth, and the
            // next rebuild (or batch --status) writes it.
        }
        if (!fresh) {
            // When the rebuild gave nothing, the last written batch.json stands in, and without
            // one an empty manifest, so callers get figures instead of an error.
            fresh = read_batch_manifest(options_.output_dir);
        }
        summary_ = fresh ? std::move(*fresh) : BatchManifest{};
        // Set after a rebuild that failed too, so a busy folder is not tried again on each call.
        summary_at_ = now;
    } else if (changed != nullptr) {
        if (BatchDocument* entry = summary_->find(changed->id)) {
            *entry = *changed;
        } else {
            summary_->documents.push_back(*changed);
        }
    }
    return *summary_;
}

// Claims are numbered from 1 without gaps: with "<id>.1.claim" and "<id>.2.claim" present the
// answer is 2, and with none it is 0. The search stops at the first missing number.
int BatchNarration::last_generation(const std::string& id) const {
    int generation = 0;
    while (fs::exists(options_.output_dir / "claims" /
                      (id + "." + std::to_string(generation + 1) + ".claim"))) {
        ++generation;
    }
    return generation;
}

void BatchNarration::prepare_batch_job(const CancelProbe& cancelled,
                                       const std::function<void(const BatchEvent&)>& report) {
    // Handed over as a callback, so prepare_gemini_batch() decides if and when the documents are
    // imported and their requests built.
    const auto collect = [this] {
        std::vector<BatchTakeRequests> out;
        const std::optional<BatchManifest> batch = read_batch_manifest(options_.output_dir);
        if (!batch) {
            return out;
        }
        for (const BatchDocument& doc : batch->documents) {
            if (is_finished(doc.state)) {
                continue;
            }
            // The document's model comes first, then the batch's default, then the settings; a
            // name that is blank after trimming falls back to the settings as well. A model
            // without batch support refuses the job for the whole batch, unlike an unreadable
            // document, which is left out alone.
            const std::string model =
                utf8::trim(doc.model ? *doc.model
                                     : options_.defaults.model.value_or(settings_->default_model));
            if (!presets::models::speech_model(model.empty() ? settings_->default_model : model)
                     .batch_api) {
                std::string supported;
                for (const auto& entry : presets::models::speech_models()) {
                    if (entry.batch_api) {
                        supported += (supported.empty() ? "" : ", ") + std::string(entry.id);
                    }
                }
                throw InvalidArgumentError(
                    "The speech model " + model + " (" + doc.title +
                    ") takes no Gemini Batch API jobs. Narrate without --gemini-batch, or "
                    "choose a model that does (" +
                    supported + ").");
            }
            RunFirstRequests first;
            try {
                first = SynthesizeTextUseCase(nullptr, settings_)
                            .first_requests(command_for(doc), doc.run_id);
            } catch (const Error&) {
                // A document that cannot be read or prepared fails when it is narrated, with its
                // own message; the others still go into the job.
                continue;
            }
            // A resumed run asks only for the chunks it has not made.
            std::set<int> made;
            // A run without a readable manifest leaves the set empty, and all of its chunks are
            // asked for.
            try {
                if (const auto run = read_run_manifest(options_.output_dir / doc.run_id)) {
                    for (const ManifestChunk& chunk : run->chunks) {
                        if (chunk.state == ChunkState::DONE) {
                            made.insert(chunk.index);
                        }
                    }
                }
            } catch (const Error&) {
            }
            BatchTakeRequests requests{.document_id = doc.id, .cfg = first.cfg, .chunks = {}};
            for (std::size_t i = 0; i < first.requests.size(); ++i) {
                // Chunks are numbered from 1 while the requests are indexed from 0. With four
                // requests and chunks 1 and 3 already made, requests[1] and requests[3] go out as
                // chunks 2 and 4.
                const int chunk = static_cast<int>(i) + 1;
                if (made.count(chunk) == 0) {
                    requests.chunks.emplace_back(chunk, first.requests[i]);
                }
            }
            out.push_back(std::move(requests));
        }
        return out;
    };
    prepare_gemini_batch(options_.output_dir, worker_, collect,
                         {.first = options_.batch_poll_first,
                          .growth = options_.batch_poll_growth,
                          .max = options_.batch_poll_max,
                          .inline_limit_bytes = options_.batch_inline_limit_bytes},
                         cancelled, [&](const std::string& line) {
                             if (report) {
                                 const std::optional<BatchManifest> now =
                                     read_batch_manifest(options_.output_dir);
                                 report({.kind = BatchEvent::Kind::kBatchJob,
                                         .message = line,
                                         .summary = now ? now->summary() : BatchSummary{}});
                             }
                         });
}

// A bad plan is refused before anything is created in the output folder. Failed documents come
// back in the outcome, while a cancel is thrown, so the caller then gets no outcome and relies on
// what the documents' files say.
BatchOutcome BatchNarration::run(const fs::path& plan, const CancelProbe& cancelled,
                                 const std::function<void(const BatchEvent&)>& report) {
    const std::vector<BatchPlanEntry> entries = read_batch_plan(plan);
    const fs::path plan_text = fs::absolute(plan);
    fs::create_directories(options_.output_dir / "traces");

    // Every document of the plan joins the batch once, with its run id; what is there stays.
    // Each joins by its own file, created exclusively, so workers starting together need no lock.
    std::optional<BatchManifest> header = read_batch_manifest(options_.output_dir);
    // The plan's name is tested here so that a usual re-run changes nothing, and once more inside
    // the update because another worker may have set it in the meantime.
    if (!header || header->plan.empty()) {
        update_batch_manifest(options_.output_dir, [&](BatchManifest& m) {
            if (m.plan.empty()) {
                m.plan = plan_text.string();
            }
        });
    }
    for (const BatchPlanEntry& entry : entries) {
        const std::string id = batch_document_id(entry.key);
        // A document already in the batch keeps the voice, model, target and run id it joined
        // with, also when its line in the plan now says something else.
        if (read_batch_document(options_.output_dir, id)) {
            continue;
        }
        BatchDocument doc;
        doc.id = id;
        doc.key = entry.key;
        doc.path = fs::absolute(entry.path).string();
        doc.title = entry.title;
        doc.voice = entry.voice;
        doc.language = entry.language;
        doc.model = entry.model;
        doc.target = entry.target;
        // Without a name of its own the output is called after the source: "book.pdf" gives
        // "book.wav".
        doc.output_name = entry.output_name.value_or(fs::path(entry.path).stem().string() + ".wav");
        // The run id is fixed on joining, so later attempts, also by other workers, use the same
        // run folder and can resume it.
        doc.run_id = new_run_id("tts");
        join_batch_document(options_.output_dir, doc);
    }
    summary_now(false);

    BatchOutcome outcome;
    std::vector<std::string> order;
    // The order of the plan is kept within a shard, and a process without a shard takes
    // everything.
    for (const BatchPlanEntry& entry : entries) {
        const std::string id = batch_document_id(entry.key);
        if (!options_.shard || batch_shard_of(id, options_.shard->count) == options_.shard->index) {
            order.push_back(id);
        }
    }
    outcome.selected = order;
    // The job covers the unfinished documents of the whole batch, not just this shard's, because
    // its requests are collected from the batch manifest and not from the order built above.
    if (options_.gemini_batch) {
        prepare_batch_job(cancelled, report);
    }

    std::set<std::string> tried;  // this process narrates each document at most once
    std::set<std::string> held_elsewhere;
    const auto look = [&](const std::string& id) {
        std::optional<BatchDocument> doc = read_batch_document(options_.output_dir, id);
        return doc;
    };
    // A worker goes on until a pass finds neither work nor documents held by others. Without
    // worker mode the loop makes a pass over its share and stays on just while the lease of a held
    // document is still undecided.
    for (;;) {
        bool worked = false;
        bool others_busy = false;
        for (const std::string& id : order) {
            if (tried.count(id) != 0) {
                continue;
            }
            if (is_cancelled(cancelled)) {
                throw CancelledError("Batch stopped by user");
            }
            const std::optional<BatchDocument> doc = look(id);
            // A document without a readable record is set aside like a finished one, so it cannot
            // keep the loop alive.
            if (!doc || is_finished(doc->state)) {
                tried.insert(id);
                continue;
            }
            if (narrate(*doc, cancelled, report, outcome)) {
                tried.insert(id);
                held_elsewhere.erase(id);
                worked = true;
                if (options_.worker) {
                    // Starting again from the front lets a document that was freed in the meantime
                    // be taken before those further down.
                    break;  // one at a time: look at the whole batch again
                }
            } else {
                // A document finished by another worker between the look and the claim also lands
                // here; the next pass finds it finished and sets it aside.
                others_busy = true;
                // The insert stands before the test of report because the set is needed for the
                // lease check below even when nobody listens. Its result limits the event to once
                // per document.
                if (!options_.worker && held_elsewhere.insert(id).second && report) {
                    report({.kind = BatchEvent::Kind::kDocumentHeld,
                            .document = *doc,
                            .message = doc->worker,
                            .summary = summary_now(false).summary()});
                }
            }
        }
        if (!options_.worker) {
            // A share's documents that another worker holds are watched for one lease by this
            // process's own clock: a live worker's lease keeps changing (the task then ends
            // with "remaining", to be run again later); a dead one's stays the same and the
            // document is taken over.
            bool waiting = false;
            for (const std::string& id : held_elsewhere) {
                if (tried.count(id) == 0 &&
                    !watch_->seen_alive(DocumentClaim::lease_key(id, last_generation(id)))) {
                    waiting = true;
                }
            }
            if (!waiting) {
                break;
            }
        } else if (!worked && !others_busy) {
            break;
        }
        if (!worked) {
            // Everything left is held by others: their documents end, or their leases stop
            // changing and are taken over here.
            if (report && options_.worker) {
                report(
                    {.kind = BatchEvent::Kind::kWaiting, .summary = summary_now(false).summary()});
            }
            // Sleeps in slices of 100 ms, so a cancel is noticed soon even with a long idle_poll.
            // A pass that narrated something skips the wait and looks again at once.
            const auto until = Clock::now() + options_.idle_poll;
            while (Clock::now() < until) {
                if (is_cancelled(cancelled)) {
                    throw CancelledError("Batch stopped by user");
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }
    // The forced rebuild takes in the last changes of other workers, which the cached figures may
    // lack.
    outcome.manifest = summary_now(true);
    return outcome;
}

}  // namespace quillsong
