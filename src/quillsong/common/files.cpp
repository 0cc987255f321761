/*
 * Reads whole files, replaces files atomically and manages temporary folders. A write goes through
 * a uniquely named file beside the target, and the rename comes last, so an error before it leaves
 * the old target as it was. System call failures become RuntimeError.
 */
#include "quillsong/common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "quillsong/common/errors.h"

namespace quillsong {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw RuntimeError("Cannot read file: " + path.string());
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        throw RuntimeError("Cannot read file: " + path.string());
    }
    return buffer.str();
}

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string temp_name = ".";
    temp_name += path.filename().string();
    temp_name += ".tmp.XXXXXX";
    std::string pattern = (folder / temp_name).string();
    // mkstemp fills in the X characters in place, so it needs a writable buffer with a closing
    // NUL.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        throw RuntimeError("Cannot write file: " + path.string() + " (" + std::strerror(errno) +
                           ")");
    }
    const std::string temp(name.data());
    // Takes the error number as an argument, because close and unlink may change errno before the
    // message is built.
    auto fail = [&](int error) {
        close(fd);
        unlink(temp.c_str());
        throw RuntimeError("Cannot write file: " + path.string() + " (" + std::strerror(error) +
                           ")");
    };
    std::size_t written = 0;
    // write may accept fewer bytes than asked, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated. Empty input skips the loop and produces an empty file.
    while (written < bytes.size()) {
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
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete contents.
    if (fsync(fd) != 0) {
        fail(errno);
    }
    // fail() is not used from here on, since it would close the descriptor a second time.
    if (close(fd) != 0) {
        const int error = errno;
        unlink(temp.c_str());
        throw RuntimeError("Cannot write file: " + path.string() + " (" + std::strerror(error) +
                           ")");
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temp.c_str());
        throw RuntimeError("Cannot write file: " + path.string() + " (" + std::strerror(error) +
                           ")");
    }
}

TempDir::TempDir(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        throw RuntimeError("Cannot create a temporary folder");
    }
    path_ = name.data();
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace quillsong
