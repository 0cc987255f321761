/*
 * Reads the system clock as fractional seconds and formats such values as whole-second UTC text.
 */
#include "quillsong/common/clock_text.h"

#include <chrono>
#include <ctime>

namespace quillsong {

double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string utc_iso(double unix_seconds) {
    // The cast drops the fraction toward zero, so 59.9 gives 1970-01-01T00:00:59Z, not the next
    // minute.
    const auto whole = static_cast<std::time_t>(static_cast<long long>(unix_seconds));
    std::tm parts{};
    gmtime_r(&whole, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string utc_iso_now() {
    return utc_iso(unix_now());
}

}  // namespace quillsong
