#pragma once

// JSON that keeps the order in which keys were inserted. Dumped with non-ASCII characters
// unescaped and decimals always carrying a fraction (1.0, not 1).

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quillsong {

using Json = nlohmann::ordered_json;

// Pretty-printed with two-space indentation, UTF-8 unescaped.
inline std::string dump_json(const Json& value, int indent = 2) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

// Lenient readers of documents written by other versions or by hand (traces, manifests): a key
// that is missing, or a value of another type, reads as null, empty text or no texts.
inline const Json& json_member(const Json& doc, const char* key) {
    static const Json none;
    if (!doc.is_object()) {
        return none;
    }
    const auto it = doc.find(key);
    return it == doc.end() ? none : *it;
}

inline std::string json_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

// The text items of an array, in order; other items are skipped.
inline std::vector<std::string> json_texts(const Json& value) {
    std::vector<std::string> texts;
    if (value.is_array()) {
        for (const Json& item : value) {
            if (item.is_string()) {
                texts.push_back(item.get<std::string>());
            }
        }
    }
    return texts;
}

}  // namespace quillsong
