/*
 * Works out which folder holds the program's data and the paths of its subfolders. data_root()
 * tries the in-process override first, then the folder named in a pointer file, then the platform
 * default. The pointer file stays in the default folder, so it can be found before the chosen
 * folder is known. The subfolder paths are worked out anew on each call and may not exist until
 * ensure_structure() has made them.
 */
#include "quillsong/user_data/data_dirs.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "quillsong/common/files.h"
#include "quillsong/common/platform.h"
#include "quillsong/common/utf8.h"

namespace quillsong::user_data {
namespace {

std::mutex g_override_mutex;
std::optional<std::filesystem::path> g_override;

}  // namespace

std::filesystem::path home_dir() {
#ifdef _WIN32
    // The user's profile folder; read wide, so a user name in Khmer letters stays whole.
    if (const auto profile = get_env("USERPROFILE"); profile && !profile->empty()) {
        return path_from_utf8(*profile);
    }
#endif
    if (const auto home = get_env("HOME"); home && !home->empty()) {
        return path_from_utf8(*home);
    }
    return std::filesystem::current_path();
}

std::filesystem::path default_data_dir() {
#ifdef _WIN32
    if (const auto local = get_env("LOCALAPPDATA")) {
        return path_from_utf8(*local) / "Quillsong";
    }
    return home_dir() / "AppData" / "Local" / "Quillsong";
#else
    return home_dir() / ".local" / "share" / "Quillsong";
#endif
}

std::filesystem::path pointer_path() {
    return default_data_dir() / kPointerFileName;
}

// A missing, blank or non-UTF-8 pointer, or one naming a folder that is not there, counts as no
// pointer. With the chosen folder on an unplugged drive, data_root() gives the default until the
// drive is back, since the pointer file is left as it is.
std::optional<std::filesystem::path> read_pointer() {
    const auto path = pointer_path();
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // A line end after the path would otherwise become part of the folder name.
    const std::string text = utf8::trim(buffer.str());
    if (text.empty() || !utf8::is_valid(text)) {
        return std::nullopt;
    }
    const std::filesystem::path folder = path_from_utf8(text);
    if (!std::filesystem::is_directory(folder, error)) {
        return std::nullopt;
    }
    return folder;
}

void write_pointer(const std::filesystem::path& folder) {
    // The default folder must exist even when the data lives elsewhere, because the pointer is
    // stored in it.
    std::filesystem::create_directories(default_data_dir());
    write_file_atomic(pointer_path(), path_to_utf8(folder));
}

void clear_pointer() {
    std::error_code error;
    std::filesystem::remove(pointer_path(), error);
}

std::filesystem::path data_root() {
    {
        // The lock covers only the copy of the override; the pointer file is read after it is
        // released.
        std::lock_guard<std::mutex> lock(g_override_mutex);
        if (g_override) {
            return *g_override;
        }
    }
    if (auto chosen = read_pointer()) {
        return *chosen;
    }
    return default_data_dir();
}

std::filesystem::path audio_dir() {
    return data_root() / "audio";
}
std::filesystem::path db_dir() {
    return data_root() / "db";
}
std::filesystem::path traces_dir() {
    return data_root() / "traces";
}
std::filesystem::path logs_dir() {
    return data_root() / "logs";
}
std::filesystem::path prompts_dir() {
    return data_root() / "prompts";
}

// Lasts for this process only: nothing is written to disk, and the folder is neither checked nor
// created.
void set_data_root(const std::filesystem::path& path) {
    std::lock_guard<std::mutex> lock(g_override_mutex);
    g_override = path;
}

void reset_data_root() {
    std::lock_guard<std::mutex> lock(g_override_mutex);
    g_override.reset();
}

// Can be repeated: folders that exist are kept with their contents, and a missing base is created
// too.
void ensure_structure(const std::optional<std::filesystem::path>& root) {
    const auto base = root ? *root : data_root();
    for (const char* name : {"audio", "db", "logs", "traces", "prompts"}) {
        std::filesystem::create_directories(base / name);
    }
}

void mark_installed() {
    const auto flag = home_dir() / kInstallFlagName;
    if (std::filesystem::exists(flag)) {
        std::filesystem::last_write_time(flag, std::filesystem::file_time_type::clock::now());
        return;
    }
    // Opening the stream for writing is what creates the empty flag file.
    std::ofstream touch(flag, std::ios::binary);
}

bool is_installed() {
    std::error_code error;
    return std::filesystem::exists(home_dir() / kInstallFlagName, error);
}

}  // namespace quillsong::user_data
