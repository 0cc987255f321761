#pragma once

// The operating system's boundary for text: environment variables and paths as UTF-8.
//
// The program keeps every text as UTF-8, paths included. On Windows a std::filesystem::path holds
// UTF-16, and its constructor from narrow text does not read UTF-8 (it takes the bytes one by
// one), so a path made from text that may hold letters beyond ASCII - a Khmer folder name, a user
// name in %LOCALAPPDATA% - is made with path_from_utf8. The other way, path::string() already gives
// UTF-8 with the toolchain's library; path_to_utf8 says so where it matters.
//
// On Windows the header also declares the handful of POSIX file calls the file writers use, with
// UTF-8 names (made wide for the system), binary mode always, and a rename that replaces its
// target as on POSIX.

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quillsong {

std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// The variable's value as UTF-8; nullopt when it is not set.
std::optional<std::string> get_env(const char* name);
// Sets the variable unless it is set already (or always, with overwrite).
void set_env(const std::string& name, const std::string& value, bool overwrite);

// Opens a file as std::fopen does (wide on Windows).
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// Makes `new_name` a second name of `existing`; fails (EEXIST) when `new_name` exists. 0 or an
// errno value.
int hard_link(const std::filesystem::path& existing, const std::filesystem::path& new_name);

// This process's id, and whether the process `pid` of this machine is known to have ended.
long process_id();
bool process_is_gone(long pid);

// The machine's name ("unknown" when it cannot be read).
std::string host_name();

// Moves `from` onto `to`, replacing `to` in one step when it exists. 0 or an errno value.
int rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

#ifdef _WIN32
// Whether a path made from UTF-8 text holds those letters (common/windows_utf8_paths.h took
// effect); the programs refuse to start without it.
bool paths_read_utf8();

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

int mkstemp(char* pattern);
char* mkdtemp(char* pattern);
int fsync(int fd);
inline int fchmod(int /*fd*/, int /*mode*/) {
    return 0;  // Windows files carry no POSIX permission bits
}
int unlink(const char* utf8_name);
int unlink(const wchar_t* name);
int open(const char* utf8_name, int flags, int mode = 0);
int open(const wchar_t* name, int flags, int mode = 0);
int fdatasync(int fd);
inline std::time_t timegm(std::tm* time) {
    return _mkgmtime(time);
}
#endif

}  // namespace quillsong

#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
