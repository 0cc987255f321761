/*
 * Converts between raw bytes and Base64 text by gathering bits in a 32-bit integer, three bytes or
 * four characters at a time. The encoder indexes the alphabet directly, while the decoder uses a
 * reverse table built from it at compile time. Both handle the incomplete last group after their
 * main loop.
 */
#include "quillsong/infrastructure/providers/base64.h"

#include <array>
#include <cstdint>

namespace quillsong {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Unlisted bytes keep -1, which the decoder reads as invalid. The two URL-safe characters share
// the values 62 and 63 with '+' and '/', so both alphabets need one table only.
constexpr std::array<std::int8_t, 256> make_decode_table() {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table) {
        entry = -1;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    table[static_cast<unsigned char>('-')] = 62;
    table[static_cast<unsigned char>('_')] = 63;
    return table;
}

constexpr auto kDecode = make_decode_table();

bool is_space(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // The missing bytes count as zero bits: "M" gives 19 and 16, so "TQ==", and "Ma" gives "TWE=".
    if (rest == 1) {
        const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t buffer = 0;
    int count = 0;  // sextets in the current group
    int padding = 0;
    for (const char c : text) {
        if (is_space(c)) {
            continue;
        }
        if (c == '=') {
            ++padding;
            continue;
        }
        if (padding > 0) {
            return std::nullopt;  // data after padding
        }
        const std::int8_t value = kDecode[static_cast<unsigned char>(c)];
        if (value < 0) {
            return std::nullopt;
        }
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            out += static_cast<char>((buffer >> 16) & 0xFF);
            out += static_cast<char>((buffer >> 8) & 0xFF);
            out += static_cast<char>(buffer & 0xFF);
            buffer = 0;
            count = 0;
        }
    }
    // One left-over character holds 6 bits, too few for a byte. Padding may be absent, but if
    // present it must complete the group: "TQ" and "TQ==" pass, "TQ=" does not.
    if (count == 1 || padding > 2 || (padding > 0 && count + padding != 4)) {
        return std::nullopt;
    }
    // Two characters carry 12 bits, of which the low 4 are filler: "TQ" is 1232, and 1232 >> 4 is
    // 77, "M". Three carry 18 bits with 2 of filler.
    if (count == 2) {
        out += static_cast<char>((buffer >> 4) & 0xFF);
    } else if (count == 3) {
        out += static_cast<char>((buffer >> 10) & 0xFF);
        out += static_cast<char>((buffer >> 2) & 0xFF);
    }
    return out;
}

}  // namespace quillsong
