/*
 * Reads whole files and replaces them through a hidden temporary file beside the target, which is
 * filled and then renamed over it. write_by_rename does this in one call, while PendingFile lets
 * its owner fill the temporary file between construction and commit(). The durable paths flush the
 * data before the rename and the folder after it. A write that fails removes its temporary file
 * and throws RuntimeError with the system's reason. TempDir ties a scratch folder to an object's
 * lifetime.
 */
#include "quillsong/common/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "quillsong/common/errors.h"
#include "quillsong/common/platform.h"

namespace quillsong {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw RuntimeError("Cannot read file: " + path.string());
    }
    std::ostringstream buffer;
    // For an empty file this sets failbit on buffer, not on in, so the result is an empty string
    // rather than an error.
    buffer << in.rdbuf();
    if (in.bad()) {
        throw RuntimeError("Cannot read file: " + path.string());
    }
    return buffer.str();
}

namespace {

constexpr std::string_view kTempMarker = ".tmp.";
constexpr std::size_t kTempUniqueLength = 6;  // the XXXXXX that mkstemp() fills in

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// "out/a.txt" gives "out/.a.txt.tmp.XXXXXX". Staying in the target's folder keeps the later rename
// within one file system. is_temp_file_name() recognises the same pattern, so the two must change
// together.
std::string temp_file_template(const std::filesystem::path& path) {
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string name = ".";
    name += path.filename().string();
    name += kTempMarker;
    name.append(kTempUniqueLength, 'X');
    return (folder / name).string();
}

bool is_temp_file_name(std::string_view file_name) {
    // The dot, the marker and the unique part take 1 + 5 + 6 = 12 characters. A name must be
    // longer, leaving at least one for the target: ".a.tmp.Ab3xYz" has 13 and passes.
    const std::size_t fixed = 1 + kTempMarker.size() + kTempUniqueLength;
    if (file_name.size() <= fixed || file_name.front() != '.') {
        return false;
    }
    const std::string_view unique = file_name.substr(file_name.size() - kTempUniqueLength);
    const std::string_view marker = file_name.substr(
        file_name.size() - kTempUniqueLength - kTempMarker.size(), kTempMarker.size());
    if (marker != kTempMarker) {
        return false;
    }
    for (const char c : unique) {
        if (!is_ascii_alnum(c)) {
            return false;
        }
    }
    return true;
}

namespace {

void write_by_rename(const std::filesystem::path& path, std::string_view bytes, bool sync) {
    std::string pattern = temp_file_template(path);
    // mkstemp() writes the chosen name into its argument, so it needs a mutable, null-terminated
    // buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        throw RuntimeError("Cannot write file: " + path.string() + " (" + std::strerror(errno) +
                           ")");
    }
    const std::string temp(name.data());
    // The error number comes in as an argument because close() and unlink() may overwrite errno
    // before the message is built.
    auto fail = [&](int error) {
        close(fd);
        unlink(temp.c_str());
        throw RuntimeError("Cannot write file: " + path.string() + " (" + std::strerror(error) +
                           ")");
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        // write() may take fewer bytes than asked, so the loop resumes at the first unwritten
        // byte; an interrupted call is simply repeated.
        const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    // mkstemp makes the file 0600; give it the usual permissions of a user's document.
    fchmod(fd, 0644);
    // The flush must precede the rename, or a power loss could leave the target's name on
    // incomplete data.
    if (sync && fsync(fd) != 0) {
        fail(errno);
    }
    // fail() would close the descriptor a second time, so from here on the cleanup is written out.
    if (close(fd) != 0) {
        const int error = errno;
        unlink(temp.c_str());
        throw RuntimeError("Cannot write file: " + path.string() + " (" + std::strerror(error) +
                           ")");
    }
    if (const int error = rename_over(path_from_utf8(temp), path); error != 0) {
        unlink(temp.c_str());
        throw RuntimeError("Cannot write file: " + path.string() + " (" + std::strerror(error) +
                           ")");
    }
}

}  // namespace

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
    write_by_rename(path, bytes, true);
}

void write_file_replace(const std::filesystem::path& path, std::string_view bytes) {
    write_by_rename(path, bytes, false);
}

void write_file_durable(const std::filesystem::path& path, std::string_view bytes) {
    write_file_atomic(path, bytes);
    // Flushing the file does not cover its directory entry; this makes the rename itself last.
    sync_folder(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
}

void sync_folder(const std::filesystem::path& folder) {
#ifdef _WIN32
    (void)folder;  // a rename on NTFS is journalled with its folder; nothing to flush
#else
    // Best effort: a folder that cannot be opened or flushed raises no error, as the file is
    // already in place.
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
#endif
}

// Only the name is reserved here; the descriptor is closed, and the content is written later
// through temp_.
PendingFile::PendingFile(std::filesystem::path target) : target_(std::move(target)) {
    std::string pattern = temp_file_template(target_);
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        throw RuntimeError("Cannot write file: " + target_.string() + " (" + std::strerror(errno) +
                           ")");
    }
    fchmod(fd, 0644);  // mkstemp makes it 0600; an ordinary document's permissions
    close(fd);
    temp_ = path_from_utf8(name.data());
}

PendingFile::~PendingFile() {
    if (!committed_) {
        unlink(temp_.c_str());  // a failure here leaves a temporary file the next start tidies
    }
}

void PendingFile::commit() {
    const auto fail = [&](int error) {
        unlink(temp_.c_str());
        committed_ = true;  // nothing left to remove
        throw RuntimeError("Cannot write file: " + target_.string() + " (" + std::strerror(error) +
                           ")");
    };
    // The constructor kept no descriptor, so the file is reopened to flush what was written
    // through its path. Writers must have flushed their own buffers by now.
    const int fd = open(temp_.c_str(), O_RDONLY);
    if (fd < 0) {
        fail(errno);
    }
    if (fsync(fd) != 0) {
        const int error = errno;
        close(fd);
        fail(error);
    }
    close(fd);
    if (const int error = rename_over(temp_, target_); error != 0) {
        fail(error);
    }
    // From here the temporary name no longer exists, so the destructor must leave it alone.
    committed_ = true;
    sync_folder(target_.has_parent_path() ? target_.parent_path() : std::filesystem::path("."));
}

TempDir::TempDir(std::string_view prefix) {
    std::string pattern =
        path_to_utf8(std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX"));
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        throw RuntimeError("Cannot create a temporary folder");
    }
    path_ = path_from_utf8(name.data());
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace quillsong
