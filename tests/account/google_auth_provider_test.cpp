// The installed-application flow against the fake OAuth provider, with the test browser playing
// the user's browser: consent address, loopback listener, state check, code exchange and profile.

#include "quillsong/infrastructure/auth/google_auth_provider.h"

#include "quillsong/common/errors.h"
#include "quillsong/infrastructure/auth/loopback_redirect_listener.h"
#include "account/fakes/fake_oauth_provider.h"
#include "account/fakes/test_browser.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>

namespace quillsong {
namespace {

using testing::FakeOAuthProvider;
using testing::TestBrowser;

// Points a provider at the fake with matching credentials. An empty opener leaves the choice to
// the process-wide one, and the default wait of 20 seconds keeps a flow that gets no answer from
// hanging the test run.
GoogleAuthProvider provider_for(
    const FakeOAuthProvider& fake, BrowserOpener opener,
    std::chrono::milliseconds answer_timeout = std::chrono::seconds(20)) {
    GoogleAuthOptions options;
    options.endpoints = fake.endpoints();
    options.open_browser = std::move(opener);
    options.answer_timeout = answer_timeout;
    return GoogleAuthProvider(fake.client_id(), fake.client_secret(), options);
}

TEST(GoogleAuthProvider, StartAuthNeedsClientIdThenSecret) {
    GoogleAuthProvider no_id(std::string(), std::string("secret"));
    try {
        no_id.start_auth();
        FAIL();
    } catch (const RuntimeError& error) {
        EXPECT_STREQ(error.what(),
                     "GOOGLE_CLIENT_ID is not set. Add it to .env or pass it to "
                     "GoogleAuthProvider.");
    }
    GoogleAuthProvider no_secret(std::string("id"), std::string());
    try {
        no_secret.start_auth();
        FAIL();
    } catch (const RuntimeError& error) {
        EXPECT_STREQ(error.what(),
                     "GOOGLE_CLIENT_SECRET is not set. Add it to .env or pass it to "
                     "GoogleAuthProvider.");
    }
    GoogleAuthProvider both(std::string("id"), std::string("secret"));
    EXPECT_NO_THROW(both.start_auth());
    // This provider reports a misuse as an error result rather than an exception, unlike the
    // missing settings above.
    const AuthResult verify = both.verify_identity("code");
    EXPECT_EQ(verify.status, AuthStatus::kError);
    EXPECT_EQ(verify.message, "Use handle_callback() instead");
}

TEST(GoogleAuthProvider, FullFlowWithPkceAndState) {
    FakeOAuthProvider fake;
    TestBrowser browser;
    GoogleAuthProvider provider = provider_for(fake, browser.opener());
    provider.start_auth();
    // In kFollow mode the whole trip through consent page and redirect happens inside the opener,
    // on this thread. The provider's listener must therefore be answering on another thread before
    // the browser is opened, or the visit would get no page.
    const AuthResult result = provider.handle_callback("");

    ASSERT_EQ(result.status, AuthStatus::kSuccess) << result.message;
    EXPECT_EQ(result.message, "OK");
    ASSERT_TRUE(result.token);
    EXPECT_EQ(result.token->access_token, fake.last_access_token());
    EXPECT_EQ(result.token->id_token, fake.last_id_token());
    EXPECT_TRUE(result.token->refresh_token);
    EXPECT_EQ(result.token->token_type, "Bearer");
    // The fake sends expires_in 3599, but the provider leaves the expiry time unset.
    EXPECT_FALSE(result.token->expires_at);
    ASSERT_TRUE(result.profile);
    EXPECT_EQ(result.profile->at("email"), "sokha@example.com");

    const auto params = fake.last_authorization_params();
    EXPECT_EQ(params.at("response_type"), "code");
    EXPECT_EQ(params.at("client_id"), fake.client_id());
    EXPECT_EQ(params.at("code_challenge_method"), "S256");
    EXPECT_EQ(params.at("code_challenge").size(), 43u);  // unpadded Base64 of 32 bytes
    EXPECT_GE(params.at("state").size(), 43u);
    EXPECT_EQ(params.at("prompt"), "consent");
    EXPECT_EQ(params.at("access_type"), "offline");
    EXPECT_EQ(params.at("scope"),
              "openid https://www.googleapis.com/auth/userinfo.profile "
              "https://www.googleapis.com/auth/userinfo.email");
    EXPECT_EQ(params.at("redirect_uri").rfind("http://127.0.0.1:", 0), 0u);

    // The browser was sent back to the listener and shown the short page.
    EXPECT_EQ(browser.visited().size(), 2u);
    EXPECT_EQ(browser.last_status(), 200);
    EXPECT_NE(browser.last_page().find("Sign-in complete"), std::string::npos);
    EXPECT_EQ(fake.token_requests(), 1);

    // The listener has stopped: the redirect address no longer answers.
    httplib::Client again(
        params.at("redirect_uri").substr(0, params.at("redirect_uri").size() - 1));
    again.set_connection_timeout(2, 0);
    // A result is false only when no response came at all; an error status such as 404 would still
    // count as an answer.
    EXPECT_FALSE(again.Get("/?state=x&code=y"));
}

TEST(GoogleAuthProvider, EachFlowDrawsItsOwnStateAndVerifier) {
    FakeOAuthProvider fake;
    // The visit now runs beside handle_callback(), as with a real browser. The browser is declared
    // after the fake, so it is destroyed first and joins its visits while the server still runs.
    TestBrowser browser(TestBrowser::Mode::kFollowInBackground);
    GoogleAuthProvider provider = provider_for(fake, browser.opener());
    ASSERT_EQ(provider.handle_callback("").status, AuthStatus::kSuccess);
    const auto first = fake.last_authorization_params();
    // Using the same provider again shows that the values are drawn per call, not once per object.
    ASSERT_EQ(provider.handle_callback("").status, AuthStatus::kSuccess);
    const auto second = fake.last_authorization_params();
    EXPECT_NE(first.at("state"), second.at("state"));
    EXPECT_NE(first.at("code_challenge"), second.at("code_challenge"));
}

TEST(GoogleAuthProvider, AWrongStateIsRefusedAndItsCodeNeverExchanged) {
    FakeOAuthProvider fake;
    fake.set_consent(FakeOAuthProvider::Consent::kWrongState);
    TestBrowser browser;
    GoogleAuthProvider provider = provider_for(fake, browser.opener());
    const AuthResult result = provider.handle_callback("");
    EXPECT_EQ(result.status, AuthStatus::kError);
    EXPECT_NE(result.message.find("state mismatch"), std::string::npos) << result.message;
    EXPECT_FALSE(result.token);
    EXPECT_EQ(browser.last_status(), 400);
    EXPECT_NE(browser.last_page().find("refused"), std::string::npos);
    // The fake did issue a usable code, so a count of 0 shows that the state is checked before any
    // exchange.
    EXPECT_EQ(fake.token_requests(), 0);
}

TEST(GoogleAuthProvider, FlowFailuresBecomeErrorResults) {
    struct Case {
        const char* name;
        FakeOAuthProvider::Consent consent;
        int token_status;
        std::string expected_message;
    };
    // In the first row the browser brings back an error and no code. In the second the code
    // arrives, and the message is built from the forced status 500 and the two error fields of the
    // fake's JSON.
    const std::vector<Case> cases = {
        {"consent denied", FakeOAuthProvider::Consent::kDeny, 0,
         "Google sign-in was not completed: access_denied"},
        {"token endpoint down", FakeOAuthProvider::Consent::kGrant, 500,
         "Google token exchange failed (500): server_error: Try again later"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOAuthProvider fake;
        fake.set_consent(c.consent);
        fake.set_token_status(c.token_status);
        TestBrowser browser;
        GoogleAuthProvider provider = provider_for(fake, browser.opener());
        const AuthResult result = provider.handle_callback("");
        EXPECT_EQ(result.status, AuthStatus::kError);
        EXPECT_EQ(result.message, c.expected_message);
        // 200 in both rows: the state was right, so the listener accepted the answer, and the
        // failure shows only in the result.
        EXPECT_EQ(browser.last_status(), 200);
    }
}

TEST(GoogleAuthProvider, NoBrowserIsAnError) {
    FakeOAuthProvider fake;
    GoogleAuthProvider provider = provider_for(fake, [](const std::string&) { return false; });
    const AuthResult result = provider.handle_callback("");
    EXPECT_EQ(result.status, AuthStatus::kError);
    EXPECT_EQ(result.message, "Could not open the system browser for sign-in.");
}

TEST(GoogleAuthProvider, NoAnswerEndsAsCancelledAfterTheWaitOrOnCancel) {
    FakeOAuthProvider fake;
    TestBrowser closed(TestBrowser::Mode::kIgnore);
    GoogleAuthProvider provider =
        provider_for(fake, closed.opener(), std::chrono::milliseconds(300));
    // The browser reports success but never visits, so only the 300 ms limit ends this wait.
    AuthResult result = provider.handle_callback("");
    EXPECT_EQ(result.status, AuthStatus::kCancelled);
    EXPECT_EQ(result.message, "Sign in was cancelled or timed out.");

    GoogleAuthProvider patient = provider_for(fake, closed.opener(), std::chrono::minutes(10));
    std::atomic<int> asked{0};
    // The callback answers false three times and true on the fourth call. With a wait of ten
    // minutes, only this can end the flow in reasonable time.
    result = patient.handle_callback("", [&] { return ++asked > 3; });
    EXPECT_EQ(result.status, AuthStatus::kCancelled);
    EXPECT_EQ(closed.opened(), 2);
}

TEST(GoogleAuthProvider, TheProcessWideOpenerIsUsedWhenNoneIsGiven) {
    FakeOAuthProvider fake;
    TestBrowser browser;
    set_browser_opener(browser.opener());
    GoogleAuthProvider provider = provider_for(fake, {});
    const AuthResult result = provider.handle_callback("");
    // The opener is global and points at this test's browser, so it is removed before the browser
    // goes out of scope; a later test would otherwise call into a dead object.
    set_browser_opener({});
    EXPECT_EQ(result.status, AuthStatus::kSuccess) << result.message;
    EXPECT_EQ(browser.opened(), 1);
}

TEST(GoogleAuthProvider, ProfileNeedsAValidAccessToken) {
    FakeOAuthProvider fake;
    GoogleAuthProvider provider = provider_for(fake, {});
    // A failed profile request yields an empty object rather than an exception. Neither token was
    // issued by this fake, whose answer to an unknown token is 401.
    EXPECT_EQ(provider.extract_profile(AuthToken{}), Json::object());
    EXPECT_EQ(provider.extract_profile(AuthToken{"not-issued"}), Json::object());
}

TEST(LoopbackRedirectListener, OnlyTheRedirectPathAnswersAndOnlyOnce) {
    LoopbackRedirectListener listener("expected-state");
    httplib::Client browser("http://127.0.0.1:" + std::to_string(listener.port()));
    EXPECT_EQ(browser.Get("/favicon.ico")->status, 404);
    // The 404 before did not use up the single answer: this request is still accepted.
    EXPECT_EQ(browser.Get("/?state=expected-state&code=abc")->status, 200);
    // Once an answer is held, a later one gets 409 and its code is dropped, as the "abc" below
    // shows.
    EXPECT_EQ(browser.Get("/?state=expected-state&code=other")->status, 409);
    // The answer came before wait() was called, so the listener has to keep it until asked.
    const auto answer = listener.wait(std::chrono::seconds(1), {});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, RedirectAnswer::Kind::kCode);
    EXPECT_EQ(answer->code, "abc");
}

TEST(LoopbackRedirectListener, MissingStateIsRefused) {
    LoopbackRedirectListener listener("expected-state");
    httplib::Client browser("http://127.0.0.1:" + std::to_string(listener.port()));
    EXPECT_EQ(browser.Get("/?code=abc")->status, 400);
    const auto answer = listener.wait(std::chrono::seconds(1), {});
    ASSERT_TRUE(answer);
    // A missing state counts as a wrong one. It still ends the wait, but the code is left empty so
    // that it cannot be exchanged by mistake.
    EXPECT_EQ(answer->kind, RedirectAnswer::Kind::kStateMismatch);
    EXPECT_EQ(answer->code, "");
}

}  // namespace
}  // namespace quillsong
