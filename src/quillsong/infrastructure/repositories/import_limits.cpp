/*
 * Stops oversized or too deeply nested input with a RuntimeError that opens with the caller's name
 * for the file. Reading a file checks its type first, then its size, and only then loads its
 * bytes. The depth check rests on one forward scan that keeps a counter instead of a tree, so its
 * own memory does not grow with the nesting it measures. The configured byte limit is the only
 * state kept between calls.
 */
#include "quillsong/infrastructure/repositories/import_limits.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/config/settings.h"

namespace quillsong {

namespace {

std::string capitalized(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') {
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    }
    return text;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The colon keeps a prefixed name such as "w:p" whole, so it is not taken for "p".
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == ':' || c == '.';
}

// HTML elements that nest nothing: empty ones, and those whose end tag may be left out (the
// parser closes them when the next one starts).
bool nests_nothing(std::string_view name) {
    static constexpr std::array<std::string_view, 34> kNames = {
        "area",    "base",  "br",     "col",    "embed",    "hr",    "img",   "input", "link",
        "meta",    "param", "source", "track",  "wbr",      "p",     "li",    "dt",    "dd",
        "tr",      "td",    "th",     "option", "optgroup", "thead", "tbody", "tfoot", "colgroup",
        "caption", "rb",    "rt",     "rp",     "rtc",      "head",  "body"};
    return std::find(kNames.begin(), kNames.end(), name) != kNames.end() || name == "html";
}

// The position after the first `what` at or after `from` (case-insensitive for ASCII letters);
// the end when there is none.
std::size_t after(std::string_view bytes, std::size_t from, std::string_view what) {
    // Returns before what[0] is read below, which needs at least one character.
    if (what.empty()) {
        return from;
    }
    for (std::size_t i = from; i + what.size() <= bytes.size(); ++i) {
        if (lower(bytes[i]) != lower(what[0])) {
            continue;
        }
        std::size_t k = 1;
        while (k < what.size() && lower(bytes[i + k]) == lower(what[k])) {
            ++k;
        }
        if (k == what.size()) {
            return i + what.size();
        }
    }
    return bytes.size();
}

}  // namespace

// A value outside the range is moved to its nearest end, so 0 gives 1 MB; the default becomes 256
// << 20 = 268435456 bytes. Later changes to the environment have no effect.
std::uint64_t import_max_bytes() {
    // Read as the settings read it (they refuse a value outside the range at start), without
    // loading them: a reader must not create the data folders.
    static const std::uint64_t bytes =
        static_cast<std::uint64_t>(std::clamp(config::env_int("IMPORT_MAX_MB", 256), 1LL, 4096LL))
        << 20;
    return bytes;
}

// For "<a><b/><c></c></a>" the depth goes 1, 2, 1, 0 and the result is 2, as the self-closed <b/>
// adds nothing. Each pass of the loop must move `i` forward, or the scan would not end.
std::size_t markup_depth(std::string_view bytes, MarkupKind kind, std::size_t stop_above) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        if (bytes[i] != '<') {
            const std::size_t next = bytes.find('<', i);
            i = next == std::string_view::npos ? n : next;
            continue;
        }
        const std::string_view rest = bytes.substr(i);
        // Comments and CDATA have to be tested before the general "<!" case, which ends at the
        // first ">": "<!-- <a> <b> -->" would end after "<a>" and <b> would be counted.
        if (rest.starts_with("<!--")) {
            i = after(bytes, i + 4, "-->");
            continue;
        }
        if (rest.starts_with("<![CDATA[")) {
            i = after(bytes, i + 9, "]]>");
            continue;
        }
        if (rest.starts_with("<!") || rest.starts_with("<?")) {
            i = after(bytes, i + 2, ">");
            continue;
        }
        const bool closing = rest.starts_with("</");
        std::size_t at = i + (closing ? 2 : 1);
        const std::size_t name_start = at;
        std::string name;
        while (at < n && is_name_char(bytes[at])) {
            // The names compared below have at most 8 letters, so a name cut at 16 cannot match
            // one by accident, and a huge name costs no memory.
            if (name.size() < 16) {
                name += lower(bytes[at]);
            }
            ++at;
        }
        // `at` is already past the "<" or "</", so the scan still advances on text such as "a <
        // b".
        if (at == name_start) {
            i = at;  // a "<" that starts no tag
            continue;
        }
        // The end of the tag, past quoted attribute values.
        char quote = 0;
        while (at < n && (quote != 0 || bytes[at] != '>')) {
            if (quote != 0) {
                // Only the quote that opened a value closes it, so the apostrophe in "it's" does
                // not.
                quote = bytes[at] == quote ? 0 : quote;
            } else if (bytes[at] == '"' || bytes[at] == '\'') {
                quote = bytes[at];
            }
            ++at;
        }
        const bool self_closing = at < n && at > i && bytes[at - 1] == '/';
        i = at < n ? at + 1 : n;
        const bool html = kind == MarkupKind::kHtml;
        // Has to come before the closing test: "<p>" adds no level, so "</p>" must not take one
        // away from the element around it.
        if (html && nests_nothing(name)) {
            continue;
        }
        if (closing) {
            // A stray closing tag at depth 0 would otherwise wrap the unsigned counter round to a
            // huge value.
            depth = depth > 0 ? depth - 1 : 0;
            continue;
        }
        if (self_closing) {
            continue;
        }
        // Script text such as "a<b" would look like a tag. The jump lands behind "</script", so
        // neither the start nor the end tag touches the depth.
        if (html && (name == "script" || name == "style")) {
            i = after(bytes, i, "</" + name);
            continue;
        }
        ++depth;
        deepest = std::max(deepest, depth);
        // Depth grows by one at a time, so a limit of 1000 returns 1001 here and the remaining
        // input is not scanned.
        if (deepest > stop_above) {
            return deepest;
        }
    }
    return deepest;
}

void check_markup_depth(std::string_view bytes, MarkupKind kind, const std::string& file) {
    if (markup_depth(bytes, kind, kMaxMarkupDepth) > kMaxMarkupDepth) {
        throw RuntimeError(capitalized(file) + " is nested too deeply to import: more than " +
                           std::to_string(kMaxMarkupDepth) + " levels of elements.");
    }
}

// The message gives the limit in force, not the size of the file.
void throw_too_large(const std::string& file) {
    throw RuntimeError(capitalized(file) + " is too large to import: more than " +
                       std::to_string(import_max_bytes() >> 20) + " MB of text.");
}

void check_import_size(std::uint64_t bytes, const std::string& file) {
    if (bytes > import_max_bytes()) {
        throw_too_large(file);
    }
}

// This limit is fixed and does not follow IMPORT_MAX_MB; exactly 16777216 bytes still pass.
void check_laid_out_size(std::uint64_t bytes, const std::string& file) {
    if (bytes > kMaxLaidOutBytes) {
        throw RuntimeError(capitalized(file) + " is too large to import: more than " +
                           std::to_string(kMaxLaidOutBytes >> 20) + " MB of text.");
    }
}

std::string read_import_file(const std::filesystem::path& path, const std::string& file) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status)) {
        throw RuntimeError("Cannot read file: " + path.string());
    }
    // The status is that of a link's target, so a link to a regular file passes. Pipes and devices
    // must be refused before the read, which could block on them.
    if (!std::filesystem::is_regular_file(status)) {
        throw RuntimeError(capitalized(file) + " is not a regular file and cannot be imported.");
    }
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) {
        throw RuntimeError("Cannot read file: " + path.string());
    }
    check_import_size(size, file);
    return read_file(path);
}

}  // namespace quillsong
