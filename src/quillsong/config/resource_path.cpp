/*
 * Locates the running executable and derives from its folder where the resources lie. Each call
 * asks the file system again and caches nothing, so resource_path follows the folders as they are
 * at that moment.
 */
#include "quillsong/config/resource_path.h"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace quillsong::config {

std::filesystem::path executable_folder() {
#ifdef _WIN32
    // The module's own path, wide: the folder may hold letters beyond the system's code page.
    std::wstring name(MAX_PATH, L'\0');
    // GetModuleFileNameW cuts a path that does not fit and returns the full buffer size, so only a
    // smaller result is complete. Otherwise the buffer doubles and the call is repeated.
    while (true) {
        const DWORD size =
            GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (size == 0) {
            return std::filesystem::current_path();
        }
        if (size < name.size()) {
            name.resize(size);
            break;
        }
        name.resize(name.size() * 2);
    }
    std::error_code error;
    const auto exe = std::filesystem::canonical(std::filesystem::path(name), error);
    return error ? std::filesystem::path(name).parent_path() : exe.parent_path();
#else
    std::error_code error;
    const auto exe = std::filesystem::canonical("/proc/self/exe", error);
    return error ? std::filesystem::current_path() : exe.parent_path();
#endif
}

std::filesystem::path program_folder() {
    return executable_folder();
}

std::filesystem::path resource_folder_for(const std::filesystem::path& executable_folder) {
    // With an error_code, a failed lookup counts as "not a directory" instead of throwing.
    std::error_code error;
    const auto beside = executable_folder / "resources";
    if (std::filesystem::is_directory(beside, error)) {
        return beside;
    }
    // Removes the ".." by text alone: /opt/q/bin becomes /opt/q/share.
    const auto share = (executable_folder / ".." / "share").lexically_normal();
    if (std::filesystem::is_directory(share / "quillsong", error)) {
        return share;
    }
    return beside;
}

std::filesystem::path resource_folder() {
    return resource_folder_for(executable_folder());
}

std::filesystem::path resource_path(std::string_view relative_path) {
    return resource_folder() / "quillsong" / std::filesystem::path(std::string(relative_path));
}

}  // namespace quillsong::config
