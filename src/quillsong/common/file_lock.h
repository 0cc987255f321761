#pragma once

// FileLock: an exclusive claim on a file that is being written, held for as long as the object
// lives. It takes an advisory lock (flock; on Windows the file is held open
// without write sharing) on "<folder>/.<name>.lock" next to the target, so two
// runs - in one process or in two - never write one output file at once. The operating system
// drops the lock when the holding process ends, so a crash leaves no claim behind. On a file
// system that keeps no advisory locks (some bucket mounts and NFS setups) the claim is made
// without one; callers that share such folders keep their writers apart themselves.
//
//   auto lock = FileLock::claim(final_path);   // RuntimeError when another run holds it
//
// Creates the target's folder when missing. Any thread.

#include <filesystem>
#include <memory>

namespace quillsong {

class FileLock {
  public:
    // Throws RuntimeError "The output file <path> is being written by another run." when the
    // lock is held elsewhere, or naming the lock file when it cannot be made.
    static std::unique_ptr<FileLock> claim(const std::filesystem::path& target);
    ~FileLock();  // removes the lock file and releases the lock

    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
#ifdef _WIN32
    FileLock(std::filesystem::path lock_path, void* handle)
        : lock_path_(std::move(lock_path)), handle_(handle) {}

    std::filesystem::path lock_path_;
    void* handle_;  // the lock file, opened without write sharing
#else
    FileLock(std::filesystem::path lock_path, int fd) : lock_path_(std::move(lock_path)), fd_(fd) {}

    std::filesystem::path lock_path_;
    int fd_;
#endif
};

}  // namespace quillsong
