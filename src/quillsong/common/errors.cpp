/*
 * Builds display text from a caught exception, using a dynamic_cast to tell the core's own errors
 * from foreign ones.
 */
#include "quillsong/common/errors.h"

namespace quillsong {

std::string error_kind_name(const std::exception& error) {
    if (const auto* own = dynamic_cast<const Error*>(&error)) {
        return own->kind_name();
    }
    return "Exception";
}

std::string error_text(const std::exception& error) {
    return error_kind_name(error) + ": " + error.what();
}

}  // namespace quillsong
