// The account server client against the loopback fake: requests as sent, the status-0 rules for
// refused connections and read time-outs, replies that are not JSON, and the user messages.

#include "quillsong/infrastructure/http/auth_api_client.h"

#include "quillsong/common/errors.h"
#include "quillsong/infrastructure/http/url.h"
#include "account/fakes/fake_account_server.h"

#include <gtest/gtest.h>

namespace quillsong {
namespace {

using testing::FakeAccountServer;

// Runs a whole session in order, each step using tokens from an earlier reply, and only then
// compares the server's log with what should have been sent. The order matters: the refresh
// replaces the refresh token, and the sign-out ends the new one.
TEST(AuthApiClient, SendsJsonBodiesAndBearerTokens) {
    FakeAccountServer server;
    // Trailing slashes of the base address are dropped.
    AuthApiClient client(server.base_url() + "//", 5);

    const AuthApiReply signed_in = client.sign_in_with_google("google-id-token");
    ASSERT_EQ(signed_in.status, 200);
    const std::string access = signed_in.body.at("access_token").get<std::string>();
    const std::string refresh = signed_in.body.at("refresh_token").get<std::string>();
    EXPECT_EQ(signed_in.body.at("customer").at("email"), "sokha@example.com");

    const AuthApiReply me = client.get_me(access);
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.body.at("customer").at("name"), "Sokha សុខា");

    const AuthApiReply beat =
        client.heartbeat(access, {{"machine_hash", "abc"}, {"app_version", "1.2.8"}});
    EXPECT_EQ(beat.status, 200);
    EXPECT_EQ(beat.body.at("ok"), true);

    const AuthApiReply refreshed = client.refresh(refresh);
    EXPECT_EQ(refreshed.status, 200);
    EXPECT_NE(refreshed.body.at("access_token"), access);

    // The fake rotates refresh tokens by default, so the one from the sign-in was used up by the
    // refresh above. Signing out with it would be answered with 400.
    const AuthApiReply logout = client.logout(refreshed.body.at("refresh_token"));
    EXPECT_EQ(logout.status, 200);

    const auto requests = server.requests();
    // An assertion rather than an expectation, since the indexing below would run past the end of
    // a shorter log.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/auth/google/");
    // The whole body is compared, so an extra field sent by the client fails the test as surely as
    // a missing one.
    EXPECT_EQ(requests[0].body, Json({{"id_token", "google-id-token"}}));
    // Sign-in and refresh prove themselves by the token in the body, so no Authorization header
    // may be sent; the fake records an absent header as "".
    EXPECT_EQ(requests[0].authorization, "");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].path, "/api/auth/me/");
    EXPECT_EQ(requests[1].authorization, "Bearer " + access);
    EXPECT_EQ(requests[2].path, "/api/auth/heartbeat/");
    EXPECT_EQ(requests[2].authorization, "Bearer " + access);
    EXPECT_EQ(requests[2].body, Json({{"machine_hash", "abc"}, {"app_version", "1.2.8"}}));
    EXPECT_EQ(requests[3].path, "/api/auth/refresh/");
    EXPECT_EQ(requests[3].body, Json({{"refresh_token", refresh}}));
    EXPECT_EQ(requests[3].authorization, "");
    EXPECT_EQ(requests[4].path, "/api/auth/logout/");
}

// A 401 is returned as an ordinary reply, not thrown. The fake's own "detail" text stays in the
// body, while the user message is a fixed sentence that does not quote it.
TEST(AuthApiClient, ErrorStatusesComeBackWithTheirReply) {
    FakeAccountServer server;
    AuthApiClient client(server.base_url(), 5);
    const AuthApiReply me = client.get_me("not-a-token");
    EXPECT_EQ(me.status, 401);
    EXPECT_TRUE(me.body.contains("detail"));
    EXPECT_EQ(AuthApiClient::normalize_error(me.status, me.body),
              "Session expired. Please sign in again.");
}

TEST(AuthApiClient, RefusedConnectionIsStatusZeroAndNeverThrows) {
    AuthApiClient client(FakeAccountServer::refused_base_url(), 5);
    const AuthApiReply reply = client.get_me("token");
    EXPECT_EQ(reply.status, 0);
    // No server produced this body: the client fills in "detail" itself, and the category and user
    // message below are worked out from status 0 together with that text.
    EXPECT_EQ(reply.body, Json({{"detail", "Cannot reach authentication server."}}));
    EXPECT_EQ(AuthApiClient::error_category(reply.status, reply.body), "connection_error");
    EXPECT_EQ(AuthApiClient::normalize_error(reply.status, reply.body),
              "Server temporarily unavailable. Please check your internet connection and try "
              "again.");
}

TEST(AuthApiClient, ReadTimeOutIsStatusZeroWithTheTimeOutDetail) {
    FakeAccountServer server;
    // The answer is held back for 20 seconds while the client waits only 1, so the client must
    // give up first. The test does not last the full 20 seconds, because the fake's destructor
    // releases the delayed answer.
    server.script("/api/auth/me/", {200, R"({"customer": {}})", std::chrono::seconds(20)});
    AuthApiClient client(server.base_url(), 1);
    const AuthApiReply reply = client.get_me("token");
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.body, Json({{"detail", "Authentication server timed out."}}));
    EXPECT_EQ(AuthApiClient::error_category(reply.status, reply.body), "timeout");
    EXPECT_EQ(AuthApiClient::normalize_error(reply.status, reply.body),
              "Server is taking too long to respond. Please try again later.");
}

