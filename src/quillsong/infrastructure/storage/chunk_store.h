#pragma once

// ChunkStore: the content-addressed store of chunk files under the data folder
// ("<data>/chunk_store"). Every chunk a run makes is kept here under the digest of the request
// that made it, with the record a run needs to take it again (its carry). A run that reuses
// unchanged chunks after an edit finds them here by digest, wherever they sat in the old text.
//
// Layout: "<root>/<first two digits>/<digest>.wav" and "<digest>.json" next to it; an entry is
// complete once its ".json" exists (written last). The ".wav" is a hard link to the run folder's
// chunk file when the file system allows (no second copy on disk), else a copy; chunk files are
// only ever replaced by renames, never written in place, so the link never changes under the
// store.
//
// Size cap: after every put, the least recently used entries (by the ".json"'s modification time,
// which every get and put refreshes) are removed until the entries' sizes add up to at most the
// cap. A cap of 0 keeps nothing.
//
// The store is a cache: it never fails a run. Every operation reports trouble by its result
// (false, nullopt) and a warning in the log "quillsong.chunk_store". Any thread; several
// processes may share one store (files are written to temporary names and renamed; a get that
// races an eviction is a miss).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quillsong/common/json.h"

namespace quillsong {

class ChunkStore {
  public:
    // `root` is created on the first put.
    ChunkStore(std::filesystem::path root, std::uintmax_t max_bytes);

    const std::filesystem::path& root() const { return root_; }
    std::uintmax_t max_bytes() const { return max_bytes_; }

    // Keeps `wav` under `digest` (64 lower-case hex digits; anything else is refused) with its
    // record, replacing an older entry of that digest, then evicts down to the cap.
    bool put(std::string_view digest, const std::filesystem::path& wav, const Json& record);

    // The record of `digest`, after its WAV was placed at `target` (a link or a copy, renamed
    // into place and synced). nullopt when the store has no complete entry or placing it failed.
    std::optional<Json> get(std::string_view digest, const std::filesystem::path& target);

    // Whether a complete entry exists; does not refresh it.
    bool contains(std::string_view digest) const;

    // The sizes of every entry's files added up.
    std::uintmax_t size_bytes() const;

    // Removes least recently used entries until size_bytes() <= max_bytes().
    void evict();

  private:
    std::filesystem::path wav_path(std::string_view digest) const;
    std::filesystem::path record_path(std::string_view digest) const;

    std::filesystem::path root_;
    std::uintmax_t max_bytes_;
};

// True for 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view text);

// Places `source` at `target`: a hard link (or, across file systems, a copy) under a temporary
// name in the target's folder, renamed over `target`, then the folder synced. False on failure
// (nothing left behind).
bool place_file(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace quillsong
