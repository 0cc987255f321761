#include "quillsong/application/services/text_patterns.h"

#include "quillsong/common/regex.h"
#include "quillsong/common/utf8.h"

namespace quillsong::text_patterns {

std::string escape(std::string_view literal) {
    std::string out;
    out.reserve(literal.size() * 2);
    for (const char c : literal) {
        const auto u = static_cast<unsigned char>(c);
        const bool plain = u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_';
        if (!plain) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

std::string whole_word(std::string_view term) {
    return "\\b" + escape(term) + "\\b";
}

bool is_decimal_digit(char32_t code_point) {
    if (code_point < 0x80) {
        return code_point >= U'0' && code_point <= U'9';
    }
    static const Regex digit("^\\d$");
    return digit.contains(utf8::encode(code_point));
}

}  // namespace quillsong::text_patterns
