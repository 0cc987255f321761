// The sign-in service end to end over loopback: interactive sign-in through the fake OAuth
// provider and the test browser, restore, refresh, sign-out and heartbeat against the fake
// account server, with the session database checked after each step.

#include "quillsong/application/services/auth_service.h"

#include "quillsong/application/dto/update_metadata.h"
#include "quillsong/common/logging.h"
#include "quillsong/config/settings.h"
#include "quillsong/user_data/data_dirs.h"
#include "account/account_test_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace quillsong {
namespace {

using testing::AccountTestEnv;
using testing::FakeAccountServer;
using testing::FakeOAuthProvider;

// Tests compare this with the whole reply, so an extra key such as a message would make them fail.
const Json kSignedOut = {{"ok", false}, {"reason", "signed_out"}};

// Binary mode keeps the bytes exactly as they are on disk. A file that cannot be opened gives an
// empty string, not an error, so the caller first asserts that a stored session exists.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// --- Interactive sign-in -------------------------------------------------------------------

TEST(AuthServiceSignIn, SavesTheServersSessionEncrypted) {
    AccountTestEnv env;
    auto service = env.service();
    const AuthResult result = service->start_sign_in();

    // ASSERT rather than EXPECT, because the lines below dereference the profile and the token,
    // which a failed sign-in does not fill.
    ASSERT_EQ(result.status, AuthStatus::kSuccess) << result.message;
    EXPECT_EQ(result.message, "OK");
    ASSERT_TRUE(result.profile);
    EXPECT_EQ(*result.profile, env.server.customer());
    ASSERT_TRUE(result.token);
    EXPECT_TRUE(env.server.is_valid_access_token(result.token->access_token));
    // The account server's reply carries no ID token, so the one in the result has to come from
    // the provider's step.
    EXPECT_EQ(result.token->id_token, env.google.last_id_token());
    // The fixed expiry that the fake server puts into its sign-in reply, passed through unchanged.
    EXPECT_EQ(result.token->expires_at, 1900000000);
    EXPECT_EQ(result.token->token_type, "Bearer");

    // Google's ID token went to the account server.
    const auto requests = env.server.requests();
    // One request is the whole exchange: the profile comes from the customer in the sign-in reply,
    // not from a second call to the profile address.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/auth/google/");
    EXPECT_EQ(requests[0].body, Json({{"id_token", env.google.last_id_token()}}));

    const auto stored = env.stored();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->access_token, result.token->access_token);
    EXPECT_EQ(stored->refresh_token, result.token->refresh_token);
    EXPECT_EQ(stored->id_token, env.google.last_id_token());
    EXPECT_EQ(stored->customer, env.server.customer());
    // The file never holds a token in the clear.
    const std::string bytes = file_bytes(env.session_db());
    // The three values are searched for in the raw file, past the repository that would decrypt
    // them on reading.
    for (const std::string& secret :
         {result.token->access_token, *result.token->refresh_token, env.google.last_id_token()}) {
        EXPECT_EQ(bytes.find(secret), std::string::npos);
    }
    ASSERT_TRUE(service->get_last_result());
    EXPECT_EQ(service->get_last_result()->status, AuthStatus::kSuccess);
}

// A refusal by the account server is kFailure, while a problem before the server is asked is
// kError. The message joins the HTTP status and the reply's detail: 403 and "inactive" give
// "(403): inactive".
TEST(AuthServiceSignIn, RefusedWith403IsAFailureAndSavesNothing) {
    AccountTestEnv env;
    env.server.refuse_sign_in(std::make_pair(403, Json{{"detail", "inactive"}}));
    auto service = env.service();
    const AuthResult result = service->start_sign_in();
    EXPECT_EQ(result.status, AuthStatus::kFailure);
    EXPECT_EQ(result.message, "Backend authentication failed (403): inactive");
    EXPECT_FALSE(result.token);
    EXPECT_FALSE(env.stored());
    // A failed attempt is remembered as the last result too, not just a successful one.
    EXPECT_EQ(service->get_last_result()->message, result.message);
}

