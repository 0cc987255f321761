#pragma once

// Wall-clock times as the stores and traces write them: seconds since the Unix epoch as a
// fraction, and UTC as "YYYY-MM-DDTHH:MM:SSZ" (whole seconds). Safe from any thread.

#include <string>

namespace quillsong {

// Seconds since the Unix epoch, now.
double unix_now();

// `unix_seconds` (its whole seconds) in UTC, e.g. "2027-01-02T16:49:10Z".
std::string utc_iso(double unix_seconds);

// utc_iso(unix_now()).
std::string utc_iso_now();

}  // namespace quillsong
