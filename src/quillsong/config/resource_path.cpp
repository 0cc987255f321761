/*
 * Finds the running executable's folder and derives the resource folder from it by checking the
 * disk on each call; nothing is cached.
 */
#include "quillsong/config/resource_path.h"

#include <system_error>

namespace quillsong::config {

std::filesystem::path executable_folder() {
    std::error_code error;
    // With an error code given, canonical reports failure there instead of throwing, which allows
    // the fallback below.
    const auto exe = std::filesystem::canonical("/proc/self/exe", error);
    return error ? std::filesystem::current_path() : exe.parent_path();
}

std::filesystem::path program_folder() {
    return executable_folder();
}

std::filesystem::path resource_folder_for(const std::filesystem::path& executable_folder) {
    std::error_code error;
    const auto beside = executable_folder / "resources";
    if (std::filesystem::is_directory(beside, error)) {
        return beside;
    }
    const auto share = (executable_folder / ".." / "share").lexically_normal();
    // Tests for the subfolder because a share folder under a common prefix also exists for other
    // programs.
    if (std::filesystem::is_directory(share / "quillsong", error)) {
        return share;
    }
    return beside;
}

std::filesystem::path resource_folder() {
    return resource_folder_for(executable_folder());
}

// Keep the argument relative: an absolute path would replace the folders before it.
std::filesystem::path resource_path(std::string_view relative_path) {
    return resource_folder() / "quillsong" / std::filesystem::path(std::string(relative_path));
}

}  // namespace quillsong::config
