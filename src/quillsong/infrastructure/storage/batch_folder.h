#pragma once

// The shared output folder of a narration batch: its manifest ("batch.json", see
// batch_manifest.h) and the claims by which workers on any number of machines split its
// documents. Everything here works on a local disk, on NFS and on a mounted bucket, so it relies
// only on what those keep atomic: creating a file that must not exist yet (O_CREAT | O_EXCL) and
// renaming a file over another. No advisory lock (flock) is trusted across machines.
//
// The manifest is changed only through update_batch_manifest: under the folder's lock file
// ("batch.json.lock", created exclusively and removed after the change; one left by a crashed
// process is broken after 30 s) it is read, changed and written durably (temporary file, synced,
// renamed), so readers always see a whole manifest and no worker's change is lost.
//
// Claims, in "<folder>/claims": a worker owns document D when it created the claim file of the
// highest generation, "D.<g>.claim", exclusively. It keeps the claim with a lease, "D.<g>.lease",
// rewritten by rename every few seconds with the time it runs out (UTC seconds; the machines'
// clocks must agree to well within the lease, as NTP keeps them). A claim whose lease ran out
// (or, without a lease file, whose claim file is older than the lease) is taken over by creating
// generation g + 1 exclusively: of several workers trying at once exactly one succeeds. A worker
// that sees a higher generation than its own, or that could not renew for a whole lease (it may
// have been paused), has lost the document and must stop working on it. Released claims stay as
// files, so generations only grow.
//
// Threads: the functions are stateless; a DocumentClaim may be renewed from another thread than
// the one that took it (its members are guarded by a mutex).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quillsong/domain/value_objects/batch_manifest.h"

namespace quillsong {

inline constexpr const char* kBatchManifestFileName = "batch.json";

// The manifest of the batch folder; nullopt when it has none. Throws InvalidArgumentError
// "The batch manifest <path> is damaged: <what>" and RuntimeError "Cannot read file: <path>".
std::optional<BatchManifest> read_batch_manifest(const std::filesystem::path& folder);

// Reads the manifest (an empty one when there is none), lets `change` edit it and writes it,
// all under the folder's lock; returns the manifest as written. Creates the folder. Throws
// RuntimeError "The batch folder <folder> stays locked (<lock file>)." when the lock cannot be
// had within 60 s, the reader's errors and the writer's ("Cannot write file: ...").
BatchManifest update_batch_manifest(const std::filesystem::path& folder,
                                    const std::function<void(BatchManifest&)>& change);

// This process as a worker: "<host>:<pid>", or "<name>@<host>:<pid>" with a name.
std::string worker_identity(const std::string& name = {});

class DocumentClaim {
  public:
    // Takes document `doc_id` of the batch folder for `worker` when it is free: never claimed,
    // released, or its lease ran out. nullopt when another worker holds it (or won the race).
    static std::unique_ptr<DocumentClaim> acquire(const std::filesystem::path& folder,
                                                  const std::string& doc_id,
                                                  const std::string& worker,
                                                  std::chrono::seconds lease);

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
    bool lost_ = false;
};

}  // namespace quillsong