TEST(AuthServiceSignIn, OtherRefusalsAndServerTrouble) {
    // Plain texts in the table: GCC 12 warns falsely about std::string members of a table's rows.
    struct Case {
        const char* name;
        std::optional<std::pair<int, Json>> refusal;
        int scripted_status;  // 0: nothing scripted
        const char* scripted_body;
        const char* expected;
    };
    // The rows fix how the text after the status is chosen: the value of an error key, the whole
    // reply as compact JSON when it has no known key, and a fixed sentence when the body is not
    // JSON.
    const std::vector<Case> cases = {
        {"error key", std::make_pair(400, Json{{"error", "bad id token"}}), 0, "",
         "Backend authentication failed (400): bad id token"},
        {"whole reply", std::make_pair(409, Json{{"reason", "duplicate"}}), 0, "",
         R"(Backend authentication failed (409): {"reason":"duplicate"})"},
        {"not JSON", std::nullopt, 502, "<html>gateway</html>",
         "Backend authentication failed (502): Invalid server response."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccountTestEnv env;
        // The last row passes nullopt, which leaves the fake's normal sign-in in place, so its
        // trouble comes from the scripted reply alone.
        env.server.refuse_sign_in(c.refusal);
        // A scripted reply is taken before the fake's own logic runs, so the 502 is sent although
        // the ID token would have been accepted.
        if (c.scripted_status != 0) {
            env.server.script("/api/auth/google/", {c.scripted_status, c.scripted_body, {}});
        }
        const AuthResult result = env.service()->start_sign_in();
        EXPECT_EQ(result.status, AuthStatus::kFailure);
        EXPECT_EQ(result.message, c.expected);
        EXPECT_FALSE(env.stored());
    }

    AccountTestEnv env;
    // No HTTP reply arrives here, so the status in the message is 0. It is still kFailure, like a
    // refusal, because the provider's step had already succeeded.
    const AuthResult down = env.service(FakeAccountServer::refused_base_url())->start_sign_in();
    EXPECT_EQ(down.status, AuthStatus::kFailure);
    EXPECT_EQ(down.message,
              "Backend authentication failed (0): Cannot reach authentication server.");
}

// The ID token is what the account server exchanges for a session, so sign-in stops with kError
// before any request when the provider returns none.
TEST(AuthServiceSignIn, WithoutAnIdTokenTheServerIsNotAsked) {
    AccountTestEnv env;
    env.google.set_send_id_token(false);
    const AuthResult result = env.service()->start_sign_in();
    EXPECT_EQ(result.status, AuthStatus::kError);
    EXPECT_EQ(result.message,
              "Google OAuth succeeded but id_token is missing. Ensure scopes include 'openid'.");
    EXPECT_TRUE(env.server.requests().empty());
}

TEST(AuthServiceSignIn, ProviderFailuresPassThrough) {
    AccountTestEnv env;
    // The provider sends back a state other than the one it was given, so the sign-in must be
    // dropped before the account server hears of it.
    env.google.set_consent(FakeOAuthProvider::Consent::kWrongState);
    auto service = env.service();
    AuthResult result = service->start_sign_in();
    EXPECT_EQ(result.status, AuthStatus::kError);
    // Just a fragment is compared, so the rest of the provider's wording may change without
    // breaking this test.
    EXPECT_NE(result.message.find("state mismatch"), std::string::npos);
    EXPECT_TRUE(env.server.requests().empty());

    // A provider that cannot start: its message becomes the error.
    auto unconfigured = std::make_shared<GoogleAuthProvider>(std::string(), std::string("s"));
    // An empty client id makes the provider fail at the start. The service is built by hand
    // because env.service() would bring the environment's own provider.
    AuthService bare(unconfigured, AuthApiClient(env.server.base_url()), env.session_db());
    result = bare.start_sign_in();
    EXPECT_EQ(result.status, AuthStatus::kError);
    EXPECT_EQ(result.message,
              "GOOGLE_CLIENT_ID is not set. Add it to .env or pass it to GoogleAuthProvider.");
    EXPECT_EQ(bare.get_last_result()->message, result.message);
}

// With no customer in the server's reply, the provider's profile takes its place both in the
// result and in the stored row, so a later start can still show who is signed in.
TEST(AuthServiceSignIn, WithoutACustomerGooglesProfileIsUsed) {
    AccountTestEnv env;
    env.server.set_send_customer(false);
    env.google.set_profile({{"email", "g@example.com"}, {"name", "From Google"}});
    const AuthResult result = env.service()->start_sign_in();
    ASSERT_EQ(result.status, AuthStatus::kSuccess);
    EXPECT_EQ(result.profile->at("email"), "g@example.com");
    EXPECT_EQ(env.stored()->customer->at("name"), "From Google");
}

// --- Restore and refresh ------------------------------------------------------------------

TEST(AuthServiceRestore, ValidTokenOneProfileCheckAndTheRowRewritten) {
    AccountTestEnv env;
    const auto session = env.seed_session();
    // Read before the restore, because the restore rewrites the row along with its time.
    const double saved_before = *env.stored()->saved_at;
    const Json result = env.service()->try_restore_session();

    EXPECT_EQ(result.at("ok"), true);
    EXPECT_EQ(result.at("access_token"), session.access_token);
    EXPECT_EQ(result.at("customer"), env.server.customer());
    // A token that the server still accepts costs a single profile request and no refresh.
    EXPECT_EQ(env.server.calls(), std::vector<std::string>{"GET /api/auth/me/"});
    const auto stored = env.stored();
    EXPECT_EQ(stored->access_token, session.access_token);
    EXPECT_EQ(stored->refresh_token, session.refresh_token);
    EXPECT_EQ(stored->customer, env.server.customer());
    // Not strictly greater, since both saves can fall on the same clock reading.
    EXPECT_GE(*stored->saved_at, saved_before);
}

// Runs twice, because a server may or may not send a new refresh token with the new access token,
// and the stored row must end up usable in both cases.
TEST(AuthServiceRestore, ExpiredTokenIsRefreshed) {
    for (const bool rotate : {true, false}) {
        SCOPED_TRACE(rotate ? "new refresh token" : "refresh token kept");
        AccountTestEnv env;
        env.server.set_rotate_refresh_tokens(rotate);
        const auto session = env.seed_session();
        // Clears the access tokens the fake accepts but leaves its refresh tokens, so the profile
        // check gets 401 and the refresh that follows can succeed.
        env.server.expire_access_tokens();
        const Json result = env.service()->try_restore_session();

        ASSERT_EQ(result.at("ok"), true) << result.dump();
        // The order matters: the old token is rejected, a new one is fetched, and the new one is
        // checked against the profile address before the restore counts as done.
        EXPECT_EQ(env.server.calls(),
                  (std::vector<std::string>{"GET /api/auth/me/", "POST /api/auth/refresh/",
                                            "GET /api/auth/me/"}));
        const std::string new_access = result.at("access_token");
        EXPECT_NE(new_access, session.access_token);
        EXPECT_TRUE(env.server.is_valid_access_token(new_access));
        const auto stored = env.stored();
        EXPECT_EQ(stored->access_token, new_access);
        if (rotate) {
            EXPECT_NE(stored->refresh_token, session.refresh_token);
            EXPECT_TRUE(env.server.is_valid_refresh_token(*stored->refresh_token));
        } else {
            // Without rotation the fake's refresh reply has no refresh_token key. Saving that
            // absence over the old value would leave the session unable to refresh next time.
            EXPECT_EQ(stored->refresh_token, session.refresh_token);
        }
        // The refresh reply has no ID token either, so the one already stored must survive the
        // rewrite.
        EXPECT_EQ(stored->id_token, "google-id-token");
    }
}

// Not reaching the server says nothing about whether the session is still good, so restore reports
// an error with a readable message and leaves the row alone.
TEST(AuthServiceRestore, NetworkTroubleKeepsTheSession) {
    struct Case {
        const char* name;
        bool refused;
        std::string expected;
    };
    for (const Case& c :
         {Case{"server down", true,
               "Server temporarily unavailable. Please check your internet connection and try "
               "again."},
          Case{"read time-out", false,
               "Server is taking too long to respond. Please try again later."}}) {
        SCOPED_TRACE(c.name);
        AccountTestEnv env;
        const auto session = env.seed_session();
        // The fake holds this reply back for 20 seconds, longer than the client in the second row
        // is willing to wait. The first row never reads it, because its service talks to a port
        // where nothing listens.
        env.server.script("/api/auth/me/", {200, "{}", std::chrono::seconds(20)});
        // The 1 is the short time limit that makes the client give up during the scripted delay.
        const auto service =
            c.refused ? env.service(FakeAccountServer::refused_base_url()) : env.service({}, 1);
        const Json result = service->try_restore_session();
        EXPECT_EQ(result, Json({{"ok", false}, {"reason", "error"}, {"message", c.expected}}));
        ASSERT_TRUE(env.stored());
        // The token is compared as well, so a row that was kept but overwritten would also fail.
        EXPECT_EQ(env.stored()->access_token, session.access_token);
    }
}

// After a 401 with no refresh token there is nothing left to try, so restore deletes the row
// without sending a second request.
TEST(AuthServiceRestore, RejectedTokenWithoutRefreshTokenSignsOut) {
    AccountTestEnv env;
    env.seed_session(/*with_refresh=*/false);
    env.server.expire_access_tokens();
    EXPECT_EQ(env.service()->try_restore_session(), kSignedOut);
    EXPECT_EQ(env.server.calls(), std::vector<std::string>{"GET /api/auth/me/"});
    EXPECT_FALSE(env.stored());
}

// Once the access token has been rejected, a refresh that gets an unusable answer ends the
// session, even when that answer is a 500. The same 500 on the first profile check would keep it.
TEST(AuthServiceRestore, FailedRefreshSignsOut) {
    struct Case {
        const char* name;
        FakeAccountServer::Reply refresh_reply;
    };
    // The last row answers 200, which shows that the status alone is not enough: the body must
    // also parse.
    for (const Case& c : {Case{"refresh answered 500", {500, R"({"detail": "boom"})", {}}},
                          Case{"refresh answered 401", {401, R"({"detail": "expired"})", {}}},
                          Case{"refresh not JSON", {200, "<html>", {}}}}) {
        SCOPED_TRACE(c.name);
        AccountTestEnv env;
        env.seed_session();
        env.server.expire_access_tokens();
        env.server.script("/api/auth/refresh/", c.refresh_reply);
        EXPECT_EQ(env.service()->try_restore_session(), kSignedOut);
        EXPECT_FALSE(env.stored());
    }
}

TEST(AuthServiceRestore, FailedCheckAfterRefreshSignsOut) {
    AccountTestEnv env;
    env.seed_session();
    env.server.expire_access_tokens();
    // Replies scripted for one path are used in order: the first check gets the 401, the second
    // gets the 503. The refresh between them is not scripted and succeeds, so the sign-out is due
    // to the second check.
    env.server.script("/api/auth/me/", {401, R"({"detail": "expired"})", {}});
    env.server.script("/api/auth/me/", {503, R"({"detail": "down"})", {}});
    EXPECT_EQ(env.service()->try_restore_session(), kSignedOut);
    EXPECT_FALSE(env.stored());
}

// Unlike a 401, these answers do not start a refresh or delete the row. They are reported with
// reason "error".
TEST(AuthServiceRestore, OtherAnswersAreErrorsAndKeepTheSession) {
    struct Case {  // plain texts: see AuthServiceSignIn.OtherRefusalsAndServerTrouble
        int status;
        const char* body;
        const char* expected;
    };
    // The message depends on the answer: a body that is not JSON gets a fixed text, a 500 gets a
    // general one that hides "db down", and a 403 shows the server's own detail.
    for (const Case& c :
         {Case{418, "<html>teapot</html>", "Invalid server response."},
          Case{500, R"({"detail": "db down"})",
               "Authentication server encountered an error. Please try again later."},
          Case{403, R"({"detail": "inactive"})", "inactive"}}) {
        SCOPED_TRACE(c.expected);
        AccountTestEnv env;
        env.seed_session();
        env.server.script("/api/auth/me/", {c.status, c.body, {}});
        EXPECT_EQ(env.service()->try_restore_session(),
                  Json({{"ok", false}, {"reason", "error"}, {"message", c.expected}}));
        EXPECT_TRUE(env.stored());
    }
}

TEST(AuthServiceRestore, NothingUsableStoredIsSignedOutWithoutARequest) {
    AccountTestEnv env;
    EXPECT_EQ(env.service()->try_restore_session(), kSignedOut);
    // A session sealed on another machine reads as an empty access token.
    SessionRepository(env.session_db()).save_session("", "refresh", std::nullopt);
    EXPECT_EQ(env.service()->try_restore_session(), kSignedOut);
    // Covers both restores above, since they share one fake server.
    EXPECT_TRUE(env.server.requests().empty());
}

// Calls the refresh directly, without the profile check that restore makes first. A missing
// refresh token is signed_out, an unreachable server is an error that keeps the row.
TEST(AuthServiceRefresh, NeedsARefreshTokenAndKeepsTheSessionOnServerTrouble) {
    AccountTestEnv env;
    env.seed_session(/*with_refresh=*/false);
    EXPECT_EQ(env.service()->refresh_session(), kSignedOut);
    EXPECT_TRUE(env.server.requests().empty());

    env.seed_session();
    const Json down = env.service(FakeAccountServer::refused_base_url())->refresh_session();
    EXPECT_EQ(down.at("reason"), "error");
    EXPECT_TRUE(env.stored());

    // The refresh token from the failed attempt still works, because that attempt never reached
    // the fake server.
    const Json refreshed = env.service()->refresh_session();
    EXPECT_EQ(refreshed.at("ok"), true);
    EXPECT_EQ(env.stored()->access_token, refreshed.at("access_token"));
}

// --- Sign-out --------------------------------------------------------------------------------

TEST(AuthServiceSignOut, TellsTheServerAndAlwaysForgetsTheSession) {
    AccountTestEnv env;
    auto service = env.service();
    ASSERT_EQ(service->start_sign_in().status, AuthStatus::kSuccess);
    // Must be read before sign_out(), which deletes the row it comes from.
    const std::string refresh = *env.stored()->refresh_token;
    // Drops the sign-in request, so the list checked below holds nothing but what sign-out sent.
    env.server.clear_requests();

    EXPECT_EQ(service->sign_out(), Json({{"ok", true}}));
    EXPECT_EQ(env.server.calls(), std::vector<std::string>{"POST /api/auth/logout/"});
    EXPECT_EQ(env.server.requests()[0].body, Json({{"refresh_token", refresh}}));
    // The fake removes the token when it handles the logout, so this proves that the request took
    // effect and was not just sent.
    EXPECT_FALSE(env.server.is_valid_refresh_token(refresh));
    EXPECT_FALSE(env.stored());
    // Sign-out also clears the remembered sign-in result, so the service no longer reports the
    // earlier success.
    EXPECT_FALSE(service->get_last_result());
}

// Signing out locally must not depend on the server. When the server refuses or cannot be reached,
// the reply stays ok, gains a warning with the reason, and the row is deleted all the same.
TEST(AuthServiceSignOut, UnconfirmedSignOutWarnsButSignsOut) {
    struct Case {  // plain texts: see AuthServiceSignIn.OtherRefusalsAndServerTrouble
        const char* name;
        bool refused;
        int status;  // 0: nothing scripted
        const char* body;
        const char* warning;
    };
    for (const Case& c :
         {Case{"server says no", false, 400, R"({"detail": "Unknown refresh token"})",
               "Unknown refresh token"},
          Case{"server down", true, 0, "",
               "Server temporarily unavailable. Please check your internet connection and try "
               "again."}}) {
        SCOPED_TRACE(c.name);
        AccountTestEnv env;
        env.seed_session();
        if (c.status != 0) {
            env.server.script("/api/auth/logout/", {c.status, c.body, {}});
        }
        const auto service =
            c.refused ? env.service(FakeAccountServer::refused_base_url()) : env.service();
        EXPECT_EQ(service->sign_out(), Json({{"ok", true}, {"warning", c.warning}}));
        EXPECT_FALSE(env.stored());
    }

    // The call itself failing (an unusable address) gives the fixed warning.
    AccountTestEnv env;
    env.seed_session();
    // An address scheme the client cannot use fails before there is any answer to quote, hence the
    // fixed text instead of a server or network message.
    EXPECT_EQ(env.service("ftp://127.0.0.1:1")->sign_out(),
              Json({{"ok", true}, {"warning", "Remote logout failed"}}));
    EXPECT_FALSE(env.stored());
}

// The logout request identifies the session by its refresh token, so without one there is nothing
// to send. The reply carries no warning, because nothing went wrong.
TEST(AuthServiceSignOut, WithoutARefreshTokenNoRequestIsMade) {
    AccountTestEnv env;
    env.seed_session(/*with_refresh=*/false);
    EXPECT_EQ(env.service()->sign_out(), Json({{"ok", true}}));
    EXPECT_TRUE(env.server.requests().empty());
    EXPECT_FALSE(env.stored());
    EXPECT_EQ(env.service()->sign_out(), Json({{"ok", true}}));  // nothing stored at all
}

// --- Heartbeat -------------------------------------------------------------------------------

TEST(AuthServiceHeartbeat, NoSessionIsSignedOut) {
    AccountTestEnv env;
    // Heartbeat replies use code and detail, not the reason and message of restore and refresh, so
    // the two shapes cannot be compared with the same constant.
    EXPECT_EQ(env.service()->heartbeat(),
              Json({{"ok", false}, {"code", "SIGNED_OUT"}, {"detail", "Not signed in."}}));
    EXPECT_TRUE(env.server.requests().empty());
}

TEST(AuthServiceHeartbeat, OkReturnsTheServersReplyUnchanged) {
    AccountTestEnv env;
    const auto session = env.seed_session();
    const Json reply = env.service()->heartbeat();
    // The server_time is a fixed value in the fake's reply. Comparing the whole object shows that
    // the service neither adds nor drops a key.
    EXPECT_EQ(reply, Json({{"ok", true}, {"server_time", 1765000000}}));
    const auto requests = env.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/auth/heartbeat/");
    EXPECT_EQ(requests[0].authorization, "Bearer " + session.access_token);
    EXPECT_EQ(requests[0].body.at("app_version"), config::constants().APP_VERSION);
    const std::string hash = requests[0].body.at("machine_hash");
    // The machine is sent as 64 lowercase hexadecimal digits.
    EXPECT_EQ(hash.size(), 64u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Computed a second time here, so the value must be stable from call to call.
    EXPECT_EQ(hash, AuthService::device_hash());
}

TEST(AuthServiceHeartbeat, Rejected401ThenRefreshedReturnsTheSecondReply) {
    AccountTestEnv env;
    const auto session = env.seed_session();
    env.server.expire_access_tokens();
    const Json reply = env.service()->heartbeat();
    EXPECT_EQ(reply.at("ok"), true);
    // A rejected beat goes through the refresh and the profile check, as restore does, and is then
    // sent again. The caller sees just the second beat's reply.
    EXPECT_EQ(env.server.calls(),
              (std::vector<std::string>{"POST /api/auth/heartbeat/", "POST /api/auth/refresh/",
                                        "GET /api/auth/me/", "POST /api/auth/heartbeat/"}));
    const auto requests = env.server.requests();
    // Index 3 is the repeated beat. It must carry the refreshed token that was stored, since the
    // old one would be rejected again.
    EXPECT_EQ(requests[3].authorization, "Bearer " + env.stored()->access_token);
    EXPECT_NE(env.stored()->access_token, session.access_token);
}

TEST(AuthServiceHeartbeat, Rejected401WithoutRefreshIsUnknownAndTheNextBeatSignedOut) {
    AccountTestEnv env;
    env.seed_session();
    env.server.expire_access_tokens();
    // With the refresh tokens gone as well, the refresh that follows the 401 is itself rejected.
    env.server.revoke_refresh_tokens();
    auto service = env.service();
    // The detail is the text of the heartbeat's own 401, not the refresh's "Token is invalid or
    // expired". The row is already deleted, but this beat still says UNKNOWN, and SIGNED_OUT comes
    // with the next one.
    EXPECT_EQ(service->heartbeat(), Json({{"ok", false},
                                          {"code", "UNKNOWN"},
                                          {"detail", "Given token not valid for any token type"}}));
    EXPECT_FALSE(env.stored());
    EXPECT_EQ(service->heartbeat().at("code"), "SIGNED_OUT");
}

TEST(AuthServiceHeartbeat, RevokedDeletesTheSession) {
    AccountTestEnv env;
    env.seed_session();
    // The fake now answers a beat with 200 and the code SESSION_REVOKED, so it is the code in the
    // body, not the HTTP status, that deletes the row here.
    env.server.revoke_sessions();
    auto service = env.service();
    EXPECT_EQ(service->heartbeat(), Json({{"ok", false},
                                          {"code", "SESSION_REVOKED"},
                                          {"detail", "Session revoked by an administrator."}}));
    EXPECT_FALSE(env.stored());
    EXPECT_EQ(service->heartbeat(),
              Json({{"ok", false}, {"code", "SIGNED_OUT"}, {"detail", "Not signed in."}}));
}

TEST(AuthServiceHeartbeat, UpdateRequiredCarriesOnlyWhatTheServerSent) {
    AccountTestEnv env;
    env.seed_session();
    env.server.require_update(Json{{"download_url", "https://example.com/quillsong-2.0.exe"}});
    const Json reply = env.service()->heartbeat();
    // Of the optional fields just download_url was sent, and the reply does not invent the others.
    EXPECT_EQ(reply, Json({{"ok", false},
                           {"code", "UPDATE_REQUIRED"},
                           {"detail", "A newer version is required."},
                           {"download_url", "https://example.com/quillsong-2.0.exe"}}));
    EXPECT_TRUE(env.stored());  // an update demand does not sign out
    // The desktop reads the missing fields as empty.
    const UpdateMetadata metadata = UpdateMetadata::from_heartbeat(reply, "1.2.8");
    EXPECT_EQ(metadata.download_url, "https://example.com/quillsong-2.0.exe");
    EXPECT_EQ(metadata.latest_version, "");
    EXPECT_EQ(metadata.file_size_bytes, 0);
    // The reply has no such field: the demand for an update is itself enough to force it.
    EXPECT_TRUE(metadata.force_update);

    env.server.require_update(Json{{"latest_version", "2.0.0"},
                                   {"min_version", "1.5.0"},
                                   {"release_notes", "Faster."},
                                   {"file_size_bytes", 1234},
                                   {"sha256", "ab"},
                                   {"security_patch_level", "2026-12"}});
    const Json full = env.service()->heartbeat();
    EXPECT_EQ(full.at("download_url"), "");  // missing: empty, never absent
    EXPECT_EQ(full.at("latest_version"), "2.0.0");
    EXPECT_EQ(full.at("file_size_bytes"), 1234);
    EXPECT_EQ(full.at("security_patch_level"), "2026-12");
}

// The four answers run against one stored session, so the final check shows that none of them
// deleted it.
TEST(AuthServiceHeartbeat, NetworkTroubleAndOddAnswers) {
    AccountTestEnv env;
    env.seed_session();
    EXPECT_EQ(env.service(FakeAccountServer::refused_base_url())->heartbeat(),
              Json({{"ok", false},
                    {"code", "NETWORK_ERROR"},
                    {"detail",
                     "Server temporarily unavailable. Please check your internet connection and "
                     "try again."}}));
    // Scripted replies are used up one at a time, so this delay does not affect the beats further
    // down.
    env.server.script("/api/auth/heartbeat/", {200, "{}", std::chrono::seconds(20)});
    EXPECT_EQ(env.service({}, 1)->heartbeat(),
              Json({{"ok", false},
                    {"code", "NETWORK_ERROR"},
                    {"detail", "Server is taking too long to respond. Please try again later."}}));
    env.server.script("/api/auth/heartbeat/", {500, "oops", {}});
    EXPECT_EQ(env.service()->heartbeat(),
              Json({{"ok", false}, {"code", "UNKNOWN"}, {"detail", "Invalid server response."}}));
    // A code the service has no special handling for is passed on. As the reply has no detail, the
    // whole reply stands in for it, written again without the spaces that the server sent.
    env.server.script("/api/auth/heartbeat/",
                      {200, R"({"ok": false, "code": "RATE_LIMITED"})", {}});
    EXPECT_EQ(env.service()->heartbeat(),
              Json({{"ok", false},
                    {"code", "RATE_LIMITED"},
                    {"detail", R"({"ok":false,"code":"RATE_LIMITED"})"}}));
    EXPECT_TRUE(env.stored());
}

// --- Secrets stay out of the logs ------------------------------------------------------------

TEST(AuthServiceLogs, NoTokenValueIsEverLogged) {
    AccountTestEnv env;
    std::mutex mutex;
    std::string logged;
    // The sink writes to local variables by reference. The lock keeps the text intact when
    // messages arrive from more than one thread.
    set_log_sink([&](LogLevel, std::string_view logger, std::string_view message) {
        std::lock_guard lock(mutex);
        logged += std::string(logger) + ": " + std::string(message) + "\n";
    });
    // Filled as the run goes on, because each refresh replaces tokens that must be checked too.
    std::vector<std::string> secrets;
    {
        auto service = env.service();
        const AuthResult signed_in = service->start_sign_in();
        ASSERT_EQ(signed_in.status, AuthStatus::kSuccess);
        secrets = {signed_in.token->access_token, *signed_in.token->refresh_token,
                   env.google.last_id_token(), env.google.last_access_token()};
        // Forces the restore to refresh, so the code that handles new tokens logs during this run
        // as well.
        env.server.expire_access_tokens();
        secrets.push_back(service->try_restore_session().at("access_token").get<std::string>());
        env.server.expire_access_tokens();
        EXPECT_EQ(service->heartbeat().at("ok"), true);
        // The heartbeat refreshed again after the second expiry, so the stored tokens are new
        // values.
        secrets.push_back(env.stored()->access_token);
        secrets.push_back(*env.stored()->refresh_token);
        // Makes the server refuse the logout, which takes sign-out through its warning path while
        // ok stays true.
        env.server.revoke_refresh_tokens();
        EXPECT_EQ(service->sign_out().at("ok"), true);
        // And a run against a server that is down.
        env.seed_session();
        EXPECT_EQ(
            env.service(FakeAccountServer::refused_base_url())->try_restore_session().at("reason"),
            "error");
    }
    // Must come before the captured mutex and string go out of scope, or a later log message would
    // write to destroyed objects.
    set_log_sink({});
    // Without this the search below would pass on an empty log.
    EXPECT_FALSE(logged.empty());
    for (const std::string& secret : secrets) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << "logged: " << secret;
    }
    // The customer's address is expected in the log, which shows that the sign-in messages did
    // reach the sink.
    EXPECT_NE(logged.find("sokha@example.com"), std::string::npos);
}

// --- The program's own service ---------------------------------------------------------------

TEST(AuthServiceDefaults, UsesTheDataFolderAndTheEnvironment) {
    AccountTestEnv env;
    user_data::ensure_structure();
    // Leaves the variable unset for this test, so an id set on the developer's machine cannot
    // change the outcome.
    testing::ScopedEnv id("GOOGLE_CLIENT_ID", std::nullopt);
    AuthService service;
    EXPECT_EQ(service.sessions().db_path().filename(), "session.db");
    EXPECT_EQ(service.sessions().db_path().parent_path().filename(), "db");
    EXPECT_EQ(service.client().base_url(), config::constants().AUTH_API_BASE_URL);
    const AuthResult result = service.start_sign_in();
    EXPECT_EQ(result.status, AuthStatus::kError);
    EXPECT_EQ(result.message,
              "GOOGLE_CLIENT_ID is not set. Add it to .env or pass it to GoogleAuthProvider.");
    // An explicit client id wins over the environment.
    testing::ScopedEnv secret("GOOGLE_CLIENT_SECRET", std::nullopt);
    // The complaint moves on from the missing id to the missing secret, which shows that the given
    // id was accepted.
    AuthService with_id(std::string("given-id"));
    EXPECT_EQ(with_id.start_sign_in().message,
              "GOOGLE_CLIENT_SECRET is not set. Add it to .env or pass it to GoogleAuthProvider.");
}

}  // namespace
}  // namespace quillsong
