#pragma once

// The shared output folder of a narration batch: the state of each document, the summary
// ("batch.json", see batch_manifest.h) and the claims by which workers on any number of machines
// split the documents. Everything here works on a local disk, on NFS and on a mounted bucket, so
// it relies only on what those keep atomic: creating a file that must not exist yet (O_CREAT |
// O_EXCL, or a hard link), appending to a file, and renaming a file over another. No advisory
// lock (flock) is trusted across machines, and no machine's clock is compared with another's.
//
// Document state, in "<folder>/documents": "<id>.json" is one document's entry (state, run id,
// audio made, worker, last error, ...). It is created once, exclusively, when the document joins
// the batch, and afterwards written (temporary file, renamed) only by the worker that holds the
// document's claim, so workers never contend for one file and no lock is needed on the hot path.
// "<id>.sent" gets one line appended for every speech request, before the request is sent: the
// count survives a worker that is killed with requests in flight.
//
// "batch.json" is a summary of those files that any process can rebuild (rebuild_batch_manifest,
// which `batch --status` and every worker call now and then, and at the end); its own fields -
// the plan, and the Gemini Batch API job - are changed through update_batch_manifest under the
// folder's lock file ("batch.json.lock", created exclusively and removed after the change; one
// left by a crashed process is broken). read_batch_manifest always overlays the documents' own
// files, so a reader sees each document as its worker last wrote it, whether or not the summary
// was rebuilt since. A folder made before documents had their own files is upgraded on first use
// (each entry of its batch.json becomes the document's file).
//
// Claims, in "<folder>/claims": a worker owns document D when it created the claim file of the
// highest generation, "D.<g>.claim", exclusively. It keeps the claim alive with a heartbeat: the
// lease file "D.<g>.lease" is rewritten by rename every quarter lease with a growing beat count.
// A taker judges a lease only by its own clock: a lease whose file has not changed for a whole
// lease since this process first saw it (LeaseWatch), or that names a process of this machine
// that has ended, or that was released, is free; it is then taken over by creating generation g + 1
// exclusively, and of several workers trying at once exactly one succeeds. A worker that sees a
// higher generation than its own, or that could not renew for a whole lease (it may have been
// paused), has lost the document and must stop working on it. Released claims stay as files, so
// generations only grow.
//
// Threads: the functions are stateless; a DocumentClaim may be renewed from another thread than
// the one that took it and a LeaseWatch may be shared by threads (both are guarded by a mutex).

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quillsong/domain/value_objects/batch_manifest.h"

