/*
 * Runs one Google sign-in from random secrets to tokens and profile. run_flow() draws the state
 * and verifier, has the browser opened on the authorization address, waits on the loopback
 * listener and hands the code to exchange_code(), which posts it and then asks extract_profile()
 * for the user's data. The verifier, state and redirect address are locals of that run, so nothing
 * carries over to the next one. Callers run start_auth() first, because the flow itself does not
 * check the client id and secret. The browser opener is process-wide state behind a mutex; the
 * rest lives in the provider object.
 */
#include "quillsong/infrastructure/auth/google_auth_provider.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/logging.h"
#include "quillsong/common/process.h"
#include "quillsong/common/sha256.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/auth/loopback_redirect_listener.h"
#include "quillsong/infrastructure/http/http_client.h"
#include "quillsong/infrastructure/http/url.h"
#include "quillsong/infrastructure/security/fernet.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace quillsong {

namespace {

const Logger kLog("quillsong.auth");

// Guards g_opener, which a flow on a background thread may read while another thread replaces it.
std::mutex g_opener_mutex;
BrowserOpener g_opener;  // empty: open_system_browser

// A variable that is set but blank counts as absent: "  " trims to an empty string and gives the
// fallback, so an endpoint never becomes empty through the environment.
std::string env_or(const char* key, const char* fallback) {
    const char* value = std::getenv(key);
    if (value == nullptr) {
        return fallback;
    }
    std::string text = utf8::trim(value);
    return text.empty() ? std::string(fallback) : text;
}

// Strips the '=' signs that Base64 adds to fill its last group; PKCE requires the challenge
// without them.
std::string unpadded(std::string text) {
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    return text;
}

// URL-safe Base64 (no padding) of `size` bytes from OpenSSL's strong random source.
std::string random_urlsafe(std::size_t size) {
    std::vector<unsigned char> bytes(size);
    // RAND_bytes reports success as 1. With any other result the buffer may still hold the zeros
    // the vector started with, so the flow must stop instead of using a predictable state or
    // verifier.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw RuntimeError("The system's random source failed");
    }
    return unpadded(urlsafe_b64encode(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

// Reads a string field without throwing: a missing key, a value of another type, or a body that
// failed to parse gives an empty string. The type checks must come first, since at() and get()
// throw on a mismatch.
std::string field_text(const Json& body, const char* key) {
    if (body.is_object() && body.contains(key) && body.at(key).is_string()) {
        return body.at(key).get<std::string>();
    }
    return {};
}

// Folds an empty string into nullopt, so a token that is present in the result has text in it.
std::optional<std::string> optional_field(const Json& body, const char* key) {
    std::string text = field_text(body, key);
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

// A short, harmless word from a provider's error reply for messages.
std::string clean_word(const std::string& text) {
    std::string out;
    for (char c : text) {
        // The limit counts kept characters, since refused ones are dropped without a replacement:
        // "invalid<grant>" becomes "invalidgrant".
        if (out.size() >= 120) {
            break;
        }
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == ' ' ||
                          c == ',' || c == ':' || c == '\'';
        if (safe) {
            out.push_back(c);
        }
    }
    return out;
}

// Puts the same text in the log and in the result shown to the caller, so a message passed here
// must not contain a code or token. Logging comes first because the string is then moved away.
AuthResult error_result(std::string message) {
    kLog.error("Google sign-in failed: %s", message.c_str());
    return AuthResult{AuthStatus::kError, std::move(message), std::nullopt, std::nullopt};
}

}  // namespace

GoogleOAuthEndpoints GoogleOAuthEndpoints::from_environment() {
    GoogleOAuthEndpoints endpoints;
    endpoints.authorization_endpoint = env_or("GOOGLE_AUTH_URI", kDefaultAuthorizationEndpoint);
    endpoints.token_endpoint = env_or("GOOGLE_TOKEN_URI", kDefaultTokenEndpoint);
    endpoints.userinfo_endpoint = env_or("GOOGLE_USERINFO_URI", kDefaultUserinfoEndpoint);
    return endpoints;
}

// The address travels as a separate argument. It is full of '&' signs, which a shell would take as
// command separators and so cut the query short.
bool open_system_browser(const std::string& url) {
#if defined(_WIN32)
    return start_detached({"rundll32", "url.dll,FileProtocolHandler", url});
#elif defined(__APPLE__)
    return start_detached({"open", url});
#else
    return start_detached({"xdg-open", url});
#endif
}

void set_browser_opener(BrowserOpener opener) {
    std::lock_guard lock(g_opener_mutex);
    g_opener = std::move(opener);
}

// Returns a copy, so the caller runs the opener after the lock is released. An opener may then
// call set_browser_opener() without deadlock, and replacing it does not disturb a flow that
// already holds its copy.
BrowserOpener browser_opener() {
    std::lock_guard lock(g_opener_mutex);
    if (g_opener) {
        return g_opener;
    }
    return open_system_browser;
}

GoogleAuthProvider::GoogleAuthProvider(std::optional<std::string> client_id,
                                       std::optional<std::string> client_secret,
                                       GoogleAuthOptions options)
    : options_(std::move(options)) {
    // The client identity is taken as written (not trimmed).
    const char* env_id = std::getenv("GOOGLE_CLIENT_ID");
    const char* env_secret = std::getenv("GOOGLE_CLIENT_SECRET");
    // An id passed by the caller wins even when it is empty; the environment is consulted only for
    // nullopt. An unset variable becomes "" because a string cannot be built from a null pointer,
    // and start_auth() later reports it.
    client_id_ = client_id ? *client_id : (env_id ? env_id : "");
    client_secret_ = client_secret ? *client_secret : (env_secret ? env_secret : "");
}

// The id is checked before the secret, so with both missing the user reads about the id first.
void GoogleAuthProvider::start_auth() {
    if (client_id_.empty()) {
        throw RuntimeError(kMissingClientIdMessage);
    }
    if (client_secret_.empty()) {
        throw RuntimeError(kMissingClientSecretMessage);
    }
}

std::string GoogleAuthProvider::code_challenge_for(const std::string& verifier) {
    // The hash goes into Base64 as 32 raw bytes, not as hex text; the server repeats this
    // computation on the verifier and compares. 32 bytes give 44 characters with one '=', so the
    // challenge has 43.
    const auto digest = sha256_raw(verifier);
    return unpadded(urlsafe_b64encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())));
}

std::string GoogleAuthProvider::authorization_url(const std::string& redirect_uri,
                                                  const std::string& state,
                                                  const std::string& code_challenge) const {
    const std::string& base = options_.endpoints.authorization_endpoint;
    // A configured endpoint may already carry a query: "/auth" is continued with '?', "/auth?x=1"
    // with '&'.
    const char separator = base.find('?') == std::string::npos ? '?' : '&';
    return base + separator +
           http::form_encode({{"response_type", "code"},
                              {"client_id", client_id_},
                              {"redirect_uri", redirect_uri},
                              {"scope", kScopes},
                              {"state", state},
                              {"code_challenge", code_challenge},
                              {"code_challenge_method", "S256"},
                              {"prompt", "consent"},
                              {"access_type", "offline"}});
}

AuthResult GoogleAuthProvider::handle_callback(std::string_view /*url*/,
                                               const CancelProbe& cancel) {
    // Turns exceptions from the flow, such as a failed random source or a listener that cannot
    // bind, into kError results, which keeps the promise that flow failures are returned and not
    // thrown.
    try {
        return run_flow(cancel);
    } catch (const std::exception& error) {
        return error_result(error.what());
    }
}

AuthResult GoogleAuthProvider::run_flow(const CancelProbe& cancel) {
    const std::string state = random_urlsafe(32);
    // 64 bytes become 86 characters without padding, inside the 43 to 128 that PKCE allows for a
    // verifier.
    const std::string verifier = random_urlsafe(64);
    // The listener has to exist before the address is built, because its port is part of the
    // redirect address, and before the browser opens, so that a quick answer finds it serving.
    LoopbackRedirectListener listener(state);
    const std::string redirect_uri = listener.redirect_uri();
    const std::string url = authorization_url(redirect_uri, state, code_challenge_for(verifier));

    kLog.info("Google sign-in: waiting for the browser on %s",
              http::address_for_log(redirect_uri).c_str());
    // The opener from the options takes precedence; otherwise the process-wide one is read now,
    // not when the provider was built.
    const BrowserOpener open = options_.open_browser ? options_.open_browser : browser_opener();
    if (!open(url)) {
        return error_result("Could not open the system browser for sign-in.");
    }

    const std::optional<RedirectAnswer> answer = listener.wait(options_.answer_timeout, cancel);
    // Cancel and time-out look the same here: both arrive as nullopt and end as kCancelled, logged
    // as a warning and not as an error.
    if (!answer) {
        kLog.warning("Google sign-in: no answer from the browser (cancelled or timed out)");
        return AuthResult{AuthStatus::kCancelled, kTimedOutMessage, std::nullopt, std::nullopt};
    }
    // Every kind but kCode returns from the switch, so the exchange below runs only for a code
    // whose state matched.
    switch (answer->kind) {
        case RedirectAnswer::Kind::kStateMismatch:
            return error_result(
                "Sign-in answer refused: it does not belong to this sign-in (state mismatch).");
        case RedirectAnswer::Kind::kProviderError:
            return error_result("Google sign-in was not completed: " + answer->error);
        case RedirectAnswer::Kind::kMissingCode:
            return error_result("Google sign-in answer carried no authorization code.");
        case RedirectAnswer::Kind::kCode:
            break;
    }
    // The redirect address must be the very string sent in the authorization request, as the token
    // endpoint compares the two.
    return exchange_code(answer->code, verifier, redirect_uri);
}

AuthResult GoogleAuthProvider::exchange_code(const std::string& code, const std::string& verifier,
                                             const std::string& redirect_uri) {
    http::HttpRequest request;
    request.method = "POST";
    request.url = options_.endpoints.token_endpoint;
    request.connect_timeout = options_.token_timeout;
    request.timeout = options_.token_timeout;
    request.headers = {"Content-Type: application/x-www-form-urlencoded",
                       "Accept: application/json"};
    request.body = http::form_encode({{"grant_type", "authorization_code"},
                                      {"code", code},
                                      {"client_id", client_id_},
                                      {"client_secret", client_secret_},
                                      {"redirect_uri", redirect_uri},
                                      {"code_verifier", verifier}});
    request.secrets = {code, client_secret_, verifier};
    const http::HttpResult exchange = http::HttpClient().perform(request);
    const std::string address = http::address_for_log(request.url);
    if (exchange.failure == http::HttpFailure::kTimedOut ||
        exchange.failure == http::HttpFailure::kStalled) {
        return error_result("Google's sign-in service timed out (" + address + ").");
    }
    // An oversized reply passes this check because the server did answer; the status and JSON
    // checks below then decide its message.
    if (!exchange.answered() && exchange.failure != http::HttpFailure::kTooLarge) {
        return error_result("Cannot reach Google's sign-in service (" + address + ").");
    }
    // With exceptions off, bad JSON yields a discarded value. The status is tested before that, so
    // an HTML error page still reports its status code.
    const Json body = Json::parse(exchange.response.body, nullptr, /*allow_exceptions=*/false);
    if (exchange.response.status != 200) {
        std::string reason = clean_word(field_text(body, "error"));
        const std::string description = clean_word(field_text(body, "error_description"));
        if (!description.empty()) {
            // Joins the parts that are present. A 400 with "invalid_grant" and "Bad Request" ends
            // as "Google token exchange failed (400): invalid_grant: Bad Request"; a 502 with
            // neither ends as "Google token exchange failed (502)."
            reason += reason.empty() ? description : ": " + description;
        }
        return error_result("Google token exchange failed (" +
                            std::to_string(exchange.response.status) + ")" +
                            (reason.empty() ? std::string(".") : ": " + reason));
    }
    if (body.is_discarded() || !body.is_object()) {
        return error_result("Google token exchange gave an unreadable answer.");
    }

    AuthToken token;
    token.access_token = field_text(body, "access_token");
    token.refresh_token = optional_field(body, "refresh_token");
    token.id_token = optional_field(body, "id_token");
    token.token_type = "Bearer";
    // A failed profile request does not undo the sign-in: the profile is then an empty object and
    // the result is still kSuccess. This call and the log line need the token, so both come before
    // it is moved into the result.
    Json profile = extract_profile(token);
    kLog.info("Google sign-in: tokens received (ID token: %s)", token.id_token ? "yes" : "no");
    return AuthResult{AuthStatus::kSuccess, "OK", std::move(token), std::move(profile)};
}

// A code can be redeemed only together with the verifier behind its challenge, and that exists
// only inside run_flow(), so this answers with a fixed error and makes no request.
AuthResult GoogleAuthProvider::verify_identity(std::string_view /*code*/) {
    return AuthResult{AuthStatus::kError, kUseHandleCallbackMessage, std::nullopt, std::nullopt};
}

Json GoogleAuthProvider::extract_profile(const AuthToken& token) {
    if (token.access_token.empty()) {
        return Json::object();
    }
    http::HttpRequest request;
    request.url = options_.endpoints.userinfo_endpoint;
    request.connect_timeout = std::chrono::seconds(kUserinfoTimeoutSeconds);
    request.timeout = std::chrono::seconds(kUserinfoTimeoutSeconds);
    request.headers = {"Authorization: Bearer " + token.access_token, "Accept: application/json"};
    const std::string address = http::address_for_log(request.url);
    // Exceptions end here as an empty object. If they escaped, exchange_code() would lose tokens
    // it had already received and handle_callback() would report the sign-in as failed.
    try {
        const http::HttpResult exchange = http::HttpClient().perform(request);
        if (!exchange.answered()) {
            kLog.warning("Google profile request to %s failed: %s", address.c_str(),
                         exchange.detail.c_str());
            return Json::object();
        }
        if (exchange.response.status != 200) {
            kLog.warning("Google profile request to %s answered %ld", address.c_str(),
                         exchange.response.status);
            return Json::object();
        }
        Json profile = Json::parse(exchange.response.body, nullptr, /*allow_exceptions=*/false);
        // A JSON array or bare string parses well but is refused too, so callers can rely on
        // getting an object.
        if (profile.is_discarded() || !profile.is_object()) {
            kLog.warning("Google profile request to %s gave an unreadable answer", address.c_str());
            return Json::object();
        }
        return profile;
    } catch (const std::exception& error) {
        kLog.warning("Google profile request failed: %s", error.what());
        return Json::object();
    }
}

}  // namespace quillsong
