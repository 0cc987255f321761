#pragma once

// Checks a Gemini API key with one cheap request before the studio keeps it: the model list,
// GET {base}/v1beta/models?pageSize=1 with the key, sent once (no retries), so a wrong key is
// told at Connect instead of at the first run, and a network that does not reach Google is told
// apart from a key Google refuses.
//
//   const KeyCheck check = check_gemini_key(key);
//   if (check.outcome == KeyCheckOutcome::REJECTED) show(check.message);
//   // "This key was rejected by Google: API key not valid."
//
// Never throws for what the network or the API answer; the key never appears in a message.
// Any thread; blocks for at most the connect and request time-outs (10 s and 20 s).

#include <string>

namespace quillsong {

enum class KeyCheckOutcome {
    ACCEPTED,     // the API answered the request (a busy quota, 429, counts: the key is valid)
    REJECTED,     // the API refused the key (HTTP 400, 401 or 403)
    UNREACHABLE,  // no answer: no connection, a time-out, a broken TLS handshake
    UNAVAILABLE,  // an answer, but not about the key (HTTP 5xx or another status)
};

struct KeyCheck {
    KeyCheckOutcome outcome = KeyCheckOutcome::UNREACHABLE;
    // In words, for the settings window: "This key was rejected by Google: API key not valid.",
    // "Could not reach Google's Gemini API (...). Check the internet connection; the key was not
    // checked and is not kept.", ... Empty for an accepted key.
    std::string message;
    int http_status = 0;  // 0 when no answer came
};

// `base_url` empty: gemini_base_url_from_env(). An empty or malformed key (blank, with spaces or
// control characters) is REJECTED without a request.
KeyCheck check_gemini_key(const std::string& api_key, const std::string& base_url = {});

}  // namespace quillsong
