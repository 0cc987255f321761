#pragma once

// Messages that may be shown or logged without giving away a secret. Every failure text the HTTP
// layer produces passes through redact_message(), and callers use it for texts they build from
// server answers.
//
// Pure text work; callable from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace quillsong::http {

inline constexpr const char* kRedacted = "***";

// `text` with every occurrence of each non-empty secret (API keys, tokens) replaced by "***", and
// every address in it ("http://" or "https://" up to the next white space or quote) cut to
// address_for_log() form: no user information, query or fragment.
std::string redact_message(std::string_view text, const std::vector<std::string>& secrets = {});

// True for header names whose values are secrets ("Authorization", "Proxy-Authorization",
// "Cookie", and any name holding "key" or "token", in any case).
bool is_secret_header(std::string_view name);

}  // namespace quillsong::http
