#include "quillsong/infrastructure/storage/batch_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <thread>

#include "quillsong/common/clock_text.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/json.h"

namespace quillsong {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockFileName = "batch.json.lock";
constexpr auto kStaleLock = std::chrono::seconds(30);
constexpr auto kLockWait = std::chrono::seconds(60);

// Creates `path` only when it does not exist yet, with `content`; false when it exists.
bool create_exclusive(const fs::path& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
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
    ::fsync(fd);
    ::close(fd);
    return true;
}

// Seconds since the file was last changed, by the clock of the machine that stores it as seen
// here; nullopt when it does not exist.
std::optional<double> age_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return unix_now() - static_cast<double>(info.st_mtim.tv_sec) -
           static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

// Whether the lock file names a process of this machine that no longer runs (it died holding
// the lock). A holder on another machine cannot be asked; its lock goes stale by age instead.
bool holder_is_gone(const fs::path& lock) {
    std::string holder;
    try {
        holder = read_file(lock);
    } catch (const Error&) {
        return false;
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
        const pid_t pid = static_cast<pid_t>(std::stol(holder.substr(colon + 1)));
        return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
    } catch (const std::exception&) {
        return false;
    }
}

// The folder's lock for one change of the manifest.
class ManifestLock {
  public:
    explicit ManifestLock(const fs::path& folder) : path_(folder / kLockFileName) {
        const auto deadline = std::chrono::steady_clock::now() + kLockWait;
        auto pause = std::chrono::milliseconds(5);
        while (!create_exclusive(path_, worker_identity() + "\n")) {
            const std::optional<double> age = age_of(path_);
            if ((age && *age > std::chrono::duration<double>(kStaleLock).count()) ||
                holder_is_gone(path_)) {
                // Left by a process that died while holding it. Renaming it away first means
                // only one of several breakers removes it.
                const fs::path broken =
                    path_.string() + ".broken." + std::to_string(::getpid()) + "." +
                    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
                if (std::rename(path_.c_str(), broken.c_str()) == 0) {
                    std::error_code ignored;
                    fs::remove(broken, ignored);
                }
                continue;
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
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    ManifestLock(const ManifestLock&) = delete;
    ManifestLock& operator=(const ManifestLock&) = delete;

  private:
    fs::path path_;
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

BatchManifest update_batch_manifest(const fs::path& folder,
                                    const std::function<void(BatchManifest&)>& change) {
    fs::create_directories(folder);
    const ManifestLock lock(folder);
    BatchManifest manifest;
    if (std::optional<BatchManifest> existing = read_batch_manifest(folder)) {
        manifest = std::move(*existing);
    } else {
        manifest.created_at = utc_iso_now();
    }
    change(manifest);
    manifest.updated_at = utc_iso_now();
    write_file_durable(folder / kBatchManifestFileName, dump_json(manifest.to_json()) + "\n");
    return manifest;
}

std::string worker_identity(const std::string& name) {
    char host[256] = {0};
    if (::gethostname(host, sizeof host - 1) != 0) {
        std::snprintf(host, sizeof host, "unknown");
    }
    const std::string base = std::string(host) + ":" + std::to_string(::getpid());
    return name.empty() ? base : name + "@" + base;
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
                                                      std::chrono::seconds lease) {
    const fs::path claims = folder / "claims";
    fs::create_directories(claims);
    const int current = highest_generation(claims, doc_id);
    std::string taken_from;
    if (current > 0) {
        const fs::path lease_file = claims / claim_name(doc_id, current, "lease");
        Json recorded = nullptr;
        try {
            recorded = Json::parse(read_file(lease_file), nullptr, false);
        } catch (const Error&) {
        }
        if (recorded.is_object()) {
            if (!recorded.value("released", false)) {
                if (recorded.value("expires_at", 0.0) > unix_now()) {
                    return nullptr;  // held
                }
                taken_from = recorded.value("worker", "");
            }
        } else {
            // A claim without a readable lease: its holder may be writing the lease right now.
            const std::optional<double> age = age_of(claims / claim_name(doc_id, current, "claim"));
            if (age && *age < std::chrono::duration<double>(lease).count()) {
                return nullptr;
            }
            taken_from = "unknown";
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
    const Json lease = {
        {"worker", worker_},
        {"generation", generation_},
        {"expires_at", released ? 0.0 : unix_now() + static_cast<double>(lease_.count())},
        {"renewed_at", utc_iso_now()},
        {"released", released},
    };
    try {
        write_file_atomic(claims_ / claim_name(doc_id_, generation_, "lease"), lease.dump() + "\n");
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
