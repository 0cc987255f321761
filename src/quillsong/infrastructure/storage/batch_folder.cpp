#include "quillsong/infrastructure/storage/batch_folder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <vector>
#include <system_error>
#include <thread>

#include "quillsong/common/clock_text.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/platform.h"
#include "quillsong/common/json.h"

namespace quillsong {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockFileName = "batch.json.lock";
constexpr auto kStaleLock = std::chrono::seconds(30);
constexpr auto kLockWait = std::chrono::seconds(60);
constexpr auto kNoWait = std::chrono::seconds(0);
constexpr const char* kDocumentsFolder = "documents";

// Creates `path` only when it does not exist yet, with `content`; false when it exists.
bool create_exclusive(const fs::path& path, const std::string& content) {
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) {
            return false;
        }
        throw RuntimeError("Cannot create file: " + path.string() + " (" +
                           std::generic_category().message(errno) + ")");
    }
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n <= 0) {
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // Not synced: what counts is that the name was created exclusively; a claim lost in a crash
    // belonged to a worker that is gone, and its document is claimed again.
    ::close(fd);
    return true;
}

// Whether `holder` ("[name@]host:pid", as worker_identity makes it) is a process of this machine
// that no longer runs. A holder on another machine cannot be asked.
bool process_is_gone(std::string holder) {
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) {
        holder.pop_back();
    }
    if (const std::size_t at = holder.find('@'); at != std::string::npos) {
        holder = holder.substr(at + 1);
    }
    const std::size_t colon = holder.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    const std::string mine = worker_identity();
    if (holder.compare(0, colon, mine, 0, mine.rfind(':')) != 0 || mine.rfind(':') != colon) {
        return false;
    }
    try {
        return quillsong::process_is_gone(std::stol(holder.substr(colon + 1)));
    } catch (const std::exception&) {
        return false;
    }
}

fs::path document_file(const fs::path& folder, const std::string& id, const char* suffix) {
    return folder / kDocumentsFolder / (id + suffix);
}

// Creates `path` with `content` only when it does not exist yet, whole or not at all: the content
// is written to a temporary file first and linked into place (link fails when the name exists,
// on local disks and NFS alike). False when it exists.
bool create_whole_exclusive(const fs::path& path, const std::string& content) {
    const fs::path temporary =
        path.string() + ".new." + std::to_string(process_id()) + "." +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    write_file_atomic(temporary, content);
    const int error = hard_link(temporary, path);
    std::error_code ignored;
    fs::remove(temporary, ignored);
    if (error == 0) {
        return true;
    }
    if (error == EEXIST) {
        return false;
    }
    throw RuntimeError("Cannot create file: " + path.string() + " (" +
                       std::generic_category().message(error) + ")");
}

// The documents' own files, by id.
std::map<std::string, BatchDocument> read_document_files(const fs::path& folder) {
    std::map<std::string, BatchDocument> out;
    std::error_code error;
    const fs::path documents = folder / kDocumentsFolder;
    if (!fs::is_directory(documents, error)) {
        return out;
    }
    for (const fs::directory_entry& item : fs::directory_iterator(documents, error)) {
        const fs::path& path = item.path();
        if (path.extension() != ".json") {
            continue;
        }
        if (std::optional<BatchDocument> doc = read_batch_document(folder, path.stem().string())) {
            out.emplace(doc->id, std::move(*doc));
        }
    }
    return out;
}

// batch.json alone, as it was last written.
std::optional<BatchManifest> read_summary_file(const fs::path& folder) {
    const fs::path path = folder / kBatchManifestFileName;
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        return std::nullopt;
    }
    const Json document = Json::parse(read_file(path), nullptr, false);
    if (document.is_discarded()) {
        throw InvalidArgumentError("The batch manifest " + path.string() +
                                   " is damaged: it is not JSON");
    }
    try {
        return BatchManifest::from_json(document);
    } catch (const InvalidArgumentError& bad) {
        throw InvalidArgumentError("The batch manifest " + path.string() +
                                   " is damaged: " + bad.what());
    }
}

