/*
 * Runs an HTTP server on a loopback port that plays the account service from sets of tokens held
 * in memory. A request is parsed and recorded first, then answered either by the next scripted
 * reply for its path or by the normal rules, which look tokens up in those sets and change them.
 * Tests steer it from their own thread while the server's threads answer, so the shared state is
 * guarded by one mutex. That mutex is not recursive, which decides where the helpers may lock.
 */
#include "account/fakes/fake_account_server.h"

#include "support/test_env.h"

#include <stdexcept>

namespace quillsong::testing {

namespace {

std::string json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Gives "" for a missing header or another scheme. No issued token is empty, so the lookups that
// follow treat this as an unknown token.
std::string bearer_of(const RecordedRequest& request) {
    const std::string prefix = "Bearer ";
    if (request.authorization.rfind(prefix, 0) == 0) {
        return request.authorization.substr(prefix.size());
    }
    return {};
}

// A missing key, a value that is not a string and a body that is not an object all give "", so
// handlers need only one check for bad input.
std::string body_text(const RecordedRequest& request, const char* key) {
    if (request.body.is_object() && request.body.contains(key) &&
        request.body.at(key).is_string()) {
        return request.body.at(key).get<std::string>();
    }
    return {};
}

FakeAccountServer::Reply json_reply(int status, const Json& body) {
    return FakeAccountServer::Reply{status, json_text(body), {}};
}

}  // namespace

FakeAccountServer::FakeAccountServer()
    : salt_(random_hex(12)),
      customer_({{"id", 42}, {"email", "sokha@example.com"}, {"name", "Sokha សុខា"}}) {
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    };
    // Both patterns match any path, so requests to unknown addresses are recorded too and reach
    // the 404 at the end of answer().
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Binding comes before the thread starts, so the port is known once the constructor returns,
    // and throwing here leaves no running thread behind to be destroyed unjoined.
    if (port_ <= 0) {
        throw std::runtime_error("the fake account server cannot bind");
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits until the server is up, so that a test's first request finds it listening and an early
    // destructor does not call stop() before there is anything to stop.
    while (!server_.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

FakeAccountServer::~FakeAccountServer() {
    // Must come first: a handler may still be sitting out a scripted delay, and the join below
    // would have to wait for it.
    release();
    server_.stop();
    thread_.join();
}

std::string FakeAccountServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string FakeAccountServer::refused_base_url() {
    return testing::refused_base_url();
}

void FakeAccountServer::set_customer(Json customer) {
    std::lock_guard lock(mutex_);
    customer_ = std::move(customer);
}

Json FakeAccountServer::customer() const {
    std::lock_guard lock(mutex_);
    return customer_;
}

void FakeAccountServer::refuse_sign_in(std::optional<std::pair<int, Json>> refusal) {
    std::lock_guard lock(mutex_);
    sign_in_refusal_ = std::move(refusal);
}

void FakeAccountServer::set_rotate_refresh_tokens(bool rotate) {
    std::lock_guard lock(mutex_);
    rotate_refresh_ = rotate;
}

void FakeAccountServer::set_send_customer(bool send) {
    std::lock_guard lock(mutex_);
    send_customer_ = send;
}

// Changes counter_ without locking, so the caller must hold mutex_. The counter keeps tokens of
// one server distinct: the first session gets "acc-1-..." and "ref-2-...".
std::string FakeAccountServer::new_token(const char* prefix) {
    return std::string(prefix) + "-" + std::to_string(++counter_) + "-" + salt_ + random_hex(20);
}

FakeAccountServer::Session FakeAccountServer::issue_session() {
    std::lock_guard lock(mutex_);
    Session session{new_token("acc"), new_token("ref")};
    access_tokens_.insert(session.access_token);
    refresh_tokens_.insert(session.refresh_token);
    return session;
}

void FakeAccountServer::expire_access_tokens() {
    std::lock_guard lock(mutex_);
    access_tokens_.clear();
}

void FakeAccountServer::revoke_refresh_tokens() {
    std::lock_guard lock(mutex_);
    refresh_tokens_.clear();
}

void FakeAccountServer::revoke_sessions() {
    std::lock_guard lock(mutex_);
    // Copied before the clear, since the heartbeat needs to tell a revoked token from an unknown
    // one. Tokens already dropped by expire_access_tokens() are not included and get a plain 401.
    revoked_access_tokens_.insert(access_tokens_.begin(), access_tokens_.end());
    access_tokens_.clear();
    refresh_tokens_.clear();
}

void FakeAccountServer::require_update(std::optional<Json> fields) {
    std::lock_guard lock(mutex_);
    update_fields_ = std::move(fields);
}

// The path must match exactly, and the method is not looked at. A scripted reply bypasses
// answer(), so it neither issues nor uses up tokens.
void FakeAccountServer::script(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    scripted_[path].push_back(std::move(reply));
}

void FakeAccountServer::release() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so a handler cannot test the flag and then miss the notification.
        // It is never reset: after one release(), later scripted delays end at once as well.
        released_ = true;
    }
    released_cv_.notify_all();
}

std::vector<RecordedRequest> FakeAccountServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> FakeAccountServer::calls() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const RecordedRequest& request : requests_) {
        out.push_back(request.method + " " + request.path);
    }
    return out;
}

void FakeAccountServer::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

bool FakeAccountServer::is_valid_access_token(const std::string& token) const {
    std::lock_guard lock(mutex_);
    return access_tokens_.count(token) > 0;
}

bool FakeAccountServer::is_valid_refresh_token(const std::string& token) const {
    std::lock_guard lock(mutex_);
    return refresh_tokens_.count(token) > 0;
}

