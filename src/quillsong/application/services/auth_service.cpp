/*
 * Turns account server replies into the saved session and into the small results the desktop
 * reads. An interactive sign-in runs the provider's browser flow, trades the Google ID token for
 * the account server's own tokens, and saves those. Restore, refresh and heartbeat start by
 * loading the saved session; restore and heartbeat answer a 401 by going through refresh_with,
 * which stores the new tokens and checks them with get_me. The helpers at the top read loosely
 * typed JSON without throwing on absent or mistyped fields. The mutex guards just the last sign-in
 * result, so it is not held during network calls.
 */
#include "quillsong/application/services/auth_service.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/logging.h"
#include "quillsong/common/sha256.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/auth/google_auth_provider.h"
#include "quillsong/infrastructure/security/machine_key.h"
#include "quillsong/user_data/data_dirs.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace quillsong {

namespace {

const Logger kLog("quillsong.auth");

// The salt and the iteration count are both part of the device hash. Changing either gives the
// same computer a different machine_hash in its heartbeats.
constexpr std::string_view kDeviceHashSalt = "quillsong.device_hash.v1";
constexpr int kDeviceHashIterations = 480000;

// Truth as the server's JSON means it: null, false, 0, "" and empty containers are false.
bool truthy(const Json& value) {
    if (value.is_null()) {
        return false;
    }
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>() != 0;
    }
    if (value.is_number_float()) {
        return value.get<double>() != 0.0;
    }
    // Only the empty string is false, so the texts "false" and "0" both count as true.
    if (value.is_string()) {
        return !value.get<std::string>().empty();
    }
    return !value.empty();
}

bool reply_ok(const AuthApiReply& reply) {
    // The order matters: at("ok") is reached only once the body is known to be an object holding
    // that key, so a reply of another shape gives false instead of an exception.
    return reply.status == 200 && reply.body.is_object() && reply.body.contains("ok") &&
           truthy(reply.body.at("ok"));
}

// The reply's object under `key` when it is present and not empty.
std::optional<Json> object_field(const Json& body, const char* key) {
    // An empty object counts as absent, which lets callers chain fallbacks with value_or: a reply
    // with "customer": {} does not replace a customer already known.
    if (body.is_object() && body.contains(key) && body.at(key).is_object() &&
        !body.at(key).empty()) {
        return body.at(key);
    }
    return std::nullopt;
}

std::optional<std::string> string_field(const Json& body, const char* key) {
    if (body.is_object() && body.contains(key) && body.at(key).is_string() &&
        !body.at(key).get<std::string>().empty()) {
        return body.at(key).get<std::string>();
    }
    return std::nullopt;
}

// Accepts a JSON integer, a float or a string of digits, since a server may send a time in any of
// these forms. Anything else gives nullopt.
std::optional<std::int64_t> whole_number_field(const Json& body, const char* key) {
    if (!body.is_object() || !body.contains(key)) {
        return std::nullopt;
    }
    const Json& value = body.at(key);
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // The limit sits just under 2^63 (about 9.22e18), because casting a double outside the
        // int64 range is undefined. The fraction is cut off: 1.9 becomes 1.
        if (std::isfinite(number) && std::fabs(number) < 9.0e18) {
            return static_cast<std::int64_t>(number);
        }
        return std::nullopt;
    }
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        std::int64_t number = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        // The whole text must be the number. "1700000000" is accepted, while "12abc" stops at the
        // "a", leaves end short of the text's end and gives nullopt.
        if (error == std::errc() && end == text.data() + text.size() && !text.empty()) {
            return number;
        }
    }
    return std::nullopt;
}

// Used for log lines only; the placeholder keeps them readable when the customer has no address.
std::string email_of(const Json& customer) {
    const std::string email = reply_text(customer, "email");
    return email.empty() ? std::string("(no e-mail)") : email;
}

Json signed_out() {
    return {{"ok", false}, {"reason", "signed_out"}};
}

Json error_reply(const std::string& message) {
    return {{"ok", false}, {"reason", "error"}, {"message", message}};
}

// The success shape shared by restore and refresh. heartbeat reads "access_token" back out of it
// for its second try, so the key must stay.
Json signed_in(const Json& customer, const std::string& access_token) {
    return {{"ok", true}, {"customer", customer}, {"access_token", access_token}};
}

