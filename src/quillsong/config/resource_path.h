#pragma once

// Read-only resources shipped with the program (style sheet, fonts, icons), addressed by
// forward-slash paths below the package such as "interfaces/desktop/styles.qss".
//
// An installed copy keeps them in a resource folder beside the executable
// ("<exe folder>/resources/quillsong/<path>"); the build also places generated resources (the
// Khmer font) there. From a source checkout, whatever is not in that folder is taken from the
// package folder of the source tree ("src/quillsong/<path>").

#include <filesystem>
#include <string_view>

namespace quillsong::config {

std::filesystem::path resource_folder();
std::filesystem::path resource_path(std::string_view relative_path);

}  // namespace quillsong::config
