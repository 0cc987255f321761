/*
 * Formats doubles as decimal text and rounds them by way of that text. fixed_text() does the
 * rounding for percent_text() and round_to(), while repr_text() takes the shortest digits from
 * std::to_chars and places the decimal point itself.
 */
#include "quillsong/common/decimal_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quillsong {

std::string fixed_text(double value, int places) {
    // glibc prints the exact binary value rounded to nearest, ties to even, as Python does.
    const int size = std::snprintf(nullptr, 0, "%.*f", places, value);
    // One byte more than the text, because snprintf also writes a closing NUL; the resize below
    // drops it.
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%.*f", places, value);
    text.resize(static_cast<std::size_t>(size));
    return text;
}

std::string percent_text(double value, int places) {
    return fixed_text(value * 100.0, places) + "%";
}

std::string repr_text(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    // Shortest round-trip digits in scientific form, e.g. "-3.5e-01", then laid out again.
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const auto e_pos = text.find('e');
    std::string_view mantissa = text.substr(0, e_pos);
    // The view has no closing NUL, so atoi gets a string copy. It accepts the plus sign in "+16".
    const int exponent = std::atoi(std::string(text.substr(e_pos + 1)).c_str());
    std::string sign;
    if (!mantissa.empty() && mantissa.front() == '-') {
        sign = "-";
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') {
            digits += c;
        }
    }
    // 1e16 has exponent 16 and stays scientific, giving "1e+16"; 0.0001 has exponent -4 and is
    // laid out in full.
    if (exponent < -4 || exponent >= 16) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) {
            out.append(".").append(digits, 1);
        }
        char exp_text[16];
        std::snprintf(exp_text, sizeof(exp_text), "e%c%02d", exponent < 0 ? '-' : '+',
                      std::abs(exponent));
        return out + exp_text;
    }
    std::string out;
    if (exponent < 0) {
        // 0.035 arrives as digits "35" with exponent -2, so one zero goes between "0." and the
        // digits.
        out.assign("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
    } else {
        const auto int_len = static_cast<std::size_t>(exponent) + 1;
        // 100 arrives as digit "1" with exponent 2: three integer places, so two zeros are added
        // and the result is "100.0". For 12.5, digits "125" with exponent 1 are cut after two
        // places.
        if (digits.size() <= int_len) {
            out = digits + std::string(int_len - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, int_len) + "." + digits.substr(int_len);
        }
    }
    return sign + out;
}

double round_to(double value, int places) {
    if (!std::isfinite(value)) {
        return value;
    }
    // Correctly rounded decimal text, read back: the same two steps Python's round() takes.
    return std::strtod(fixed_text(value, places).c_str(), nullptr);
}

}  // namespace quillsong
