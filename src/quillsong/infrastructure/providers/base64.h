#pragma once

// Base64 as the Gemini API uses it: answers may come in the standard or the URL-safe alphabet,
// with or without padding; requests are sent in the standard alphabet with padding.

#include <optional>
#include <string>
#include <string_view>

namespace quillsong {

// Standard alphabet, padded.
std::string base64_encode(std::string_view bytes);

// Accepts both alphabets (even mixed), optional padding and ASCII whitespace between groups.
// Returns nullopt for any other character, misplaced padding or a dangling single character.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace quillsong
