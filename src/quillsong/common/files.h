#pragma once

// Small file helpers. Writes are atomic: a temporary file in the same folder is written, flushed
// and fsynced, then renamed over the target, so readers never see a partial file.

#include <filesystem>
#include <string>
#include <string_view>

namespace quillsong {

// Whole file as bytes; throws RuntimeError naming the file when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes the bytes atomically (see above); throws RuntimeError naming the file on failure and
// leaves no temporary file behind.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// write_file_atomic without the sync: readers still see the old or the new file whole, but after
// a crash the file may hold the old one (or, on some file systems, be empty). For records worth
// nothing after a crash - a heartbeat - that are written often. Same errors.
void write_file_replace(const std::filesystem::path& path, std::string_view bytes);

// write_file_atomic, then the folder is synced too, so the rename itself survives a power cut:
// once this returns, the file is on disk under its name. For records that later steps trust
// (a run's manifest). Same errors as write_file_atomic.
void write_file_durable(const std::filesystem::path& path, std::string_view bytes);

// Makes the entries of `folder` (renames, links, removals) durable. Failures are ignored: the
// files themselves are complete either way.
void sync_folder(const std::filesystem::path& folder);

// The mkstemp() template of the temporary file of an atomic write of `path`: "." + the file name
// + ".tmp.XXXXXX", in the target's folder. Every atomic write of ours (write_file_atomic, the WAV
// writer) names its temporary file this way, so that what an interrupted write leaves behind can
// be recognised by is_temp_file_name and tidied away later.
std::string temp_file_template(const std::filesystem::path& path);

// True exactly for a file name made from temp_file_template once mkstemp() has filled in its six
// characters (letters and digits): "." + a non-empty name + ".tmp." + six letters or digits.
bool is_temp_file_name(std::string_view file_name);

// A file written in place of `target` by code that needs a path to write to (an encoder, a
// streaming writer): path() is a new, empty temporary file next to the target (named by
// temp_file_template), and commit() syncs it, renames it over the target and syncs the folder.
// Until then the target keeps its old content; a PendingFile dropped without commit() removes its
// temporary file. RuntimeError "Cannot write file: <target> (<reason>)" when the temporary file
// cannot be made or the commit fails (the temporary file is removed then too). One thread.
class PendingFile {
  public:
    explicit PendingFile(std::filesystem::path target);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    const std::filesystem::path& path() const { return temp_; }
    const std::filesystem::path& target() const { return target_; }
    void commit();

  private:
    std::filesystem::path target_;
    std::filesystem::path temp_;
    bool committed_ = false;
};

// A temporary folder removed (with its contents) when the object goes away.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "quillsong_");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace quillsong
