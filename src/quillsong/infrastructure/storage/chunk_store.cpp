/*
 * Keeps WAV files and their JSON records on disk under a digest; the object itself holds just the
 * root and the cap, so each call reads the store's state from the folder again. put places the
 * WAV, writes the record and calls evict, while get asks contains, parses the record, places the
 * WAV at the caller's path and refreshes the record's time. That time is what evict sorts on.
 * place_file serves both directions, into the store and out of it, and scan gives size_bytes and
 * evict the same view of what counts as an entry.
 */
#include "quillsong/infrastructure/storage/chunk_store.h"

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/logging.h"
#include "quillsong/common/platform.h"

namespace quillsong {

namespace fs = std::filesystem;

namespace {

const Logger& logger() {
    static const Logger instance("quillsong.chunk_store");
    return instance;
}

constexpr const char* kWavSuffix = ".wav";
constexpr const char* kRecordSuffix = ".json";

// A name in the form temp_file_template gives, so what a crash leaves is tidied with the rest.
fs::path temp_name_for(const fs::path& target) {
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // One generator per thread, so concurrent calls draw names without a lock.
    thread_local std::mt19937 generator{std::random_device{}()};
    // sizeof counts the closing NUL: 62 characters make 63 bytes, and 63 - 2 = 61 is the last
    // index, as the distribution includes both ends.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::string name = ".";
    name += target.filename().string();
    name += ".tmp.";
    for (int i = 0; i < 6; ++i) {
        name += kAlphabet[pick(generator)];
    }
    // The name lies in the target's own folder, so the later rename stays within one file system.
    return target.parent_path() / name;
}

bool sync_file(const fs::path& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

// Failure is ignored because a stale time costs no data; it only makes the entry look older to
// evict.
void touch(const fs::path& path) {
    std::error_code ignored;
    fs::last_write_time(path, fs::file_time_type::clock::now(), ignored);
}

}  // namespace

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool place_file(const fs::path& source, const fs::path& target) {
    const fs::path temp = temp_name_for(target);
    std::error_code error;
    fs::create_hard_link(source, temp, error);
    if (error) {
        // Another file system, or one without links: a copy, synced before it is named.
        error.clear();
        fs::copy_file(source, temp, fs::copy_options::overwrite_existing, error);
        if (error || !sync_file(temp)) {
            fs::remove(temp, error);
            return false;
        }
    }
    // The rename swaps the name in one step, so a reader of the target meets the old file or the
    // finished new one, never a half-written copy.
    fs::rename(temp, target, error);
    if (error) {
        fs::remove(temp, error);
        return false;
    }
    sync_folder(target.parent_path());
    return true;
}

ChunkStore::ChunkStore(fs::path root, std::uintmax_t max_bytes)
    : root_(std::move(root)), max_bytes_(max_bytes) {}

// A digest starting "ab12" gives "<root>/ab/ab12....wav". The digest goes into the path unchecked
// here, so put and contains test it with is_sha256_hex first.
fs::path ChunkStore::wav_path(std::string_view digest) const {
    return root_ / std::string(digest.substr(0, 2)) / (std::string(digest) + kWavSuffix);
}

fs::path ChunkStore::record_path(std::string_view digest) const {
    return root_ / std::string(digest.substr(0, 2)) / (std::string(digest) + kRecordSuffix);
}

// True means the entry was written, not that it outlived the evict at the end: an entry larger
// than the whole cap is removed again there.
bool ChunkStore::put(std::string_view digest, const fs::path& wav, const Json& record) {
    if (!is_sha256_hex(digest) || max_bytes_ == 0) {
        return false;
    }
    std::error_code error;
    fs::create_directories(wav_path(digest).parent_path(), error);
    if (error) {
        logger().warning("cannot create %s: %s",
                         path_to_utf8(wav_path(digest).parent_path()).c_str(),
                         error.message().c_str());
        return false;
    }
    // The record goes last: an entry without one is no entry, so a crash in between leaves
    // nothing a get would trust.
    fs::remove(record_path(digest), error);
    if (!place_file(wav, wav_path(digest))) {
        logger().warning("cannot keep %s in the chunk store", path_to_utf8(wav).c_str());
        return false;
    }
    try {
        write_file_durable(record_path(digest), dump_json(record) + "\n");
    } catch (const Error& failure) {
        logger().warning("%s", failure.what());
        return false;
    }
    evict();
    return true;
}

std::optional<Json> ChunkStore::get(std::string_view digest, const fs::path& target) {
    if (!contains(digest)) {
        return std::nullopt;
    }
    Json record;
    try {
        // With exceptions switched off, malformed text gives a discarded value. It is tested
        // before place_file runs, so a damaged record leaves the target untouched.
        record = Json::parse(read_file(record_path(digest)), nullptr, false);
    } catch (const Error&) {
        return std::nullopt;  // evicted meanwhile
    }
    if (record.is_discarded() || !place_file(wav_path(digest), target)) {
        return std::nullopt;
    }
    // The record is touched rather than the WAV, which may be a hard link sharing its modification
    // time with files outside the store.
    touch(record_path(digest));
    return record;
}

bool ChunkStore::contains(std::string_view digest) const {
    std::error_code error;
    return is_sha256_hex(digest) && fs::is_regular_file(record_path(digest), error) &&
           fs::is_regular_file(wav_path(digest), error);
}

namespace {

struct Entry {
    fs::file_time_type used;
    std::string digest;
    fs::path folder;
    std::uintmax_t bytes = 0;
};

std::vector<Entry> scan(const fs::path& root) {
    std::vector<Entry> entries;
    std::error_code error;
    // The error_code forms end the loop instead of throwing, so a root that does not exist yet
    // scans as empty. The default-constructed end serves the inner loop too.
    for (fs::directory_iterator shard(root, error), end; !error && shard != end;
         shard.increment(error)) {
        std::error_code inner;
        if (!shard->is_directory(inner)) {
            continue;
        }
        for (fs::directory_iterator it(shard->path(), inner); !inner && it != end;
             it.increment(inner)) {
            const fs::path& path = it->path();
            // Only a record makes an entry. Temporary files drop out as well: ".x.json.tmp.Ab3dE9"
            // has the extension ".Ab3dE9".
            if (path.extension() != kRecordSuffix) {
                continue;
            }
            std::error_code stat_error;
            Entry entry;
            entry.digest = path.stem().string();
            entry.folder = shard->path();
            entry.used = fs::last_write_time(path, stat_error);
            entry.bytes = fs::file_size(path, stat_error);
            const std::uintmax_t wav_bytes =
                fs::file_size(shard->path() / (entry.digest + kWavSuffix), stat_error);
            entry.bytes += stat_error ? 0 : wav_bytes;
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

}  // namespace

std::uintmax_t ChunkStore::size_bytes() const {
    std::uintmax_t total = 0;
    for (const Entry& entry : scan(root_)) {
        total += entry.bytes;
    }
    return total;
}

// Removes entries oldest first and stops as soon as the rest fits. With a cap of 100 and entries
// of 40, 50 and 30 bytes from oldest to newest, the total is 120; removing the first leaves 80 and
// the other two stay.
void ChunkStore::evict() {
    std::vector<Entry> entries = scan(root_);
    std::uintmax_t total = 0;
    for (const Entry& entry : entries) {
        total += entry.bytes;
    }
    if (total <= max_bytes_) {
        return;
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.used < b.used; });
    for (const Entry& entry : entries) {
        if (total <= max_bytes_) {
            break;
        }
        std::error_code error;
        // The record first: a half-removed entry is then no entry.
        fs::remove(entry.folder / (entry.digest + kRecordSuffix), error);
        fs::remove(entry.folder / (entry.digest + kWavSuffix), error);
        // The minimum keeps the unsigned total from wrapping below zero.
        total -= std::min(total, entry.bytes);
    }
}

}  // namespace quillsong
