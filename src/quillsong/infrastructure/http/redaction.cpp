/*
 * Cleans texts for logs and messages in two passes: known secrets are replaced first, then web
 * addresses are shortened. Secrets are matched exactly, while the address search and the
 * header-name test work on lower-case copies, so letter case makes no difference there. No state
 * is kept between calls.
 */
#include "quillsong/infrastructure/http/redaction.h"

#include "quillsong/infrastructure/http/url.h"

#include <algorithm>

namespace quillsong::http {

namespace {

// Changes only ASCII letters, whatever the locale, and keeps the length, so an offset found in the
// result is valid in the original text too.
std::string to_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool ends_address(char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '\'' || c == '<' || c == '>' ||
           c == '`';
}

// Every "http://" or "https://" address in the text, cut to its loggable form.
std::string cut_addresses(const std::string& text) {
    const std::string lowered = to_lower(text);
    std::string out;
    std::size_t copied = 0;
    std::size_t at = 0;
    while (true) {
        const std::size_t http = lowered.find("http://", at);
        const std::size_t https = lowered.find("https://", at);
        const std::size_t start = std::min(http, https);
        if (start == std::string::npos) {
            break;
        }
        // The scheme itself holds no ending character, so `end` always lands past `start` and each
        // round moves the search on.
        std::size_t end = start;
        while (end < text.size() && !ends_address(text[end])) {
            ++end;
        }
        out.append(text, copied, start - copied);
        out += address_for_log(std::string_view(text).substr(start, end - start));
        copied = end;
        at = end;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

}  // namespace

std::string redact_message(std::string_view text, const std::vector<std::string>& secrets) {
    std::string out(text);
    // Secrets first: a key inside an address's query is replaced even if the cut below would miss
    // it (an address that ends at an unusual character).
    for (const std::string& secret : secrets) {
        if (secret.empty()) {
            continue;
        }
        // The search resumes after the inserted "***"; resuming at `pos` would never finish for a
        // secret such as "*".
        for (auto pos = out.find(secret); pos != std::string::npos;
             pos = out.find(secret, pos + std::char_traits<char>::length(kRedacted))) {
            out.replace(pos, secret.size(), kRedacted);
        }
    }
    return cut_addresses(out);
}

bool is_secret_header(std::string_view name) {
    const std::string lowered = to_lower(name);
    return lowered == "authorization" || lowered == "proxy-authorization" || lowered == "cookie" ||
           lowered.find("key") != std::string::npos || lowered.find("token") != std::string::npos;
}

}  // namespace quillsong::http