std::filesystem::path default_session_path() {
    config::constants();  // the configuration is loaded and the data folders exist
    return user_data::db_dir() / SessionRepository::kFileName;
}

std::shared_ptr<BaseAuthProvider> default_provider(std::optional<std::string> client_id) {
    config::constants();  // ".env" is merged before the provider reads the environment
    return std::make_shared<GoogleAuthProvider>(std::move(client_id));
}

AuthApiClient default_client() {
    const config::AppConstants& constants = config::constants();
    // The clamp keeps the timeout between one second and one hour and makes the narrowing to int
    // lossless: 0 becomes 1, 7200 becomes 3600.
    return AuthApiClient(
        constants.AUTH_API_BASE_URL,
        static_cast<int>(std::clamp<long long>(constants.AUTH_API_TIMEOUT_SECONDS, 1, 3600)));
}

}  // namespace

// The three arguments may be evaluated in any order, so each default_ helper asks for
// config::constants() itself and relies on none of the others having run.
AuthService::AuthService(std::optional<std::string> client_id)
    : AuthService(default_provider(std::move(client_id)), default_client(),
                  default_session_path()) {}

AuthService::AuthService(std::shared_ptr<BaseAuthProvider> provider, AuthApiClient client,
                         std::filesystem::path session_db_path)
    : provider_(std::move(provider)),
      client_(std::move(client)),
      sessions_(std::move(session_db_path)) {}

std::string AuthService::device_hash() {
    // A function-local static is initialised once even when several threads arrive together; the
    // others wait. The first caller pays for the 480000 iterations, later calls just copy the
    // string.
    static const std::string hash = [] {
        const std::string machine_id = machine_key::get_machine_id();
        std::array<unsigned char, 32> digest{};
        if (PKCS5_PBKDF2_HMAC(machine_id.data(), static_cast<int>(machine_id.size()),
                              reinterpret_cast<const unsigned char*>(kDeviceHashSalt.data()),
                              static_cast<int>(kDeviceHashSalt.size()), kDeviceHashIterations,
                              EVP_sha256(), static_cast<int>(digest.size()), digest.data()) != 1) {
            // Still stable for this computer, just cheaper to reverse.
            return sha256_hex(std::string(kDeviceHashSalt) + machine_id);
        }
        return to_hex(digest.data(), digest.size());
    }();
    return hash;
}

// Takes the lock only for the assignment, after the sign-in has finished, so readers of the last
// result do not wait for the browser or the network.
void AuthService::remember(const AuthResult& result) {
    std::lock_guard lock(mutex_);
    last_result_ = result;
}

std::optional<AuthResult> AuthService::get_last_result() const {
    std::lock_guard lock(mutex_);
    return last_result_;
}

std::optional<StoredSession> AuthService::load_saved_session() const {
    return sessions_.load_session();
}

AuthResult AuthService::start_sign_in(const CancelProbe& cancel) {
    // The flow runs in a lambda so that each early return inside it still passes through remember
    // below. An exception from the account server call or from saving leaves the function before
    // that, and the earlier last result stays.
    AuthResult result = [&]() -> AuthResult {
        AuthResult flow;
        try {
            provider_->start_auth();
            flow = provider_->handle_callback("", cancel);
        } catch (const std::exception& error) {
            kLog.error("Sign-in could not start: %s", error.what());
            return AuthResult{AuthStatus::kError, error.what(), std::nullopt, std::nullopt};
        }
        // Success without a token is handed back as it is too, because the dereference below needs
        // one.
        if (flow.status != AuthStatus::kSuccess || !flow.token) {
            return flow;
        }
        const AuthToken& google = *flow.token;
        if (!google.id_token || google.id_token->empty()) {
            kLog.error("Sign-in: Google answered without an ID token");
            return AuthResult{AuthStatus::kError, kMissingIdTokenMessage, std::nullopt,
                              std::nullopt};
        }

        const AuthApiReply reply = client_.sign_in_with_google(*google.id_token);
        kLog.info("Account sign-in at %s (ID token present: yes): status %d",
                  client_.base_url().c_str(), reply.status);
        if (reply.status != 200) {
            // Looks for the most useful text first: "detail", then "error", then the redacted
            // body. A 403 with "detail": "blocked" gives "Backend authentication failed (403):
            // blocked".
            std::string why = reply_text(reply.body, "detail");
            if (why.empty()) {
                why = reply_text(reply.body, "error");
            }
            if (why.empty()) {
                why = redacted_json_text(reply.body);
            }
            return AuthResult{
                AuthStatus::kFailure,
                "Backend authentication failed (" + std::to_string(reply.status) + "): " + why,
                std::nullopt, std::nullopt};
        }

        // The saved token is a mix: access, refresh, expiry and type come from the account server,
        // and only the ID token is Google's. Google's own access token is not carried over.
        AuthToken token;
        token.access_token = reply_text(reply.body, "access_token");
        token.refresh_token = string_field(reply.body, "refresh_token");
        token.expires_at = whole_number_field(reply.body, "expires_at");
        token.id_token = google.id_token;
        token.token_type = string_field(reply.body, "token_type").value_or("Bearer");
        Json customer = Json::object();
        // The server's customer wins over the provider's profile; with neither, an empty object is
        // saved and returned.
        if (auto server_customer = object_field(reply.body, "customer")) {
            customer = std::move(*server_customer);
        } else if (flow.profile && flow.profile->is_object() && !flow.profile->empty()) {
            customer = *flow.profile;
        }
        // Saving comes before the success result is built, so a store that throws cannot leave the
        // caller with a sign-in that was never written.
        sessions_.save_session(token.access_token, token.refresh_token, customer, token.expires_at,
                               token.id_token, token.token_type);
        kLog.info("Signed in as %s", email_of(customer).c_str());
        return AuthResult{AuthStatus::kSuccess, "OK", std::move(token), std::move(customer)};
    }();
    remember(result);
    return result;
}

