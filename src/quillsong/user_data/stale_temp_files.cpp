/*
 * Clears leftover temporary files in two situations: at start-up by age, and for one run whatever
 * the age. Both public functions decide which folders to look in and which names to accept, then
 * hand each folder to the same sweep, which checks file type, name and modification time and
 * counts what it deleted. Errors are taken as error codes and end in a skipped entry or folder, so
 * they lower the count instead of stopping the caller.
 */
#include "quillsong/user_data/stale_temp_files.h"

#include <string>
#include <vector>

#include "quillsong/common/files.h"
#include "quillsong/user_data/data_dirs.h"

namespace quillsong::user_data {
namespace {

namespace fs = std::filesystem;

// The entries of a folder that are real folders (symbolic links are not followed).
std::vector<fs::path> sub_folders(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code status_error;
        if (it->symlink_status(status_error).type() == fs::file_type::directory) {
            out.push_back(it->path());
        }
    }
    return out;
}

// Removes the stale temporary files directly inside `folder` whose names `accept`s.
template <typename Accept>
std::size_t sweep(const fs::path& folder, fs::file_time_type cutoff, Accept accept) {
    // Matches are gathered first and deleted after the walk, because whether a directory iterator
    // notices changes made while it runs is unspecified.
    std::vector<fs::path> stale;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code status_error;
        // If the status cannot be read, the type is not regular, so the entry is left alone.
        if (it->symlink_status(status_error).type() != fs::file_type::regular ||
            !accept(it->path().filename().string())) {
            continue;
        }
        const fs::file_time_type modified = fs::last_write_time(it->path(), status_error);
        if (!status_error && modified <= cutoff) {
            stale.push_back(it->path());
        }
    }
    std::size_t removed = 0;
    for (const fs::path& path : stale) {
        std::error_code remove_error;
        // A file that another process removed first gives false without an error, so it is not
        // counted here.
        if (fs::remove(path, remove_error)) {
            ++removed;
        }
    }
    return removed;
}

}  // namespace

std::size_t remove_stale_temp_files(const std::optional<fs::path>& root,
                                    std::chrono::seconds min_age) {
    const fs::path base = root ? *root : data_root();
    const fs::file_time_type cutoff = fs::file_time_type::clock::now() - min_age;
    const auto ours = [](const std::string& name) { return is_temp_file_name(name); };

    std::vector<fs::path> folders = {base / "audio"};
    for (fs::path& run_folder : sub_folders(base / "audio")) {
        folders.push_back(std::move(run_folder));
    }
    for (const char* name : {"traces", "db", "prompts"}) {
        folders.push_back(base / name);
    }
    std::size_t removed = 0;
    for (const fs::path& folder : folders) {
        removed += sweep(folder, cutoff, ours);
    }
    // The pointer file lives in the default folder, which may hold other things: only its own
    // temporary file is looked for there.
    const std::string pointer_temp_prefix = "." + std::string(kPointerFileName) + ".tmp.";
    removed += sweep(default_data_dir(), cutoff, [&](const std::string& name) {
        // The prefix is 21 characters long, so only names of exactly 27 pass.
        return name.starts_with(pointer_temp_prefix) && is_temp_file_name(name) &&
               name.size() == pointer_temp_prefix.size() + 6;
    });
    return removed;
}

std::size_t remove_run_temp_files(const fs::path& run_dir, const fs::path& final_path) {
    // No modification time is later than this cutoff, so the age test in sweep() passes for files
    // written a moment ago too.
    const fs::file_time_type any_age = fs::file_time_type::max();
    std::size_t removed =
        sweep(run_dir, any_age, [](const std::string& name) { return is_temp_file_name(name); });
    std::error_code error;
    const fs::path final_folder = final_path.parent_path();
    // When it is the same folder, the first sweep has already covered it. A failed comparison also
    // gives false, and sweeping a missing folder simply adds 0.
    if (!fs::equivalent(final_folder, run_dir, error)) {
        std::string prefix = final_path.filename().string();
        prefix.insert(prefix.begin(), '.');
        prefix.append(".tmp.");
        removed += sweep(final_folder, any_age, [&](const std::string& name) {
            // For "song.mp3" the prefix is ".song.mp3.tmp.". The length check keeps out
            // ".song.mp3.tmp.x.tmp.abc123", which starts the same but belongs to a write of
            // "song.mp3.tmp.x".
            return name.starts_with(prefix) && name.size() == prefix.size() + 6 &&
                   is_temp_file_name(name);
        });
    }
    return removed;
}

}  // namespace quillsong::user_data
