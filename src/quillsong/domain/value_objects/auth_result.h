#pragma once

// The records of signing in: how an attempt ended (`AuthStatus`), the tokens it produced
// (`AuthToken`) and the whole outcome handed to the desktop (`AuthResult`).
//
// Plain value records, safe to copy across threads. They hold token values: never log them or
// put them into a message (use describe() for log lines).

#include "quillsong/common/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillsong {

enum class AuthStatus {
    kSuccess,    // "success"
    kFailure,    // "failure": the account server refused the sign-in
    kCancelled,  // "cancelled": the user stopped, or the browser never answered in time
    kError,      // "error": the browser flow or the configuration failed
};

const char* to_text(AuthStatus status);
// The status for a tag; InvalidArgumentError "Unknown auth status: <tag>" otherwise.
AuthStatus auth_status_from_text(std::string_view tag);

struct AuthToken {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> expires_at;  // as the server sends it
    std::optional<std::string> id_token;
    std::optional<std::string> token_type;
};

struct AuthResult {
    AuthStatus status = AuthStatus::kError;
    std::string message;
    std::optional<AuthToken> token;
    // The customer (or Google) profile, a JSON object; the desktop reads "email" and "name".
    std::optional<Json> profile;

    bool ok() const { return status == AuthStatus::kSuccess; }
    // "success: OK (token: yes, profile: yes)" — for log lines; never carries token values.
    std::string describe() const;
};

}  // namespace quillsong
