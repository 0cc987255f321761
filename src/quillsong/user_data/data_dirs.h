#pragma once

// Where the user's data lives. The data root is, in order: the runtime override (set when the user
// moves the data folder), the folder named by the pointer file "db_location.txt" (kept in the
// default folder, so the choice survives restarts), or the default per-user folder
// (~/.local/share/Quillsong). Every function resolves the root afresh, so a change reaches the
// next caller; the override is replaced whole under a lock and may be read from any thread.

#include <filesystem>
#include <optional>

namespace quillsong::user_data {

inline constexpr const char* kPointerFileName = "db_location.txt";
inline constexpr const char* kInstallFlagName = ".quillsong_installed";

std::filesystem::path home_dir();
std::filesystem::path default_data_dir();
std::filesystem::path pointer_path();

std::filesystem::path data_root();
std::filesystem::path audio_dir();
std::filesystem::path db_dir();
std::filesystem::path traces_dir();
std::filesystem::path logs_dir();
std::filesystem::path prompts_dir();

void set_data_root(const std::filesystem::path& path);
void reset_data_root();

// The chosen folder when the pointer file names an existing folder; otherwise nothing.
std::optional<std::filesystem::path> read_pointer();
// Creates the default folder if needed and writes the folder's path (UTF-8, no line break).
void write_pointer(const std::filesystem::path& folder);
void clear_pointer();

// Creates "audio", "db", "logs", "traces", "prompts" under the root (data_root() when absent).
// Folder-creation errors propagate as std::filesystem::filesystem_error.
void ensure_structure(const std::optional<std::filesystem::path>& root = std::nullopt);

// The install flag, an empty file in the home folder.
void mark_installed();
bool is_installed();

}  // namespace quillsong::user_data
