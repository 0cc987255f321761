/*
 * Turns lines of KEY=VALUE text into ordered pairs and puts them into the process environment.
 * merge_env_file reads the whole file into memory and hands it to parse_env_text, which works line
 * by line and drops what it cannot use without reporting it. The pairs then go to the environment
 * one at a time, in file order.
 */
#include "quillsong/config/env_file.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "quillsong/common/platform.h"
#include "quillsong/common/utf8.h"

namespace quillsong::config {
namespace {

// Accepts ASCII letters, digits, "_", "." and "-" in any position, so a line such as "MY KEY=1" is
// skipped for the blank inside its key.
bool valid_key(const std::string& key) {
    if (key.empty()) {
        return false;
    }
    for (char c : key) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::string unquote_double(const std::string& body) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\\' && i + 1 < body.size()) {
            const char next = body[++i];
            switch (next) {
                case 'n':
                    out.push_back('\n');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                default:
                    out.push_back(next);
            }
        } else {
            out.push_back(body[i]);
        }
    }
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_env_text(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // getline splits at \n alone and merge_env_file opens the file in binary mode, so a line
        // ending in CRLF still carries its \r here.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::string trimmed = utf8::trim(line);
        if (trimmed.empty() || trimmed[0] == '#') {
            continue;
        }
        if (utf8::starts_with(trimmed, "export ")) {
            trimmed = utf8::trim(trimmed.substr(7));
        }
        // The first "=" splits the line, so A=b=c has the key A and the value b=c.
        const auto eq = trimmed.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = utf8::trim(trimmed.substr(0, eq));
        if (!valid_key(key)) {
            continue;
        }
        std::string raw = utf8::trim_left(trimmed.substr(eq + 1));
        std::string value;
        if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
            const char quote = raw[0];
            std::size_t close = std::string::npos;
            for (std::size_t i = 1; i < raw.size(); ++i) {
                // An escaped character cannot close a double-quoted value: in "a\"b" the quote at
                // index 3 is passed over and the one at index 5 closes. Single quotes have no
                // escapes. Text after the closing quote is ignored.
                if (quote == '"' && raw[i] == '\\') {
                    ++i;
                    continue;
                }
                if (raw[i] == quote) {
                    close = i;
                    break;
                }
            }
            if (close == std::string::npos) {
                value = raw;  // unterminated quote: take the text as it stands
            } else {
                const std::string body = raw.substr(1, close - 1);
                value = quote == '"' ? unquote_double(body) : body;
            }
        } else {
            const auto hash = raw.find(" #");
            const auto tab_hash = raw.find("\t#");
            // npos is the largest size_t, so min picks the earlier marker, or the only one found.
            // A "#" with no blank before it stays: a#b #c gives a#b.
            const auto cut = std::min(hash, tab_hash);
            value = utf8::trim_right(cut == std::string::npos ? raw : raw.substr(0, cut));
        }
        out.emplace_back(key, value);
    }
    return out;
}

int merge_env_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return 0;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    int merged = 0;
    for (const auto& [key, value] : parse_env_text(buffer.str())) {
        // Checked for each pair after the earlier ones were set, so with A=1 followed by A=2 the
        // second line finds A present and is not counted.
        if (!get_env(key.c_str())) {
            set_env(key, value, false);
            ++merged;
        }
    }
    return merged;
}

}  // namespace quillsong::config
