#pragma once

// Turns arbitrary values into JSON-ready values for the run trace, so recording never fails on an
// odd value.
//
//   to_jsonable(value):
//     absent (nullopt, nullptr, monostate)   -> null
//     text, whole numbers, decimals, booleans -> themselves
//     tagged enumerations                     -> their lower-case tag
//     sequences and sets                      -> arrays of converted elements
//     mappings                                -> objects (keys as text, values converted)
//     paths                                   -> their text
//     byte strings (std::vector<uint8_t>, std::vector<std::byte>)
//                                             -> {"_type": "bytes", "len": <byte count>}
//     records with `to_dict()`                -> that mapping, converted
//     types with a nlohmann `to_json`         -> that JSON
//     anything printable with `<<`            -> its text form
//   safe_dict(mapping): an object with every key as text and every value through to_jsonable.
//
// Also the Python-style rounding the trace uses for its decimals. All functions are pure and safe
// from any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quillsong/common/json.h"
#include "quillsong/domain/value_objects/enum_text.h"

namespace quillsong {

// `value` rounded to `ndigits` decimal places, halves to even on the exact binary value (as
// Python's round() does: round(2.675, 2) is 2.67, round(0.125, 2) is 0.12).
double round_decimal(double value, int ndigits);

namespace json_safe_detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_variant : std::false_type {};
template <typename... T>
struct is_variant<std::variant<T...>> : std::true_type {};

template <typename T>
struct is_pair : std::false_type {};
template <typename A, typename B>
struct is_pair<std::pair<A, B>> : std::true_type {};

template <typename T>
concept ByteString = std::is_same_v<T, std::vector<std::uint8_t>> ||
    std::is_same_v<T, std::vector<std::byte>> || std::is_same_v<T, std::basic_string<std::uint8_t>>;

template <typename T>
concept Mapping = requires(const T& m) {
    typename T::key_type;
    typename T::mapped_type;
    m.begin();
    m.end();
};

template <typename T>
concept Sequence = requires(const T& s) {
    s.begin();
    s.end();
};

template <typename T>
concept HasToDict = requires(const T& v) {
    v.to_dict();
};

template <typename T>
concept HasAdlToJson = requires(Json& j, const T& v) {
    to_json(j, v);
};

template <typename T>
concept Printable = requires(std::ostream& out, const T& v) {
    out << v;
};

}  // namespace json_safe_detail

template <typename T>
Json to_jsonable(const T& value);

// Text form of a mapping key: text stays, anything else is its converted value written as JSON.
template <typename K>
std::string jsonable_key(const K& key) {
    const Json converted = to_jsonable(key);
    if (converted.is_string()) {
        return converted.get<std::string>();
    }
    return converted.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <typename T>
Json to_jsonable(const T& value) {
    namespace d = json_safe_detail;
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, Json>) {
        return value;
    } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t> ||
                         std::is_same_v<U, std::monostate>) {
        return Json(nullptr);
    } else if constexpr (d::is_optional<U>::value) {
        return value ? to_jsonable(*value) : Json(nullptr);
    } else if constexpr (d::is_variant<U>::value) {
        return std::visit([](const auto& held) { return to_jsonable(held); }, value);
    } else if constexpr (std::is_same_v<U, bool>) {
        return Json(value);
    } else if constexpr (std::is_enum_v<U>) {
        if constexpr (TaggedEnum<U>) {
            return Json(to_text(value));
        } else {
            return Json(static_cast<long long>(value));
        }
    } else if constexpr (std::is_integral_v<U>) {
        return Json(value);
    } else if constexpr (std::is_floating_point_v<U>) {
        return Json(static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
        return Json(std::string(std::string_view(value)));
    } else if constexpr (std::is_same_v<U, std::filesystem::path>) {
        return Json(value.string());
    } else if constexpr (d::ByteString<U>) {
        Json out = Json::object();
        out["_type"] = "bytes";
        out["len"] = value.size();
        return out;
    } else if constexpr (d::HasToDict<U>) {
        return to_jsonable(value.to_dict());
    } else if constexpr (d::HasAdlToJson<U>) {
        Json out;
        to_json(out, value);
        return out;
    } else if constexpr (d::is_pair<U>::value) {
        Json out = Json::array();
        out.push_back(to_jsonable(value.first));
        out.push_back(to_jsonable(value.second));
        return out;
    } else if constexpr (d::Mapping<U>) {
        Json out = Json::object();
        for (const auto& [key, item] : value) {
            out[jsonable_key(key)] = to_jsonable(item);
        }
        return out;
    } else if constexpr (d::Sequence<U>) {
        Json out = Json::array();
        for (const auto& item : value) {
            out.push_back(to_jsonable(item));
        }
        return out;
    } else if constexpr (d::Printable<U>) {
        std::ostringstream text;
        text << value;
        return Json(text.str());
    } else {
        static_assert(d::Printable<U>, "to_jsonable: the type has no JSON or text form");
        return Json(nullptr);
    }
}

// Every key as text, every value through to_jsonable. A JSON value that is not an object gives an
// empty object (there is nothing to merge).
Json safe_dict(const Json& mapping);
// What safe_dict does to a document's values, done in place (no copy of a large document).
void make_json_safe(Json& value);

template <json_safe_detail::Mapping M>
requires(!std::is_same_v<M, Json>) Json safe_dict(const M& mapping) {
    return to_jsonable(mapping);
}

}  // namespace quillsong
