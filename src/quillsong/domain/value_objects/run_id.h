#pragma once

// Run identifiers: prefix, "_", UTC time as YYYYMMDDTHHMMSSZ, "_", 8 lower-case hex digits from
// 4 bytes of OpenSSL's strong random source, e.g. "tts_20261213T174500Z_9f03a2c1". The identifier
// names the run's audio folder and trace file. Safe to call from any thread.
//
//   std::string id = new_run_id();           // "tts_..."
//   std::string other = new_run_id("job");   // "job_..."

#include <chrono>
#include <string>
#include <string_view>

namespace quillsong {

std::string new_run_id(std::string_view prefix = "tts");

// The same with a given time (for tests and replays); the random part is still fresh.
std::string new_run_id_at(std::string_view prefix, std::chrono::system_clock::time_point when);

// True exactly for text of the form above: a prefix of lower-case letters, "_", the 16-character
// UTC stamp, "_", 8 lower-case hex digits. Anything else (a path, "..", a name with a slash) is
// no run id, so text from the command line that passes can name a run folder safely.
bool is_run_id(std::string_view text);

}  // namespace quillsong
