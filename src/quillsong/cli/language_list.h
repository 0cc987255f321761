#pragma once

// The "--languages km,th,en" option of the intake commands: codes split at commas, trimmed,
// empty ones dropped (the services normalise case and repeats themselves).

#include <string>
#include <vector>

#include "quillsong/common/utf8.h"

namespace quillsong::cli {

inline std::vector<std::string> parse_language_list(const std::string& text) {
    std::vector<std::string> codes;
    for (const auto& piece : utf8::split(text, ",")) {
        std::string code = utf8::trim(piece);
        if (!code.empty()) {
            codes.push_back(std::move(code));
        }
    }
    return codes;
}

}  // namespace quillsong::cli