Json AuthService::try_restore_session() {
    const std::optional<StoredSession> session = sessions_.load_session();
    if (!session || session->access_token.empty()) {
        return signed_out();
    }
    const AuthApiReply me = client_.get_me(session->access_token);
    if (me.status == 200) {
        // Prefers the server's current customer, then the saved one, then an empty object, and
        // writes the choice back so that the store follows the server.
        Json customer =
            object_field(me.body, "customer").value_or(session->customer.value_or(Json::object()));
        sessions_.update_tokens(session->access_token, std::nullopt, customer);
        kLog.info("Session restored for %s", email_of(customer).c_str());
        return signed_in(customer, session->access_token);
    }
    if (me.status == 401 && session->refresh_token) {
        Json refreshed = refresh_with(*session);
        if (refreshed.value("ok", false)) {
            return refreshed;
        }
    }
    // Status 0 means no answer came from the server. The saved session is left in place, so a
    // start without a network can be tried again later.
    if (me.status == 0) {
        return error_reply(AuthApiClient::normalize_error(me.status, me.body));
    }
    if (me.status == 401) {
        kLog.info("Saved session is no longer valid; signed out");
        sessions_.clear_session();
        return signed_out();
    }
    // Other statuses, such as 503, say nothing about the token, so the session is kept and only
    // the error is reported.
    return error_reply(AuthApiClient::normalize_error(me.status, me.body));
}

Json AuthService::refresh_session() {
    const std::optional<StoredSession> session = sessions_.load_session();
    if (!session || !session->refresh_token) {
        return signed_out();
    }
    return refresh_with(*session);
}

// Precondition: session.refresh_token is set, as it is dereferenced unchecked. All three callers
// test it first.
Json AuthService::refresh_with(const StoredSession& session) {
    const AuthApiReply reply = client_.refresh(*session.refresh_token);
    if (reply.status == 401) {
        kLog.info("Refresh token rejected; signed out");
        sessions_.clear_session();
        return signed_out();
    }
    // Unlike the 401 above, this leaves the stored session untouched, so the same refresh token
    // can be tried again.
    if (reply.status != 200) {
        kLog.warning("Token refresh failed with status %d", reply.status);
        return error_reply(AuthApiClient::normalize_error(reply.status, reply.body));
    }
    const std::string access = reply_text(reply.body, "access_token");
    const std::optional<std::string> new_refresh = string_field(reply.body, "refresh_token");
    const std::optional<Json> reply_customer = object_field(reply.body, "customer");
    // The new tokens are stored before get_me is called, so they are already on disk if that call
    // throws or the program ends during it.
    sessions_.update_tokens(access, new_refresh, reply_customer);

    const AuthApiReply me = client_.get_me(access);
    if (me.status == 200) {
        // Falls back in order of freshness: the get_me reply, the refresh reply, the session as
        // loaded, then an empty object.
        Json customer =
            object_field(me.body, "customer")
                .value_or(reply_customer.value_or(session.customer.value_or(Json::object())));
        sessions_.update_tokens(access, std::nullopt, customer);
        kLog.info("Session refreshed for %s", email_of(customer).c_str());
        return signed_in(customer, access);
    }
    kLog.warning("The refreshed session could not be confirmed (status %d); signed out", me.status);
    sessions_.clear_session();
    return signed_out();
}

