/*
 * Turns sign-in outcomes into text tags and back, and renders a whole result as one log line.
 * Parsing compares against to_text, so its switch is the single place where the spellings live.
 */
#include "quillsong/domain/value_objects/auth_result.h"

#include "quillsong/common/errors.h"

namespace quillsong {

const char* to_text(AuthStatus status) {
    switch (status) {
        case AuthStatus::kSuccess:
            return "success";
        case AuthStatus::kFailure:
            return "failure";
        case AuthStatus::kCancelled:
            return "cancelled";
        case AuthStatus::kError:
            return "error";
    }
    // Reached only by a value outside the four enumerators, such as one made by a cast.
    return "error";
}

AuthStatus auth_status_from_text(std::string_view tag) {
    // A new enumerator must join this list too, or its tag could be written but not read back.
    for (AuthStatus status :
         {AuthStatus::kSuccess, AuthStatus::kFailure, AuthStatus::kCancelled, AuthStatus::kError}) {
        if (tag == to_text(status)) {
            return status;
        }
    }
    throw InvalidArgumentError("Unknown auth status: " + std::string(tag));
}

std::string AuthResult::describe() const {
    return std::string(to_text(status)) + ": " + message + " (token: " + (token ? "yes" : "no") +
           ", profile: " + (profile ? "yes" : "no") + ")";
}

}  // namespace quillsong
