#include "quillsong/common/file_lock.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "quillsong/common/errors.h"

namespace quillsong {

std::unique_ptr<FileLock> FileLock::claim(const std::filesystem::path& target) {
    const std::filesystem::path folder =
        target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    std::string lock_name = ".";
    lock_name += target.filename().string();
    lock_name += ".lock";
    std::filesystem::path lock_path = folder / lock_name;
#ifdef _WIN32
    // Opened without sharing for writing, the file itself is the claim; the system closes it when
    // the process ends.
    HANDLE handle = CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_SHARING_VIOLATION) {
            throw RuntimeError("The output file " + target.string() +
                               " is being written by another run.");
        }
        throw RuntimeError("Cannot create the lock file " + lock_path.string());
    }
    return std::unique_ptr<FileLock>(new FileLock(std::move(lock_path), handle));
#else
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw RuntimeError("Cannot create the lock file " + lock_path.string() + ": " +
                           std::strerror(errno));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        // Some shared file systems (bucket mounts, NFS without a lock service) keep no advisory
        // locks at all: there the claim goes on without one, and what shares such a folder
        // (a narration batch) keeps its writers apart by its own claims.
        const bool unsupported =
            error == ENOLCK || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL;
        if (!unsupported) {
            ::close(fd);
            throw RuntimeError("The output file " + target.string() +
                               " is being written by another run.");
        }
    }
    return std::unique_ptr<FileLock>(new FileLock(std::move(lock_path), fd));
#endif
}

FileLock::~FileLock() {
#ifdef _WIN32
    CloseHandle(static_cast<HANDLE>(handle_));
    DeleteFileW(lock_path_.c_str());
#else
    ::unlink(lock_path_.c_str());
    ::close(fd_);
#endif
}

}  // namespace quillsong
