/*
 * Joins a prefix, a UTC stamp and random hex into a run identifier; new_run_id only supplies the
 * current time to new_run_id_at.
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

    // The stamp resolves to whole seconds, so these bytes are what separates runs with the same
    // prefix and second.
    std::array<std::uint8_t, 4> random{};
    // Throwing on failure keeps an identifier from going out with the zero-filled suffix
    // "00000000".
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        throw RuntimeError("random source unavailable");
    }
    return std::string(prefix) + "_" + stamp + "_" + to_hex(random.data(), random.size());
}

}  // namespace quillsong
