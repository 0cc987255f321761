#pragma once

// Decoding of one key or value of a query string or form body ("a+b%21" → "a b!"): "+" is a
// space and %XX is the byte XX; a "%" without two hex digits after it stays as it is.

#include <string>
#include <string_view>

namespace quillsong {

std::string form_decode(std::string_view text);

}  // namespace quillsong
