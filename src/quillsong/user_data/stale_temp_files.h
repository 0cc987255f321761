#pragma once

// Tidying after interrupted writes. Every atomic write of ours first writes a temporary file
// beside its target (".<name>.tmp.<six letters or digits>", see temp_file_template in
// common/files.h) and renames it into place; a process that is killed or loses power in between
// leaves that temporary file behind. The programs remove such leftovers once at start-up.
//
// Only files that cannot belong to a write still in progress are removed: regular files (not
// folders, not symbolic links) whose name is exactly of that form and that were last modified at
// least `min_age` ago (one hour by default; a running run, in this or another process, may still
// own a younger one). The places looked at are fixed: the data root's "audio" folder and each run
// folder directly inside it, "traces", "db" and "prompts", and the default data folder for the
// pointer file's own temporary file (".db_location.txt.tmp.<unique>" only). Nothing deeper and
// nothing else is touched.
//
// Never fails: the tidy-up must not stop a program from starting, so a folder that is missing or
// unreadable, or a file that cannot be removed, is skipped.
//
// Threads: any; it reads the data root once (user_data::data_root()).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>

namespace quillsong::user_data {

inline constexpr std::chrono::seconds kStaleTempFileAge = std::chrono::hours(1);

// Removes the stale temporary files under `root` (the data root when absent); returns how many
// were removed.
std::size_t remove_stale_temp_files(const std::optional<std::filesystem::path>& root = std::nullopt,
                                    std::chrono::seconds min_age = kStaleTempFileAge);

// For a run that holds its output claim (no live process can be writing into its folder): removes
// every temporary file directly in `run_dir`, whatever its age, and in the folder of `final_path`
// (when it lies elsewhere) the temporary files of writes of `final_path` only. Returns how many
// were removed; never fails, as above.
std::size_t remove_run_temp_files(const std::filesystem::path& run_dir,
                                  const std::filesystem::path& final_path);

}  // namespace quillsong::user_data
