/*
 * Turns bytes into padded Base64 text and reads such text back. Both directions rest on one
 * alphabet string, from which the decoder's lookup table is built at compile time. The decoder
 * runs a fast loop over whole groups of four and drops to a slower path, one character at a time,
 * for whitespace, padding and an unfinished last group; both paths advance the same read and write
 * positions.
 */
#include "quillsong/infrastructure/providers/base64.h"

#include <array>
#include <cstdint>

namespace quillsong {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its six-bit value, or to -1 when it is in neither alphabet; the decoder relies on
// that sign. '-' and '_' share the values 62 and 63 with '+' and '/'.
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
    // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Three bytes make 24 bits, read as four sextets: "Man" is 0x4D616E, which gives 19, 22, 5, 46
    // and so "TWFu".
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
    // A lone byte fills two sextets, the second padded with zero bits: "M" becomes "TQ==".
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
    // Written through a pointer into a buffer of the largest possible size: megabytes of audio
    // come this way, and appending byte by byte costs more than the decoding.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    // The buffer cannot overflow: n characters give at most n / 4 groups of three bytes, and an
    // unfinished group adds two at most.
    char* dst = out.data();
    std::size_t o = 0;
    const auto* src = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    std::uint32_t buffer = 0;
    int count = 0;  // sextets in the current group
    int padding = 0;
    while (i < n) {
        // The fast loop leaves buffer and count alone, so it may run only on a group boundary.
        if (count == 0 && padding == 0) {
            // Whole groups of four plain characters, the bulk of any answer.
            while (i + 4 <= n) {
                const int a = kDecode[src[i]];
                const int b = kDecode[src[i + 1]];
                const int c = kDecode[src[i + 2]];
                const int d = kDecode[src[i + 3]];
                // The sign bit survives the OR, so one test covers four lookups. On a break i
                // still points at the start of the group, which the slow path then reads again.
                if ((a | b | c | d) < 0) {
                    break;
                }
                const auto v = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
                dst[o] = static_cast<char>((v >> 16) & 0xFF);
                dst[o + 1] = static_cast<char>((v >> 8) & 0xFF);
                dst[o + 2] = static_cast<char>(v & 0xFF);
                o += 3;
                i += 4;
            }
            if (i >= n) {
                break;
            }
        }
        const char c = static_cast<char>(src[i++]);
        // count and buffer keep their values, so a line break inside a group does no harm:
        // "QU\nJD" still decodes to "ABC".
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
            dst[o++] = static_cast<char>((buffer >> 16) & 0xFF);
            dst[o++] = static_cast<char>((buffer >> 8) & 0xFF);
            dst[o++] = static_cast<char>(buffer & 0xFF);
            buffer = 0;
            count = 0;
        }
    }
    // A single sextet is too short for a byte. Padding may be missing, but where present it must
    // complete the group: "QQ" and "QQ==" pass, "QQ=" does not.
    if (count == 1 || padding > 2 || (padding > 0 && count + padding != 4)) {
        return std::nullopt;
    }
    // Two sextets hold 12 bits, of which the top 8 are the byte and the low 4 are dropped: "QQ" is
    // 16 * 64 + 16 = 1040, and 1040 >> 4 is 65, 'A'.
    if (count == 2) {
        dst[o++] = static_cast<char>((buffer >> 4) & 0xFF);
    } else if (count == 3) {
        dst[o++] = static_cast<char>((buffer >> 10) & 0xFF);
        dst[o++] = static_cast<char>((buffer >> 2) & 0xFF);
    }
    // Drops the unused end of the buffer. Empty input ends here too and gives an empty string, not
    // nullopt.
    out.resize(o);
    return out;
}

}  // namespace quillsong