// The summary's documents replaced by their own files; documents only the summary lists (a folder
// from before documents had files) get their files now, so their workers can own them.
BatchManifest overlay_documents(const fs::path& folder, BatchManifest manifest) {
    std::map<std::string, BatchDocument> files = read_document_files(folder);
    std::vector<BatchDocument> documents;
    documents.reserve(std::max(manifest.documents.size(), files.size()));
    for (BatchDocument& listed : manifest.documents) {
        const auto own = files.find(listed.id);
        if (own != files.end()) {
            documents.push_back(std::move(own->second));
            files.erase(own);
        } else {
            documents.push_back(join_batch_document(folder, listed));
        }
    }
    std::vector<BatchDocument> rest;
    for (auto& [id, doc] : files) {
        rest.push_back(std::move(doc));
    }
    std::sort(rest.begin(), rest.end(),
              [](const BatchDocument& a, const BatchDocument& b) { return a.key < b.key; });
    for (BatchDocument& doc : rest) {
        documents.push_back(std::move(doc));
    }
    manifest.documents = std::move(documents);
    return manifest;
}

// The folder's lock for one change of the manifest.
class ManifestLock {
  public:
    // With `wait` false, gives up at once when the lock is held (`held()` is false then).
    explicit ManifestLock(const fs::path& folder, bool wait = true)
        : path_(folder / kLockFileName) {
        const auto deadline = std::chrono::steady_clock::now() + (wait ? kLockWait : kNoWait);
        auto pause = std::chrono::milliseconds(5);
        // A lock is stale when its holder is a process of this machine that has ended, or when
        // the same lock has stood for kStaleLock by our own clock: the file's time comes from
        // another machine's clock, which need not agree with ours.
        std::string seen;
        auto seen_since = std::chrono::steady_clock::now();
        while (!create_exclusive(path_, worker_identity() + "\n")) {
            std::string holder;
            try {
                holder = read_file(path_);
            } catch (const Error&) {
                continue;  // just removed: try again
            }
            const auto now = std::chrono::steady_clock::now();
            if (holder != seen) {
                seen = holder;
                seen_since = now;
            }
            if (now - seen_since > kStaleLock || process_is_gone(holder)) {
                // Left by a process that died while holding it. Renaming it away first means
                // only one of several breakers removes it.
                const fs::path broken =
                    path_.string() + ".broken." + std::to_string(process_id()) + "." +
                    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
                if (rename_over(path_, broken) == 0) {
                    std::error_code ignored;
                    fs::remove(broken, ignored);
                }
                continue;
            }
            if (!wait) {
                held_ = false;
                return;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                throw RuntimeError("The batch folder " + folder.string() + " stays locked (" +
                                   path_.string() + ").");
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(200));
        }
    }
    ~ManifestLock() {
        if (held_) {
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }
    ManifestLock(const ManifestLock&) = delete;
    ManifestLock& operator=(const ManifestLock&) = delete;

    bool held() const { return held_; }

  private:
    fs::path path_;
    bool held_ = true;
};

std::string claim_name(const std::string& doc_id, int generation, const char* kind) {
    return doc_id + "." + std::to_string(generation) + "." + kind;
}

// The highest generation of the document's claim files, 0 when there are none.
int highest_generation(const fs::path& claims, const std::string& doc_id) {
    int highest = 0;
    // Generations are consecutive: probing upwards finds the highest without listing the
    // folder, which some network file systems serve from a stale cache.
    while (fs::exists(claims / claim_name(doc_id, highest + 1, "claim"))) {
        ++highest;
    }
    return highest;
}

}  // namespace

std::optional<BatchManifest> read_batch_manifest(const fs::path& folder) {
    std::optional<BatchManifest> summary = read_summary_file(folder);
    std::error_code error;
    if (!summary) {
        if (!fs::is_directory(folder / kDocumentsFolder, error)) {
            return std::nullopt;
        }
        summary.emplace();
    }
    return overlay_documents(folder, std::move(*summary));
}

BatchManifest update_batch_manifest(const fs::path& folder,
                                    const std::function<void(BatchManifest&)>& change) {
    fs::create_directories(folder);
    const ManifestLock lock(folder);
    BatchManifest manifest;
    if (std::optional<BatchManifest> existing = read_batch_manifest(folder)) {
        manifest = std::move(*existing);
    }
    if (manifest.created_at.empty()) {
        manifest.created_at = utc_iso_now();
    }
    const std::size_t known = manifest.documents.size();
    change(manifest);
    // Documents the change added join the batch; the others belong to their workers' files.
    for (std::size_t i = known; i < manifest.documents.size(); ++i) {
        manifest.documents[i] = join_batch_document(folder, manifest.documents[i]);
    }
    manifest.updated_at = utc_iso_now();
    write_file_durable(folder / kBatchManifestFileName, dump_json(manifest.to_json()) + "\n");
    return manifest;
}

