#include "quillsong/infrastructure/storage/json_safe.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quillsong {

double round_decimal(double value, int ndigits) {
    if (!std::isfinite(value) || ndigits > 300 || ndigits < 0) {
        return value;
    }
    // printf rounds the exact binary value to the requested places, halves to even, which is
    // what Python's round() does; reading the text back gives the nearest double.
    const int size = std::snprintf(nullptr, 0, "%.*f", ndigits, value);
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%.*f", ndigits, value);
    return std::strtod(text.c_str(), nullptr);
}

namespace {

// JSON values are already JSON-ready except the binary kind, which the trace shows by length.
Json sanitize(const Json& value) {
    if (value.is_binary()) {
        Json out = Json::object();
        out["_type"] = "bytes";
        out["len"] = value.get_binary().size();
        return out;
    }
    if (value.is_discarded()) {
        return Json(nullptr);
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [key, item] : value.items()) {
            out[key] = sanitize(item);
        }
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) {
            out.push_back(sanitize(item));
        }
        return out;
    }
    return value;
}

}  // namespace

void make_json_safe(Json& value) {
    if (value.is_binary() || value.is_discarded()) {
        value = sanitize(value);
        return;
    }
    if (value.is_object() || value.is_array()) {
        for (Json& item : value) {
            make_json_safe(item);
        }
    }
}

Json safe_dict(const Json& mapping) {
    if (!mapping.is_object()) {
        return Json::object();
    }
    return sanitize(mapping);
}

}  // namespace quillsong
