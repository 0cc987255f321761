#pragma once

// Reader of KEY=VALUE environment files (".env"). Lines may start with "export ", values may be
// single- or double-quoted (double quotes understand \n, \t, \" and \\), "#" starts a comment
// outside quotes when it begins the line or follows a blank. Blank and malformed lines are skipped.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quillsong::config {

std::vector<std::pair<std::string, std::string>> parse_env_text(const std::string& text);

// Sets each KEY of the file in the process environment unless it is already set, so the real
// environment always wins. A missing or unreadable file merges nothing. Returns the number of
// variables set.
int merge_env_file(const std::filesystem::path& path);

}  // namespace quillsong::config