TEST(AuthApiClient, RepliesThatAreNotJsonObjectsKeepTheirStatus) {
    FakeAccountServer server;
    // The three replies queue up for the same path and are used one per call, in this order: text
    // that is not JSON, valid JSON that is an array instead of an object, and an empty body.
    server.script("/api/auth/me/", {502, "<html>Bad gateway</html>", {}});
    server.script("/api/auth/me/", {200, "[1, 2, 3]", {}});
    server.script("/api/auth/me/", {200, "", {}});
    AuthApiClient client(server.base_url(), 5);
    // The status must come through untouched even though the body is replaced, so a caller can
    // meet status 200 with only a "detail" and cannot take 200 as proof that the expected fields
    // are there.
    for (int expected : {502, 200, 200}) {
        const AuthApiReply reply = client.get_me("token");
        EXPECT_EQ(reply.status, expected);
        EXPECT_EQ(reply.body, Json({{"detail", "Invalid server response."}}));
    }
}

// The constructor accepts a bad address; the exception comes with the first request. It is also
// kept apart from network trouble, which would be reported as status 0 instead of being thrown.
TEST(AuthApiClient, AnUnusableAddressIsAnInvalidArgument) {
    // Another scheme, and plain HTTP beyond this machine (tokens would travel in the clear).
    for (const char* base : {"ftp://127.0.0.1:1", "http://example.com", "http://10.0.0.1:8000"}) {
        SCOPED_TRACE(base);
        AuthApiClient client(base, 1);
        EXPECT_THROW(client.get_me("token"), InvalidArgumentError);
    }
    // HTTPS may name any host, plain HTTP only a loopback one. The rows also cover upper-case
    // scheme and host, the bracketed IPv6 form, and a user name before the "@", which must not be
    // mistaken for the host.
    for (const char* allowed :
         {"https://accounts.example.com/api", "http://127.0.0.1:8000", "HTTP://LOCALHOST:8000/x",
          "http://[::1]:8000", "http://user@127.0.0.1:1/"}) {
        EXPECT_TRUE(http::is_allowed_address(allowed)) << allowed;
    }
    // The first four carry a loopback name or address in a place that does not make it the host:
    // as the leading labels of a longer name, in the query, or as the user part before "@". A
    // plain text search would let them through. The last has no scheme.
    for (const char* refused :
         {"http://127.0.0.1.evil.com/", "http://localhost.example/", "http://evil.com/?127.0.0.1",
          "http://127.0.0.1@evil.com/", "file:///etc/passwd", "127.0.0.1:8000"}) {
        EXPECT_FALSE(http::is_allowed_address(refused)) << refused;
    }
}

// Feeds each status and body to both functions, so the category that code branches on and the
// sentence the user reads are held to the same table.
TEST(AuthApiClient, NormalizeErrorRules) {
    struct Case {
        int status;
        Json body;
        const char* category;
        std::string message;
    };
    // Status 0 is split by its "detail": "TIMED OUT" in capitals still counts as a time-out, and
    // no detail at all means a connection error. 401 and the 5xx rows ignore the server's text.
    // The other statuses show the first thing usable: a non-empty "detail", then "error", then the
    // whole body as JSON. So 400 with an empty detail gives "bad_request", and a detail that is an
    // object is written out as JSON.
    const std::vector<Case> cases = {
        {0,
         {{"detail", "Authentication server TIMED OUT."}},
         "timeout",
         AuthApiClient::kTimeoutMessage},
        {0,
         {{"detail", "Cannot reach authentication server."}},
         "connection_error",
         AuthApiClient::kConnectionErrorMessage},
        {0, Json::object(), "connection_error", AuthApiClient::kConnectionErrorMessage},
        {401, {{"detail", "whatever"}}, "unauthorized", AuthApiClient::kUnauthorizedMessage},
        {500, Json::object(), "server_error", AuthApiClient::kServerErrorMessage},
        {503, {{"detail", "maintenance"}}, "server_error", AuthApiClient::kServerErrorMessage},
        {403, {{"detail", "inactive"}}, "unknown", "inactive"},
        {400, {{"detail", ""}, {"error", "bad_request"}}, "unknown", "bad_request"},
        {422, {{"detail", {{"field", "id_token"}}}}, "unknown", R"({"field":"id_token"})"},
        {409, {{"reason", "conflict"}}, "unknown", R"({"reason":"conflict"})"},
        // A reply written out whole never shows token values.
        {400,
         {{"access_token", "s3cr3t"}, {"nested", {{"refresh_token", "r3fr3sh"}}}},
         "unknown",
         R"({"access_token":"***","nested":{"refresh_token":"***"}})"},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, as the expectations sit in a shared loop.
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body.dump());
        EXPECT_EQ(AuthApiClient::error_category(c.status, c.body), c.category);
        EXPECT_EQ(AuthApiClient::normalize_error(c.status, c.body), c.message);
    }
}

}  // namespace
}  // namespace quillsong