Json AuthService::sign_out() {
    std::optional<std::string> warning;
    // The session has to be read before it is cleared, because the server's logout needs its
    // refresh token.
    std::optional<StoredSession> session;
    try {
        session = sessions_.load_session();
    } catch (const std::exception& error) {
        // Signing out must not depend on reading the old session.
        kLog.warning("Saved session unreadable at sign-out: %s", error.what());
    }
    if (session && session->refresh_token) {
        try {
            const AuthApiReply reply = client_.logout(*session->refresh_token);
            if (reply.status != 200) {
                warning = AuthApiClient::normalize_error(reply.status, reply.body);
                kLog.warning("Remote sign-out not confirmed (status %d)", reply.status);
            }
        } catch (const std::exception& error) {
            kLog.warning("Remote sign-out failed: %s", error.what());
            warning = kRemoteLogoutFailed;
        }
    }
    // Runs whether or not the server confirmed the logout; a remote failure only adds a warning to
    // the result. If clearing throws, the exception reaches the caller and the last result is not
    // reset.
    sessions_.clear_session();
    {
        std::lock_guard lock(mutex_);
        last_result_.reset();
    }
    Json result = {{"ok", true}};
    if (warning) {
        result["warning"] = *warning;
    }
    return result;
}

Json AuthService::heartbeat() {
    const std::optional<StoredSession> session = sessions_.load_session();
    if (!session || session->access_token.empty()) {
        return {{"ok", false}, {"code", "SIGNED_OUT"}, {"detail", kNotSignedInDetail}};
    }
    // Built once and sent unchanged on both tries.
    const Json payload = {{"machine_hash", device_hash()},
                          {"app_version", config::constants().APP_VERSION}};
    AuthApiReply reply = client_.heartbeat(session->access_token, payload);
    if (reply_ok(reply)) {
        return reply.body;
    }
    // An expired access token gets one refresh and one second beat, never a loop.
    if (reply.status == 401) {
        const Json refreshed = session->refresh_token ? refresh_with(*session) : signed_out();
        if (refreshed.value("ok", false)) {
            AuthApiReply second =
                client_.heartbeat(refreshed.at("access_token").get<std::string>(), payload);
            if (reply_ok(second)) {
                return second.body;
            }
            // From here on the second answer is the one judged. When the refresh did not succeed,
            // the first 401 reply is still the one read below.
            reply = std::move(second);
        }
    }

    const std::string code = reply_text(reply.body, "code");
    const std::string detail = reply_text(reply.body, "detail");
    if (code == "SESSION_REVOKED") {
        sessions_.clear_session();
        kLog.warning("The server revoked the session: %s", detail.c_str());
        return {{"ok", false}, {"code", code}, {"detail", detail}};
    }
    if (code == "UPDATE_REQUIRED") {
        kLog.warning("The server requires an update: %s", detail.c_str());
        Json result = {{"ok", false},
                       {"code", code},
                       {"detail", detail},
                       {"download_url", reply_text(reply.body, "download_url")}};
        // Copies only the keys the server sent, with their JSON types unchanged, so a size sent as
        // a number stays a number. An absent key stays absent from the result.
        for (const char* key : {"latest_version", "min_version", "release_notes", "file_size_bytes",
                                "sha256", "security_patch_level"}) {
            if (reply.body.contains(key)) {
                result[key] = reply.body.at(key);
            }
        }
        return result;
    }
    if (reply.status == 0) {
        return {{"ok", false},
                {"code", "NETWORK_ERROR"},
                {"detail", AuthApiClient::normalize_error(reply.status, reply.body)}};
    }
    // The server's own code and detail pass through when given. A 500 without either becomes
    // "UNKNOWN" with the text of normalize_error.
    return {{"ok", false},
            {"code", code.empty() ? std::string("UNKNOWN") : code},
            {"detail",
             detail.empty() ? AuthApiClient::normalize_error(reply.status, reply.body) : detail}};
}

}  // namespace quillsong