std::optional<BatchManifest> rebuild_batch_manifest(const fs::path& folder, bool wait) {
    fs::create_directories(folder);
    const ManifestLock lock(folder, wait);
    if (!lock.held()) {
        return std::nullopt;
    }
    BatchManifest manifest;
    if (std::optional<BatchManifest> existing = read_batch_manifest(folder)) {
        manifest = std::move(*existing);
    }
    if (manifest.created_at.empty()) {
        manifest.created_at = utc_iso_now();
    }
    manifest.updated_at = utc_iso_now();
    write_file_atomic(folder / kBatchManifestFileName, dump_json(manifest.to_json()) + "\n");
    return manifest;
}

std::optional<BatchDocument> read_batch_document(const fs::path& folder, const std::string& id) {
    const fs::path path = document_file(folder, id, ".json");
    std::string text;
    for (int attempt = 0;; ++attempt) {
        try {
            text = read_file(path);
            break;
        } catch (const Error&) {
            std::error_code error;
            if (!fs::exists(path, error)) {
                return std::nullopt;
            }
            // It may have come into being between the read and the look: once more.
            if (attempt > 0) {
                throw;
            }
        }
    }
    const Json document = Json::parse(text, nullptr, false);
    if (document.is_discarded()) {
        throw InvalidArgumentError("The batch document file " + path.string() +
                                   " is damaged: it is not JSON");
    }
    try {
        return batch_document_from_json(document);
    } catch (const InvalidArgumentError& bad) {
        throw InvalidArgumentError("The batch document file " + path.string() +
                                   " is damaged: " + bad.what());
    }
}

BatchDocument join_batch_document(const fs::path& folder, const BatchDocument& doc) {
    if (std::optional<BatchDocument> existing = read_batch_document(folder, doc.id)) {
        return *existing;
    }
    fs::create_directories(folder / kDocumentsFolder);
    if (create_whole_exclusive(document_file(folder, doc.id, ".json"),
                               dump_json(batch_document_json(doc)) + "\n")) {
        return doc;
    }
    // Another process joined it first: its entry (and run id) is the document's.
    std::optional<BatchDocument> theirs = read_batch_document(folder, doc.id);
    return theirs ? *theirs : doc;
}

void write_batch_document(const fs::path& folder, const BatchDocument& doc, bool durable) {
    fs::create_directories(folder / kDocumentsFolder);
    const std::string text = dump_json(batch_document_json(doc)) + "\n";
    if (durable) {
        write_file_atomic(document_file(folder, doc.id, ".json"), text);
    } else {
        write_file_replace(document_file(folder, doc.id, ".json"), text);
    }
}

