/*
 * Serves three HTTP routes on a loopback port from a background thread and takes a client through
 * an authorization-code sign-in. An accepted consent request files its PKCE challenge and redirect
 * address under a fresh code; the token exchange uses up that code, and the access token it issues
 * joins the set the profile route accepts. One mutex guards the settings, codes, tokens and
 * recorded values, because handlers run on server threads while a test calls the setters and
 * getters.
 */
#include "account/fakes/fake_oauth_provider.h"

#include "quillsong/common/form_decode.h"
#include "quillsong/infrastructure/http/url.h"
#include "support/test_env.h"

#include <stdexcept>

namespace quillsong::testing {

namespace {

// Decoding happens after the split on '&' and '=', so an encoded separator stays inside its field.
// A repeated key keeps its last value: "a=1&&b" gives a = "1" and b = "", with the empty pair
// skipped.
std::map<std::string, std::string> parse_form(const std::string& body) {
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    while (start <= body.size()) {
        // Capping at the body size turns "not found" into an ordinary end position. Without the
        // cap, end + 1 would wrap from npos to 0 and the loop would start over forever.
        const std::size_t end = std::min(body.find('&', start), body.size());
        const std::string pair = body.substr(start, end - start);
        if (!pair.empty()) {
            const std::size_t eq = pair.find('=');
            fields[form_decode(pair.substr(0, eq))] =
                eq == std::string::npos ? std::string() : form_decode(pair.substr(eq + 1));
        }
        start = end + 1;
    }
    return fields;
}

// A missing field and an empty one look the same to the caller, so one comparison in a handler
// rejects both.
std::string value_of(const std::map<std::string, std::string>& fields, const char* key) {
    const auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

void json_answer(httplib::Response& response, int status, const Json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

}  // namespace

// The profile name mixes Latin and Khmer script, so UTF-8 text travels through the JSON answer by
// default.
FakeOAuthProvider::FakeOAuthProvider()
    : profile_({{"sub", "1234567890"},
                {"email", "sokha@example.com"},
                {"email_verified", true},
                {"name", "Sokha សុខា"}}) {
    server_.Get("/o/oauth2/auth",
                [this](const httplib::Request& q, httplib::Response& r) { authorize(q, r); });
    server_.Post("/token",
                 [this](const httplib::Request& q, httplib::Response& r) { token(q, r); });
    server_.Get("/v1/userinfo",
                [this](const httplib::Request& q, httplib::Response& r) { userinfo(q, r); });
    // Binding happens on the calling thread, so port_ is known before anything asks for
    // base_url(). A failure throws before the thread starts, which matters because the destructor
    // does not run for a half-built object.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("the fake OAuth provider cannot bind");
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Returning only once the server runs lets a client connect straight away, and gives the
    // destructor's stop() a listening server to act on.
    while (!server_.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

FakeOAuthProvider::~FakeOAuthProvider() {
    // stop() makes listen_after_bind() return, so the join can finish. The thread must be joined
    // before its member is destroyed, or the process would terminate.
    server_.stop();
    thread_.join();
}

std::string FakeOAuthProvider::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

GoogleOAuthEndpoints FakeOAuthProvider::endpoints() const {
    // These paths must match the routes registered in the constructor.
    GoogleOAuthEndpoints endpoints;
    endpoints.authorization_endpoint = base_url() + "/o/oauth2/auth";
    endpoints.token_endpoint = base_url() + "/token";
    endpoints.userinfo_endpoint = base_url() + "/v1/userinfo";
    return endpoints;
}

// Handlers read the setting under the same lock, so a change applies to whole requests and not to
// one half answered.
void FakeOAuthProvider::set_consent(Consent consent) {
    std::lock_guard lock(mutex_);
    consent_ = consent;
}

void FakeOAuthProvider::set_send_id_token(bool send) {
    std::lock_guard lock(mutex_);
    send_id_token_ = send;
}

void FakeOAuthProvider::set_token_status(int status) {
    std::lock_guard lock(mutex_);
    token_status_ = status;
}

void FakeOAuthProvider::set_profile(Json profile) {
    std::lock_guard lock(mutex_);
    profile_ = std::move(profile);
}

std::map<std::string, std::string> FakeOAuthProvider::last_authorization_params() const {
    std::lock_guard lock(mutex_);
    return last_params_;
}

int FakeOAuthProvider::token_requests() const {
    std::lock_guard lock(mutex_);
    return token_requests_;
}

std::string FakeOAuthProvider::last_id_token() const {
    std::lock_guard lock(mutex_);
    return last_id_token_;
}

std::string FakeOAuthProvider::last_access_token() const {
    std::lock_guard lock(mutex_);
    return last_access_token_;
}

void FakeOAuthProvider::authorize(const httplib::Request& request, httplib::Response& response) {
    std::map<std::string, std::string> params;
    // Repeated query parameters collapse to one value per name here.
    for (const auto& [key, value] : request.params) {
        params[key] = value;
    }
    std::lock_guard lock(mutex_);
    // Recorded before the checks, so a test can also inspect a request that was refused.
    last_params_ = params;
    const std::string redirect_uri = value_of(params, "redirect_uri");
    std::string problem;
    if (value_of(params, "response_type") != "code") {
        problem = "response_type must be code";
    } else if (value_of(params, "client_id") != client_id()) {
        problem = "unknown client_id";
    } else if (redirect_uri.rfind("http://127.0.0.1:", 0) != 0) {
        problem = "redirect_uri must be a loopback address";
    } else if (value_of(params, "code_challenge_method") != "S256" ||
               value_of(params, "code_challenge").empty()) {
        problem = "PKCE S256 is required";
    } else if (value_of(params, "state").empty()) {
        problem = "state is required";
    } else if (value_of(params, "scope").find("openid") == std::string::npos) {
        problem = "scope must include openid";
    }
    // A refused request gets a plain 400 and no redirect, since the redirect address may itself be
    // what failed.
    if (!problem.empty()) {
        response.status = 400;
        response.set_content("invalid_request: " + problem, "text/plain");
        return;
    }
    std::string query;
    const std::string state = value_of(params, "state");
    if (consent_ == Consent::kDeny) {
        query = http::form_encode({{"error", "access_denied"}, {"state", state}});
    } else {
        const std::string code = "code-" + std::to_string(++counter_) + "-" + random_hex(16);
        codes_[code] = PendingCode{value_of(params, "code_challenge"), redirect_uri};
        // Only the state is forged. The code is real and already stored, so a client that refuses
        // this redirect can do so on the state alone.
        const std::string sent_state =
            consent_ == Consent::kWrongState ? std::string("forged-state") : state;
        query = http::form_encode(
            {{"state", sent_state}, {"code", code}, {"scope", value_of(params, "scope")}});
    }
    response.status = 302;
    response.set_header("Location", redirect_uri + "?" + query);
}

void FakeOAuthProvider::token(const httplib::Request& request, httplib::Response& response) {
    const std::map<std::string, std::string> form = parse_form(request.body);
    std::lock_guard lock(mutex_);
    ++token_requests_;
    // A forced failure returns before the code is looked at, so the same code can still be
    // exchanged after the status is set back to 0.
    if (token_status_ != 0) {
        json_answer(response, token_status_,
                    {{"error", "server_error"}, {"error_description", "Try again later"}});
        return;
    }
    const std::string code = value_of(form, "code");
    const auto pending = codes_.find(code);
    const auto invalid_grant = [&](const char* why) {
        json_answer(response, 400, {{"error", "invalid_grant"}, {"error_description", why}});
    };
    if (value_of(form, "grant_type") != "authorization_code") {
        json_answer(response, 400, {{"error", "unsupported_grant_type"}});
        return;
    }
    if (value_of(form, "client_id") != client_id() ||
        value_of(form, "client_secret") != client_secret()) {
        json_answer(response, 401, {{"error", "invalid_client"}});
        return;
    }
    if (pending == codes_.end()) {
        invalid_grant("Bad Request");
        return;
    }
    // Copied because erasing destroys the entry. Erasing before the next two checks means a wrong
    // redirect address or verifier uses up the code, while a wrong grant type or client secret,
    // refused above, leaves it in place.
    const PendingCode expected = pending->second;
    codes_.erase(pending);  // a code is good for one exchange only
    if (value_of(form, "redirect_uri") != expected.redirect_uri) {
        invalid_grant("redirect_uri mismatch");
        return;
    }
    if (GoogleAuthProvider::code_challenge_for(value_of(form, "code_verifier")) !=
        expected.challenge) {
        invalid_grant("Invalid code verifier.");
        return;
    }
    // Codes and tokens share the counter: the first consent gives "code-1-...", and its exchange
    // gives "ya29.fake-2-...". The ID token carries the same number as its access token.
    ++counter_;
    last_access_token_ = "ya29.fake-" + std::to_string(counter_) + "-" + random_hex(24);
    access_tokens_.insert(last_access_token_);
    Json body = {{"access_token", last_access_token_},
                 {"expires_in", 3599},
                 {"refresh_token", "1//fake-refresh-" + random_hex(24)},
                 {"scope", "openid email profile"},
                 {"token_type", "Bearer"}};
    // With ID tokens switched off, last_id_token_ keeps the one from an earlier exchange.
    if (send_id_token_) {
        last_id_token_ =
            "eyJhbGciOiJSUzI1NiJ9.fake-" + std::to_string(counter_) + "." + random_hex(32);
        body["id_token"] = last_id_token_;
    }
    json_answer(response, 200, body);
}

void FakeOAuthProvider::userinfo(const httplib::Request& request, httplib::Response& response) {
    const std::string header = request.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    std::lock_guard lock(mutex_);
    // A missing header reads as an empty string and fails the prefix test first, so substr never
    // runs past the end. Tokens from earlier exchanges stay valid.
    if (header.rfind(prefix, 0) != 0 || access_tokens_.count(header.substr(prefix.size())) == 0) {
        json_answer(response, 401, {{"error", "invalid_token"}});
        return;
    }
    json_answer(response, 200, profile_);
}

}  // namespace quillsong::testing
