#pragma once

// The contract of a sign-in provider, in the order the sign-in service uses it: start_auth()
// prepares and checks the configuration, handle_callback() runs the interactive flow to its end
// and returns the tokens, verify_identity() checks a code obtained elsewhere, extract_profile()
// reads the user's profile with the tokens.
//
// Threads: one call at a time per provider object; calls may block on the network or on the
// user for minutes, so they belong on a background thread.

#include "quillsong/common/cancel.h"
#include "quillsong/common/json.h"
#include "quillsong/domain/value_objects/auth_result.h"

#include <string_view>

namespace quillsong {

class BaseAuthProvider {
  public:
    virtual ~BaseAuthProvider() = default;

    // Throws RuntimeError with a message for the user when the provider cannot be used.
    virtual void start_auth() = 0;
    // Runs the flow. `cancel`, when set, is polled while the flow waits for the user; once it
    // answers true the flow ends as kCancelled. Flow failures come back as results, not errors.
    virtual AuthResult handle_callback(std::string_view url, const CancelProbe& cancel) = 0;
    AuthResult handle_callback(std::string_view url) { return handle_callback(url, {}); }
    virtual AuthResult verify_identity(std::string_view code) = 0;
    // The profile as a JSON object; empty when it cannot be read.
    virtual Json extract_profile(const AuthToken& token) = 0;
};

}  // namespace quillsong
