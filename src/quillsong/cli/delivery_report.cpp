/*
 * Turns a delivery verdict into a bool and one error line per unmet figure.
 */
#include "quillsong/cli/delivery_report.h"

#include <ostream>

namespace quillsong::cli {

bool report_delivery(const Json& delivery, const std::string& command, std::ostream& err) {
    // The checks run left to right, so "passed" is read only once it exists.
    if (!delivery.is_object() || !delivery.contains("passed") || delivery["passed"].get<bool>()) {
        return true;
    }
    for (const Json& unmet : delivery["unmet"]) {
        err << "quillsong-cli " << command << ": the final misses "
            << delivery["target"].get<std::string>() << ": " << unmet.get<std::string>() << "\n";
    }
    return false;
}

}  // namespace quillsong::cli
