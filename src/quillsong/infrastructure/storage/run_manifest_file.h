#pragma once

// Reading and writing run manifests ("run.json" in a run folder, see run_manifest.h) and listing
// the runs of the data folder.
//
// Writes are durable: the document goes to a temporary file in the run folder, which is synced
// and renamed over "run.json", and the folder is synced, so after a crash at any moment the file
// holds either the old or the new manifest, whole.
//
// A run that changes its manifest after every chunk keeps a journal beside it ("run.journal",
// see RunManifestWriter): one line per changed chunk, appended and synced, so a book does not
// rewrite its whole manifest after each chunk. read_run_manifest replays the journal over
// run.json (a torn last line, left by a crash in the middle of an append, is ignored); run.json
// alone is always a whole, older manifest that any reader understands, and it is brought up to
// date (the journal folded in and removed) from time to time and when the run ends.
//
// Stateless functions; any thread. Two writers of one run folder are kept apart by the run's
// output claim (FileLock), not here.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillsong/domain/value_objects/run_manifest.h"

namespace quillsong {

inline constexpr const char* kRunManifestFileName = "run.json";
inline constexpr const char* kRunJournalFileName = "run.journal";

// The manifest of the run folder; nullopt when it has none. Throws InvalidArgumentError
// "The run manifest <path> is damaged: <what>" when the file is no manifest, and RuntimeError
// "Cannot read file: <path>" when it cannot be read.
std::optional<RunManifest> read_run_manifest(const std::filesystem::path& run_dir);

// Writes the manifest durably (see above). RuntimeError "Cannot write file: <path> (<reason>)".
void write_run_manifest(const std::filesystem::path& run_dir, const RunManifest& manifest);

// write_run_manifest for one run that changes its manifest again and again (after every chunk).
// A write that changes only chunks appends those chunks' entries to the journal (one line each,
// synced) instead of rewriting run.json; run.json is written whole (byte for byte what
// write_run_manifest writes) on the first write, when anything but the chunks and the usage
// (which grows with them, and rides along in each journal line) changed, when the
// journal has grown past run.json's own size (so a run writes bytes in proportion to its length,
// not its square) and on compact(). The writer keeps, per chunk, only the text of its entry as
// run.json has it; a whole write makes again only the entries of chunks that changed. One per
// run; one thread at a time.
class RunManifestWriter {
  public:
    explicit RunManifestWriter(std::filesystem::path run_dir) : run_dir_(std::move(run_dir)) {}

    // `manifest` is the same after the call (its chunks are set aside while its head is
    // written). Any chunk may have changed: each is compared with its entry. Errors as
    // write_run_manifest.
    void write(RunManifest& manifest);
    // The same when the caller knows what changed since the last write: the chunks at these
    // positions (0-based). The others are taken as written before, so their records in
    // `manifest` are not read: a caller may keep them lighter meanwhile (see RunLedger).
    void write(RunManifest& manifest, const std::vector<std::size_t>& changed);
    // Writes run.json whole and removes the journal; the chunks at `changed` as in write().
    // Errors as write_run_manifest.
    void compact(RunManifest& manifest);
    void compact(RunManifest& manifest, const std::vector<std::size_t>& changed);
    // Whether run.json was written whole by this writer, with `count` chunks: from then on a
    // write() given the changed chunks reads no others.
    bool holds_entries(std::size_t count) const {
        return !head_key_.empty() && entries_.size() == count;
    }
    // Whether this writer appended to the journal since its last whole write.
    bool journal_pending() const { return journal_bytes_ > 0; }
    // The text a whole write puts in run.json (every chunk's entry made again).
    std::string text(RunManifest& manifest);

  private:
    // The manifest without its chunks and the fields every write changes, to tell whether a
    // write changes more than chunks.
    static std::string head_key(RunManifest& manifest);
    // run.json's text from the head and the entries, those at `changed` (all when null) made
    // again from `manifest`.
    std::string whole_text(RunManifest& manifest, const std::vector<std::size_t>* changed);
    void write_whole(RunManifest& manifest, std::string key,
                     const std::vector<std::size_t>* changed);
    void write_changes(RunManifest& manifest, const std::vector<std::size_t>* changed);

    std::filesystem::path run_dir_;
    std::vector<std::string> entries_;  // each chunk's entry as it stands in run.json, indented
    std::string head_key_;              // of the last whole write; empty before one
    std::size_t whole_bytes_ = 0;       // run.json's size at the last whole write
    std::size_t journal_bytes_ = 0;     // appended since
};

// Every run folder under `audio_dir` with a readable manifest, oldest first (by "created_at",
// then run id). Folders without one (runs made before manifests existed) and damaged manifests
// are skipped; a missing `audio_dir` gives an empty list.
std::vector<RunManifest> list_run_manifests(const std::filesystem::path& audio_dir);

// The id of the run folder under `audio_dir` whose manifest was written last, at `since` or
// later: the run a narration that started at `since` and then failed or was cancelled left to
// resume. nullopt when no manifest was written since (the run never got that far).
std::optional<std::string> newest_run_written_since(const std::filesystem::path& audio_dir,
                                                    std::filesystem::file_time_type since);

}  // namespace quillsong
