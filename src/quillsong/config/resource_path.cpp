#include "quillsong/config/resource_path.h"

#include "quillsong/config/settings.h"

namespace quillsong::config {

std::filesystem::path resource_folder() {
    return executable_folder() / "resources";
}

std::filesystem::path resource_path(std::string_view relative_path) {
    const std::filesystem::path relative{std::string(relative_path)};
    const auto packaged = resource_folder() / "quillsong" / relative;
    std::error_code error;
    if (std::filesystem::exists(packaged, error) || !running_from_source_tree()) {
        return packaged;
    }
#ifdef QUILLSONG_SOURCE_DIR
    return std::filesystem::path(QUILLSONG_SOURCE_DIR) / "src" / "quillsong" / relative;
#else
    return packaged;
#endif
}

}  // namespace quillsong::config