void record_speech_request(const fs::path& folder, const std::string& id,
                           const std::string& worker) {
    const fs::path path = document_file(folder, id, ".sent");
    // One write(2) of one short line with O_APPEND: lines of several writers never mix.
    const int fd = open(path.c_str(), O_CREAT | O_APPEND | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    const std::string line = worker + "\n";
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

int speech_requests_sent(const fs::path& folder, const std::string& id) {
    std::string text;
    try {
        text = read_file(document_file(folder, id, ".sent"));
    } catch (const Error&) {
        return 0;
    }
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

std::string worker_identity(const std::string& name) {
    const std::string base = host_name() + ":" + std::to_string(process_id());
    return name.empty() ? base : name + "@" + base;
}

bool LeaseWatch::unchanged_for(const std::string& key, const std::string& content,
                               std::chrono::seconds lease) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = now_();
    auto [seen, first] = seen_.try_emplace(key, Seen{content, now, false});
    if (first) {
        return false;
    }
    if (seen->second.content != content) {
        seen->second = Seen{content, now, true};
        return false;
    }
    return now - seen->second.since >= lease;
}

bool LeaseWatch::seen_alive(const std::string& key) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto seen = seen_.find(key);
    return seen != seen_.end() && seen->second.changed;
}

std::string DocumentClaim::lease_key(const std::string& doc_id, int generation) {
    return doc_id + "." + std::to_string(generation);
}

DocumentClaim::DocumentClaim(fs::path claims, std::string doc_id, std::string worker,
                             std::chrono::seconds lease, int generation, std::string taken_from)
    : claims_(std::move(claims)),
      doc_id_(std::move(doc_id)),
      worker_(std::move(worker)),
      lease_(lease),
      generation_(generation),
      taken_from_(std::move(taken_from)),
      renewed_(std::chrono::steady_clock::now()) {}

std::unique_ptr<DocumentClaim> DocumentClaim::acquire(const fs::path& folder,
                                                      const std::string& doc_id,
                                                      const std::string& worker,
                                                      std::chrono::seconds lease,
                                                      LeaseWatch& watch) {
    const fs::path claims = folder / "claims";
    fs::create_directories(claims);
    const int current = highest_generation(claims, doc_id);
    std::string taken_from;
    if (current > 0) {
        const fs::path lease_file = claims / claim_name(doc_id, current, "lease");
        std::string content;
        try {
            content = read_file(lease_file);
        } catch (const Error&) {
            // A claim without a readable lease: its holder may be writing the lease right now.
        }
        const Json recorded = Json::parse(content, nullptr, false);
        if (recorded.is_object() && recorded.value("released", false)) {
            // Free again; not taken over from anyone.
        } else {
            std::string holder = "unknown";
            std::chrono::seconds holders_lease = lease;
            if (recorded.is_object()) {
                holder = recorded.value("worker", "unknown");
                // Judged by the holder's own lease, which its renewals keep to.
                const double stated = recorded.value("lease_sec", 0.0);
                if (stated > 0.0) {
                    holders_lease = std::chrono::seconds(static_cast<long long>(stated + 0.5));
                }
            } else {
                try {
                    holder = Json::parse(read_file(claims / claim_name(doc_id, current, "claim")))
                                 .value("worker", "unknown");
                } catch (const std::exception&) {
                }
            }
            // Timestamps in the file come from the holder's clock, which need not agree with
            // ours: only a lease that stops changing, watched by our own clock, has lost its
            // worker - or one whose worker is a process of this machine that has ended.
            const bool stale =
                watch.unchanged_for(lease_key(doc_id, current), content, holders_lease) ||
                process_is_gone(holder);
            if (!stale) {
                return nullptr;  // held
            }
            taken_from = holder;
        }
    }
    const int mine = current + 1;
    const Json claim = {
        {"worker", worker}, {"claimed_at", utc_iso_now()}, {"taken_from", taken_from}};
    if (!create_exclusive(claims / claim_name(doc_id, mine, "claim"), claim.dump() + "\n")) {
        return nullptr;  // another worker was faster
    }
    std::unique_ptr<DocumentClaim> out(
        new DocumentClaim(claims, doc_id, worker, lease, mine, taken_from));
    out->write_lease(false);
    return out;
}

bool DocumentClaim::superseded() const {
    return fs::exists(claims_ / claim_name(doc_id_, generation_ + 1, "claim"));
}

bool DocumentClaim::write_lease(bool released) {
    // The beat grows with every renewal: takers see the file change. The time is for people.
    const Json lease = {
        {"worker", worker_},
        {"generation", generation_},
        {"beat", ++beat_},
        {"lease_sec", static_cast<double>(lease_.count())},
        {"renewed_at", utc_iso_now()},
        {"released", released},
    };
    try {
        // A heartbeat is worth nothing after a crash (its worker is gone then), so it is not
        // synced: a lease is rewritten every quarter lease by every worker.
        write_file_replace(claims_ / claim_name(doc_id_, generation_, "lease"),
                           lease.dump() + "\n");
        return true;
    } catch (const Error&) {
        return false;  // tried again at the next renewal
    }
}

bool DocumentClaim::renew() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (lost_) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - renewed_ > lease_ || superseded()) {
        lost_ = true;
        return false;
    }
    if (write_lease(false)) {
        renewed_ = now;
    }
    return true;
}

bool DocumentClaim::held() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!lost_ && (std::chrono::steady_clock::now() - renewed_ > lease_ || superseded())) {
        lost_ = true;
    }
    return !lost_;
}

void DocumentClaim::release() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!lost_ && !superseded()) {
        write_lease(true);
    }
    lost_ = true;
}

}  // namespace quillsong