void FakeAccountServer::handle(const httplib::Request& request, httplib::Response& response) {
    // Parsing runs with exceptions off; a bad or empty body comes back as a discarded value, which
    // is turned into null below so that it can be compared and stored like other JSON.
    RecordedRequest recorded{request.method, request.path,
                             request.get_header_value("Authorization"),
                             Json::parse(request.body, nullptr, false)};
    if (recorded.body.is_discarded()) {
        recorded.body = nullptr;
    }
    Reply reply;
    {
        std::unique_lock lock(mutex_);
        requests_.push_back(recorded);
        auto& queue = scripted_[request.path];
        if (!queue.empty()) {
            reply = queue.front();
            queue.pop_front();
        } else {
            // answer() takes the same mutex, so holding it here would deadlock.
            lock.unlock();
            reply = answer(recorded);
            lock.lock();
        }
        if (reply.delay.count() > 0) {
            // The wait gives up the mutex, so other requests and the test's own calls go on
            // meanwhile. Only scripted replies get here, as json_reply() leaves the delay at zero.
            released_cv_.wait_for(lock, reply.delay, [this] { return released_; });
        }
    }
    response.status = reply.status;
    response.set_content(reply.body, "application/json");
}

// Reads send_customer_ and customer_ without locking; answer() calls it with mutex_ held.
Json FakeAccountServer::session_reply(const Session& session, bool with_refresh) {
    Json body = {{"access_token", session.access_token}};
    if (with_refresh) {
        body["refresh_token"] = session.refresh_token;
    }
    body["expires_at"] = 1900000000;
    body["token_type"] = "Bearer";
    if (send_customer_) {
        body["customer"] = customer_;
    }
    return body;
}

FakeAccountServer::Reply FakeAccountServer::answer(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    const std::string& path = request.path;
    if (path == "/api/auth/google/" && request.method == "POST") {
        // Checked before the body, so a refusal applies even to a request without an id_token.
        if (sign_in_refusal_) {
            return json_reply(sign_in_refusal_->first, sign_in_refusal_->second);
        }
        if (body_text(request, "id_token").empty()) {
            return json_reply(400, {{"detail", "id_token is required"}});
        }
        Session session{new_token("acc"), new_token("ref")};
        access_tokens_.insert(session.access_token);
        refresh_tokens_.insert(session.refresh_token);
        return json_reply(200, session_reply(session, true));
    }
    if (path == "/api/auth/me/" && request.method == "GET") {
        if (access_tokens_.count(bearer_of(request)) == 0) {
            return json_reply(401, {{"detail", "Given token not valid for any token type"}});
        }
        return json_reply(200, {{"customer", customer_}});
    }
    if (path == "/api/auth/refresh/" && request.method == "POST") {
        const std::string refresh = body_text(request, "refresh_token");
        if (refresh_tokens_.count(refresh) == 0) {
            return json_reply(401, {{"detail", "Token is invalid or expired"}});
        }
        // Without rotation the presented refresh token stays valid and is left out of the reply,
        // so the client has to keep the one it has.
        Session session{new_token("acc"), refresh};
        if (rotate_refresh_) {
            // Makes a rotated token single-use: a second refresh with it gets 401. Access tokens
            // issued earlier stay valid.
            refresh_tokens_.erase(refresh);
            session.refresh_token = new_token("ref");
            refresh_tokens_.insert(session.refresh_token);
        }
        access_tokens_.insert(session.access_token);
        Json body = session_reply(session, rotate_refresh_);
        // Refresh replies carry neither field, unlike sign-in replies, so a client must cope
        // without them.
        body.erase("expires_at");
        body.erase("token_type");
        return json_reply(200, body);
    }
    if (path == "/api/auth/logout/" && request.method == "POST") {
        const std::string refresh = body_text(request, "refresh_token");
        // The erase both checks and ends the token, so a second sign-out with it gets 400. The
        // access token is not touched.
        if (refresh_tokens_.erase(refresh) == 0) {
            return json_reply(400, {{"detail", "Unknown refresh token"}});
        }
        return json_reply(200, {{"ok", true}});
    }
    if (path == "/api/auth/heartbeat/" && request.method == "POST") {
        const std::string bearer = bearer_of(request);
        // Has to precede the validity check, because revoked tokens have left access_tokens_ and
        // would get 401 there. Erasing makes the notice one-time; the next heartbeat with that
        // token falls through to the 401.
        if (revoked_access_tokens_.erase(bearer) > 0) {
            return json_reply(200, {{"ok", false},
                                    {"code", "SESSION_REVOKED"},
                                    {"detail", "Session revoked by an administrator."}});
        }
        if (access_tokens_.count(bearer) == 0) {
            return json_reply(401, {{"detail", "Given token not valid for any token type"}});
        }
        // Comes after the token check, so an unknown token gets 401 even while an update is
        // demanded. The demand itself is a 200 with "ok" false.
        if (update_fields_) {
            Json body = {{"ok", false},
                         {"code", "UPDATE_REQUIRED"},
                         {"detail", "A newer version is required."}};
            for (const auto& [key, value] : update_fields_->items()) {
                // Assignment overwrites, so a test that passes its own "detail" replaces the
                // default text.
                body[key] = value;
            }
            return json_reply(200, body);
        }
        return json_reply(200, {{"ok", true}, {"server_time", 1765000000}});
    }
    // Known paths called with the wrong method, such as GET on the sign-in path, end here too.
    return json_reply(404, {{"detail", "Not found."}});
}

}  // namespace quillsong::testing
