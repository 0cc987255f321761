/*
 * Makes run identifiers and checks text against their form. new_run_id passes the current time to
 * new_run_id_at, which joins the prefix, a UTC stamp and fresh random bytes; is_run_id takes such
 * text apart by fixed positions after the first underscore. Maker and checker must change
 * together, or new identifiers would fail the check.
 */
#include "quillsong/domain/value_objects/run_id.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <ctime>

#include "quillsong/common/errors.h"
#include "quillsong/common/sha256.h"

namespace quillsong {

std::string new_run_id(std::string_view prefix) {
    return new_run_id_at(prefix, std::chrono::system_clock::now());
}

std::string new_run_id_at(std::string_view prefix, std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);

    std::array<std::uint8_t, 4> random{};
    // RAND_bytes succeeds only when it returns 1; going on after another result could leave the
    // zeros of the array as the random part.
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        throw RuntimeError("random source unavailable");
    }
    return std::string(prefix) + "_" + stamp + "_" + to_hex(random.data(), random.size());
}

bool is_run_id(std::string_view text) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
    const std::size_t prefix_end = text.find('_');
    if (prefix_end == 0 || prefix_end == std::string_view::npos) {
        return false;
    }
    for (std::size_t i = 0; i < prefix_end; ++i) {
        if (text[i] < 'a' || text[i] > 'z') {
            return false;
        }
    }
    // "_YYYYMMDDTHHMMSSZ_" then 8 hex digits.
    const std::string_view rest = text.substr(prefix_end);
    // The length is tested first, so the fixed positions exist: 0 "_", 1-8 date, 9 "T", 10-15
    // time, 16 "Z", 17 "_", 18-25 hex.
    if (rest.size() != 1 + 16 + 1 + 8 || rest[0] != '_' || rest[9] != 'T' || rest[16] != 'Z' ||
        rest[17] != '_') {
        return false;
    }
    // Digits are checked, not the calendar: a month of 99 passes.
    for (std::size_t i = 1; i < 17; ++i) {
        if (i != 9 && i != 16 && !digit(rest[i])) {
            return false;
        }
    }
    for (std::size_t i = 18; i < rest.size(); ++i) {
        if (!hex(rest[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace quillsong
