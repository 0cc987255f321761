#pragma once

// JSON that keeps the order in which keys were inserted. Dumped with non-ASCII characters
// unescaped and decimals always carrying a fraction (1.0, not 1).

#include <nlohmann/json.hpp>

#include <string>

namespace quillsong {

using Json = nlohmann::ordered_json;

// Pretty-printed with two-space indentation, UTF-8 unescaped.
inline std::string dump_json(const Json& value, int indent = 2) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quillsong