namespace quillsong {

inline constexpr const char* kBatchManifestFileName = "batch.json";

// The manifest of the batch folder, its documents as their own files have them (documents with
// a file that batch.json does not list yet follow, in key order); nullopt when the folder has
// neither. Throws InvalidArgumentError "The batch manifest <path> is damaged: <what>" and
// RuntimeError "Cannot read file: <path>".
std::optional<BatchManifest> read_batch_manifest(const std::filesystem::path& folder);

// Reads the manifest (an empty one when there is none), lets `change` edit its own fields and
// writes it, all under the folder's lock; returns the manifest as written. Documents that
// `change` adds join the batch (their files are created when missing); changes to documents that
// already have a file are not written to it: their workers own them. Creates the folder. Throws
// RuntimeError "The batch folder <folder> stays locked (<lock file>)." when the lock cannot be
// had within 60 s, the reader's errors and the writer's ("Cannot write file: ...").
BatchManifest update_batch_manifest(const std::filesystem::path& folder,
                                    const std::function<void(BatchManifest&)>& change);

// Writes batch.json anew from the documents' files and returns it. With `wait` false it gives up
// at once (returning nullopt) when another process holds the folder's lock - that one is
// rebuilding or changing it already. Errors as update_batch_manifest.
std::optional<BatchManifest> rebuild_batch_manifest(const std::filesystem::path& folder,
                                                    bool wait = true);

// One document's state file; nullopt when the document has none yet. Throws InvalidArgumentError
// "The batch document file <path> is damaged: <what>" and RuntimeError "Cannot read file: ...".
std::optional<BatchDocument> read_batch_document(const std::filesystem::path& folder,
                                                 const std::string& id);

// Makes `doc` a document of the batch unless it is one already; returns the document as its
// file has it (the one made here, or the one another process made first). Exclusive: of several
// processes joining one document at once, exactly one's entry is kept.
BatchDocument join_batch_document(const std::filesystem::path& folder, const BatchDocument& doc);

// Writes a document's state file (temporary file, renamed). Only the holder of the document's
// claim may call it. `durable` false leaves the file unsynced: for a state that is worth nothing
// after a crash ("running": the claim says who holds the document). Throws RuntimeError "Cannot
// write file: ...".
void write_batch_document(const std::filesystem::path& folder, const BatchDocument& doc,
                          bool durable = true);

// Counts one speech request for the document, before it is sent (one line appended to
// "<id>.sent" naming `worker`). Never throws: a count that cannot be written is not worth
// stopping a narration for.
void record_speech_request(const std::filesystem::path& folder, const std::string& id,
                           const std::string& worker);

// The speech requests sent for the document by every worker that ever held it.
int speech_requests_sent(const std::filesystem::path& folder, const std::string& id);

// This process as a worker: "<host>:<pid>", or "<name>@<host>:<pid>" with a name.
std::string worker_identity(const std::string& name = {});

// What one process has seen of other workers' leases, by its own steady clock: for each lease,
// its content and since when it has been unchanged. A lease is alive while its file keeps
// changing; one that stays the same for a whole lease has lost its worker. Keep one for the life
// of the process: a lease seen for the first time is never judged dead (unless its worker is a
// process of this machine that has ended), only one watched for a whole lease.
class LeaseWatch {
  public:
    using Clock = std::chrono::steady_clock;
    explicit LeaseWatch(std::function<Clock::time_point()> now = Clock::now)
        : now_(std::move(now)) {}

    // Records `content` as the lease `key` seen now; true when it has been exactly this since
    // at least `lease` ago.
    bool unchanged_for(const std::string& key, const std::string& content,
                       std::chrono::seconds lease);
    // Whether the lease `key` was seen to change (its worker is alive) since first seen here.
    bool seen_alive(const std::string& key);

  private:
    struct Seen {
        std::string content;
        Clock::time_point since;
        bool changed = false;
    };
    std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    std::map<std::string, Seen> seen_;
};

class DocumentClaim {
  public:
    // Takes document `doc_id` of the batch folder for `worker` when it is free: never claimed,
    // released, its worker a process of this machine that has ended, or its lease unchanged for
    // a whole lease as `watch` saw it. nullptr when another worker holds it (or won the race).
    static std::unique_ptr<DocumentClaim> acquire(const std::filesystem::path& folder,
                                                  const std::string& doc_id,
                                                  const std::string& worker,
                                                  std::chrono::seconds lease, LeaseWatch& watch);
    // The key under which a watch tracks the document's current lease.
    static std::string lease_key(const std::string& doc_id, int generation);

    // Writes a fresh lease. False when the claim was lost (a higher generation exists, or the
    // last renewal is a whole lease ago); the holder must stop then.
    bool renew();
    // Whether the claim still looks held (no higher generation; renewed within the lease).
    bool held();
    // Marks the claim released (its lease file says so); the document is free again.
    void release();

    int generation() const { return generation_; }
    // The worker whose expired claim this one took over; empty when the document was free.
    const std::string& taken_from() const { return taken_from_; }

  private:
    DocumentClaim(std::filesystem::path claims, std::string doc_id, std::string worker,
                  std::chrono::seconds lease, int generation, std::string taken_from);
    bool write_lease(bool released);
    bool superseded() const;

    std::filesystem::path claims_;
    std::string doc_id_;
    std::string worker_;
    std::chrono::seconds lease_;
    int generation_;
    std::string taken_from_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point renewed_;
    long long beat_ = 0;
    bool lost_ = false;
};

}  // namespace quillsong
