#pragma once

// What the commands that deliver a final (narrate, redo, export) tell about its delivery.

#include <iosfwd>
#include <string>

#include "quillsong/common/json.h"

namespace quillsong::cli {

// Writes one line per delivery figure the target missed ("quillsong-cli <command>: the final
// misses acx: noise floor ...") to `err`; true when the target was met (or nothing was
// delivered). `delivery` is the report's JSON (delivery_report_json).
bool report_delivery(const Json& delivery, const std::string& command, std::ostream& err);

}  // namespace quillsong::cli
