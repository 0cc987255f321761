#pragma once

// Text tags of the record enumerations. Every enumeration carries a lower-case tag ("natural",
// "hard_lock"); the tag is what prompts, traces and stores hold, and conversion from text compares
// against it exactly (no trimming, no case folding; callers that accept foreign text clean it
// first).
//
//   std::string tag = to_text(PausePolicy::STRICT_PUNCTUATION);       // "strict_punctuation"
//   PausePolicy p = from_text<PausePolicy>("minimal");                 // throws on unknown text
//   std::optional<ConsistencyMode> m = try_from_text<ConsistencyMode>("locked");  // nullopt
//
// An enumeration takes part by specialising EnumTags<E> with `name` (the type's name, used in the
// error message) and `tags` (each member with its tag, in declaration order).

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quillsong/common/errors.h"

namespace quillsong {

template <typename E>
struct EnumTags;

template <typename E>
concept TaggedEnum = requires {
    EnumTags<E>::name;
    EnumTags<E>::tags;
};

// The member's tag.
template <TaggedEnum E>
std::string to_text(E value) {
    for (const auto& [member, tag] : EnumTags<E>::tags) {
        if (member == value) {
            return std::string(tag);
        }
    }
    return {};
}

// The member whose tag equals `text` exactly, or nullopt.
template <TaggedEnum E>
std::optional<E> try_from_text(std::string_view text) {
    for (const auto& [member, tag] : EnumTags<E>::tags) {
        if (tag == text) {
            return member;
        }
    }
    return std::nullopt;
}

// The member whose tag equals `text` exactly; InvalidArgumentError
// "'<text>' is not a valid <TypeName>" otherwise.
template <TaggedEnum E>
E from_text(std::string_view text) {
    if (auto member = try_from_text<E>(text)) {
        return *member;
    }
    throw InvalidArgumentError("'" + std::string(text) + "' is not a valid " +
                               std::string(EnumTags<E>::name));
}

// All members in declaration order.
template <TaggedEnum E>
constexpr auto all_members() {
    std::array<E, EnumTags<E>::tags.size()> members{};
    for (std::size_t i = 0; i < members.size(); ++i) {
        members[i] = EnumTags<E>::tags[i].first;
    }
    return members;
}

}  // namespace quillsong
