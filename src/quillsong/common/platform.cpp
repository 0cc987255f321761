/*
 * Gives the rest of the program one set of calls for paths, environment variables, processes and
 * files, with one body for Windows and one for POSIX systems. On Windows, UTF-8 text passes
 * through widen on its way into the wide system calls and through narrow on its way back. System
 * error codes are folded into a few errno values there, so callers can test the same numbers on
 * both systems. The random engine behind the temporary names is the only state kept here, one per
 * thread.
 */
#include "quillsong/common/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>

#include <random>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace quillsong {

#ifdef _WIN32

// Asks for the length first, then converts into a string of exactly that size. The length is
// passed explicitly, so no terminating null is counted. Empty text returns early because the
// system call rejects a length of zero.
std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
    return wide;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                        nullptr, nullptr);
    return text;
}

// The three bytes are the UTF-8 form of U+1780, a single UTF-16 unit. A path constructor that took
// the bytes one by one would give three units, and the comparison would fail.
bool paths_read_utf8() {
    return std::filesystem::path(std::string("\xe1\x9e\x80")).native() == L"\u1780";  // KA
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(widen(text));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    return narrow(path.native());
}

std::optional<std::string> get_env(const char* name) {
    const wchar_t* value = _wgetenv(widen(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return narrow(value);
}

// A variable set to empty text counts as set on POSIX, and its value is kept unless overwrite is
// true.
void set_env(const std::string& name, const std::string& value, bool overwrite) {
    if (!overwrite && get_env(name.c_str())) {
        return;
    }
    _wputenv_s(widen(name).c_str(), widen(value).c_str());
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
    return _wfopen(path.c_str(), widen(mode).c_str());
}

int hard_link(const std::filesystem::path& existing, const std::filesystem::path& new_name) {
    if (CreateHardLinkW(new_name.c_str(), existing.c_str(), nullptr)) {
        return 0;
    }
    // Both "already exists" codes become EEXIST, which callers can tell apart from any other
    // failure, reported as EIO.
    const DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? EEXIST : EIO;
}

long process_id() {
    return static_cast<long>(GetCurrentProcessId());
}

// Answers true only on proof. A process that exists but may not be opened gives another error code
// and so counts as still running.
bool process_is_gone(long pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
    }
    DWORD code = 0;
    // STILL_ACTIVE is what the system reports as the exit code of a process that has not ended.
    const bool ended = GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
    CloseHandle(process);
    return ended;
}

std::string host_name() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size)) {
        return "unknown";
    }
    return narrow(std::wstring_view(name, size));
}

// Write-through makes the call return only after the move has reached the disk. A target held open
// by another program typically shows up as EACCES, which a caller can treat as temporary.
int rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return 0;
    }
    const DWORD error = GetLastError();
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? EACCES
           : error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT
                                                                            : EIO;
}

namespace {

// Fills the trailing XXXXXX of `pattern` with random letters and digits; false when it has none.
bool fill_unique(char* pattern, std::mt19937_64& random) {
    // The array also holds a terminating null, hence the "- 1" where a letter is picked: 62
    // choices, never the null.
    static constexpr char kLetters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string_view text(pattern);
    if (text.size() < 6 || text.substr(text.size() - 6) != "XXXXXX") {
        return false;
    }
    char* end = pattern + text.size();
    for (char* p = end - 6; p != end; ++p) {
        *p = kLetters[random() % (sizeof(kLetters) - 1)];
    }
    return true;
}

// One engine per thread needs no lock. Process id and tick count are mixed into the seed, so
// processes still differ if the random device repeats itself.
std::mt19937_64& random_engine() {
    thread_local std::mt19937_64 engine{std::random_device{}() ^
                                        static_cast<std::uint64_t>(GetCurrentProcessId()) << 32 ^
                                        GetTickCount64()};
    return engine;
}

}  // namespace

int mkstemp(char* pattern) {
    const std::string original(pattern);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The previous attempt overwrote the X's, so the template is restored first; otherwise
        // fill_unique would refuse it on the second round.
        std::copy(original.begin(), original.end(), pattern);
        if (!fill_unique(pattern, random_engine())) {
            errno = EINVAL;
            return -1;
        }
        // _O_EXCL makes the check for an existing file and its creation one step, so two writers
        // cannot both get the same name.
        const int fd = _wopen(widen(pattern).c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY,
                              _S_IREAD | _S_IWRITE);
        // Only a name collision is worth another try. Other failures return -1 at once with the
        // errno that _wopen set.
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

// Works as mkstemp does, but creates a folder and returns the caller's own buffer, now holding the
// final name.
char* mkdtemp(char* pattern) {
    const std::string original(pattern);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::copy(original.begin(), original.end(), pattern);
        if (!fill_unique(pattern, random_engine())) {
            errno = EINVAL;
            return nullptr;
        }
        if (CreateDirectoryW(widen(pattern).c_str(), nullptr)) {
            return pattern;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            errno = EACCES;
            return nullptr;
        }
    }
    errno = EEXIST;
    return nullptr;
}

int fsync(int fd) {
    return _commit(fd);
}

int unlink(const char* utf8_name) {
    return _wunlink(widen(utf8_name).c_str());
}

// Chosen when the name comes from path::c_str(), which is wide on Windows.
int unlink(const wchar_t* name) {
    return _wunlink(name);
}

int open(const char* utf8_name, int flags, int mode) {
    return open(widen(utf8_name).c_str(), flags, mode);
}

int fdatasync(int fd) {
    return _commit(fd);
}

// Binary mode is forced so that line ends are not translated. A mode of 0, the default, becomes
// read and write for the owner.
int open(const wchar_t* name, int flags, int mode) {
    return _wopen(name, flags | _O_BINARY, mode == 0 ? _S_IREAD | _S_IWRITE : mode);
}

#else

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(text);
}

std::string path_to_utf8(const std::filesystem::path& path) {
    return path.string();
}

std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

void set_env(const std::string& name, const std::string& value, bool overwrite) {
    ::setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0);
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

int hard_link(const std::filesystem::path& existing, const std::filesystem::path& new_name) {
    return ::link(existing.c_str(), new_name.c_str()) == 0 ? 0 : errno;
}

long process_id() {
    return static_cast<long>(::getpid());
}

// Signal 0 checks for existence without sending anything. ESRCH alone means gone; EPERM means the
// process runs under another user. Ids of zero or below would address process groups, so they are
// ruled out first.
bool process_is_gone(long pid) {
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::string host_name() {
    char host[256] = {0};
    // One byte less than the buffer is offered, so the zeroed last byte still ends a name that was
    // cut short.
    if (::gethostname(host, sizeof host - 1) != 0) {
        return "unknown";
    }
    return host;
}

int rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

#endif

}  // namespace quillsong
