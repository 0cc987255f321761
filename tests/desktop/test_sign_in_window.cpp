// The sign-in window and the main window's session heartbeat against the fake account server and
// the fake Google provider: the two looks, sign-in, sign-out, automatic restore, a revoked
// session, an update demand, and closing while the browser has not answered.
#include "quillsong/interfaces/desktop/windows/sign_in_window.h"

#include "quillsong/interfaces/desktop/dialogs/update_dialog.h"
#include "quillsong/interfaces/desktop/windows/main_window.h"

#include "account/account_test_env.h"
#include "desktop_test_support.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

namespace quillsong::desktop {
namespace {

using testing::AccountTestEnv;
using testing::MessageBoxRecorder;
using testing::TestBrowser;
using testing::wait_until;

// A QPointer turns null when its thread object is deleted, so a thread that has finished and been
// deleted counts as not running and is not dereferenced.
bool running(const QPointer<QThread>& thread) {
    return thread && thread->isRunning();
}

// Points the desktop code at a fresh fake environment for each test through the service factory,
// which is set outside the fixture and so must be cleared again. The windows are locals of the
// test bodies, so they are destroyed before TearDown drops the environment they talk to.
class SignInWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_ = std::make_unique<AccountTestEnv>();
        env_->server.set_customer(Json{{"name", "Dara Sok"}, {"email", "dara@example.com"}});
        AccountTestEnv* env = env_.get();
        set_auth_service_factory(
            [env]() -> std::shared_ptr<AuthService> { return env->service(); });
    }
    void TearDown() override {
        // The factory holds a raw pointer into env_, so it is cleared before env_ is destroyed.
        // The other order would leave a factory installed that points at freed memory.
        set_auth_service_factory({});
        env_.reset();
    }

    // Signs in through the window's Google button and waits for the signed-in look.
    void sign_in(SignInWindow& window) {
        // The click starts the sign-in and the result comes later through the event loop, hence
        // the wait. The test is on isHidden() and not on isVisible(), because several tests do not
        // show the window, and a child of an unshown window is not visible whatever its own state.
        window.google_button->click();
        // An ASSERT in a helper leaves the helper alone, so after a timeout the calling test goes
        // on and its own checks fail as well.
        ASSERT_TRUE(wait_until([&] { return !window.sign_out_button->isHidden(); }));
    }

    std::unique_ptr<AccountTestEnv> env_;
};

// Shared by the starting state and the ways back to it: sign-out, a failed sign-in, a revoked
// session and a close in mid sign-in. Each of them must undo what the signed-in or busy look
// changed, including the text and the enabled state of the Google button.
void expect_signed_out_look(const SignInWindow& window) {
    EXPECT_EQ(window.title_label->text(), "Sign in");
    EXPECT_EQ(window.subtitle_label->text(), "Welcome back! It's nice to see you again.");
    EXPECT_TRUE(window.profile_label->text().isEmpty());
    EXPECT_TRUE(window.profile_label->isHidden());
    EXPECT_FALSE(window.google_button->isHidden());
    EXPECT_TRUE(window.google_button->isEnabled());
    EXPECT_EQ(window.google_button->text(), "Continue with Google");
    EXPECT_TRUE(window.sign_out_button->isHidden());
    EXPECT_FALSE(window.info_icon->isHidden());
    EXPECT_FALSE(window.disclaimer_label->isHidden());
    EXPECT_FALSE(window.link_label->isHidden());
}

TEST_F(SignInWindowTest, StartsSignedOutWithTheCardsNamesAndTexts) {
    QWidget main_window;
    SignInWindow window(&main_window);
    EXPECT_EQ(window.windowTitle(), "Sign In");
    EXPECT_EQ(window.size(), QSize(600, 500));
    // The main window is passed in but does not become the Qt parent, so it does not delete this
    // window. Here the window is a local declared after main_window and is therefore destroyed
    // first.
    EXPECT_EQ(window.parent(), nullptr);
    for (const char* name : {"AuthCard", "BackButton", "Title", "Subtitle", "ProfileLabel",
                             "GoogleButton", "InfoIcon", "Disclaimer", "Link", "Danger"}) {
        // The object names are part of the contract, since style sheet rules and findChild()
        // select by them. The name is streamed so that a failure tells which one is missing.
        EXPECT_NE(window.findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
    }
    EXPECT_EQ(window.card->size(), QSize(550, 400));
    EXPECT_EQ(window.disclaimer_label->text(),
              "By clicking \"Continue with Microsoft/Google/Apple\", you acknowledge that your "
              "data may be processed outside of the European Union.");
    EXPECT_TRUE(window.link_label->text().contains("Create an account"));
    expect_signed_out_look(window);

    window.show();
    // The window is shown first because isVisible() would otherwise be false already and the check
    // after the click would prove nothing.
    window.back_button->click();
    EXPECT_FALSE(window.isVisible());
}

TEST_F(SignInWindowTest, SignInShowsTheProfileAndSignOutReturnsToSignedOut) {
    MessageBoxRecorder boxes;
    QWidget main_window;
    SignInWindow window(&main_window);
    QVariantMap profile;
    int sign_ins = 0;
    int sign_outs = 0;
    QObject::connect(&window, &SignInWindow::sign_in_success, [&](const QVariantMap& p) {
        profile = p;
        ++sign_ins;
    });
    QObject::connect(&window, &SignInWindow::signed_out, [&] { ++sign_outs; });

    // The second round proves that signing out leaves the window ready for another sign-in.
    // Comparing the counts with the round also catches handlers connected again at each sign-in:
    // the signal would then come twice in round 2 and sign_ins would be 3 instead of 2.
    for (int round = 1; round <= 2; ++round) {
        sign_in(window);
        EXPECT_EQ(sign_ins, round);
        EXPECT_EQ(profile.value("email").toString(), "dara@example.com");
        EXPECT_EQ(window.title_label->text(), "Account");
        EXPECT_EQ(window.subtitle_label->text(), "Signed in as Dara Sok");
        EXPECT_EQ(window.profile_label->text(), "dara@example.com");
        EXPECT_FALSE(window.profile_label->isHidden());
        EXPECT_TRUE(window.google_button->isHidden());
        EXPECT_TRUE(window.sign_out_button->isEnabled());
        EXPECT_EQ(window.sign_out_button->text(), "Sign Out");
        EXPECT_TRUE(window.disclaimer_label->isHidden());
        // The look and the saved session must agree: a session is stored after sign-in, and it is
        // gone after sign-out further down.
        EXPECT_TRUE(env_->stored().has_value());

        window.sign_out_button->click();
        ASSERT_TRUE(wait_until([&] { return sign_outs == round; }));
        expect_signed_out_look(window);
        EXPECT_FALSE(env_->stored().has_value());
    }
    EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(SignInWindowTest, SignInOutcomesShowTheirBoxes) {
    MessageBoxRecorder boxes;
    QWidget main_window;
    SignInWindow window(&main_window);

    env_->server.refuse_sign_in(std::make_pair(403, Json{{"detail", "inactive"}}));
    window.google_button->click();
    // Checked straight after the click, with no events processed in between, so the button must be
    // locked inside the click handler itself. That keeps a second click from starting a second
    // sign-in.
    EXPECT_FALSE(window.google_button->isEnabled());
    EXPECT_EQ(window.google_button->text(), "Signing in...");
    ASSERT_TRUE(wait_until([&] { return boxes.boxes().size() == 1; }));
    EXPECT_EQ(boxes.boxes()[0].kind, MessageKind::kCritical);
    EXPECT_EQ(boxes.boxes()[0].title, "Sign In Failed");
    EXPECT_TRUE(boxes.boxes()[0].text.contains("403"));
    expect_signed_out_look(window);

    // The refusal is lifted first, so that the second attempt ends on the denied consent and not
    // on the 403 again.
    env_->server.refuse_sign_in(std::nullopt);
    env_->google.set_consent(testing::FakeOAuthProvider::Consent::kDeny);
    window.google_button->click();
    ASSERT_TRUE(wait_until([&] { return boxes.boxes().size() == 2; }));
    // The title just has to be there; its wording for a denied consent is left open.
    EXPECT_NE(boxes.boxes()[1].title, "");
    expect_signed_out_look(window);
}

TEST_F(SignInWindowTest, SignOutTheServerDoesNotConfirmStillSignsOutThenSaysWhy) {
    MessageBoxRecorder boxes;
    QWidget main_window;
    SignInWindow window(&main_window);
    int sign_outs = 0;
    QObject::connect(&window, &SignInWindow::signed_out, [&] { ++sign_outs; });
    sign_in(window);

    // The server answers the logout with 500. The user must end signed out here all the same, with
    // the saved session removed, and the box then reports the problem.
    env_->server.script("/api/auth/logout/", {500, "{\"detail\": \"down\"}"});
    window.sign_out_button->click();
    EXPECT_FALSE(window.sign_out_button->isEnabled());
    EXPECT_EQ(window.sign_out_button->text(), "Signing out...");
    ASSERT_TRUE(wait_until([&] { return sign_outs == 1; }));
    expect_signed_out_look(window);
    EXPECT_FALSE(env_->stored().has_value());
    // Nothing more is waited for, so the box has to be recorded by the time the wait for
    // signed_out returns. ASSERT is used because the next lines index the first box.
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].kind, MessageKind::kCritical);
    EXPECT_EQ(boxes.boxes()[0].title, "Sign In Error");
    EXPECT_FALSE(boxes.boxes()[0].text.isEmpty());
}

TEST_F(SignInWindowTest, AutomaticSignInRestoresASavedSessionOrStaysSignedOutQuietly) {
    MessageBoxRecorder boxes;
    QWidget main_window;
    SignInWindow window(&main_window);
    int sign_ins = 0;
    QObject::connect(&window, &SignInWindow::sign_in_success, [&] { ++sign_ins; });

    // Nothing saved: stays signed out.
    window.try_auto_login();
    // A restore that finds nothing gives no signal to wait for, so the end of the thread is used;
    // a thread that is already gone ends the wait at once. The processEvents() call then delivers
    // results still queued for this thread, without which the checks that nothing happened could
    // run too early.
    ASSERT_TRUE(wait_until([&] { return !running(window.auto_login_thread); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(sign_ins, 0);
    expect_signed_out_look(window);

    // The same window is used again, so an earlier try that found nothing must not block a later
    // one.
    env_->seed_session();
    window.try_auto_login();
    ASSERT_TRUE(wait_until([&] { return sign_ins == 1; }));
    EXPECT_EQ(window.title_label->text(), "Account");
    EXPECT_EQ(window.profile_label->text(), "dara@example.com");
    EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(SignInWindowTest, ClosingWhileTheBrowserHasNotAnsweredEndsTheSignInThread) {
    MessageBoxRecorder boxes;
    TestBrowser silent(TestBrowser::Mode::kIgnore);
    AccountTestEnv* env = env_.get();
    // Replaces the fixture's factory so that this test's silent browser can be passed in, while
    // the endpoints, client data, server and session store still come from env_. The browser is
    // captured by reference and declared before the window, so it outlives the window and its
    // sign-in thread.
    set_auth_service_factory([env, &silent]() -> std::shared_ptr<AuthService> {
        GoogleAuthOptions options;
        options.endpoints = env->google.endpoints();
        options.open_browser = silent.opener();
        auto provider = std::make_shared<GoogleAuthProvider>(env->google.client_id(),
                                                             env->google.client_secret(), options);
        return std::make_shared<AuthService>(provider, AuthApiClient(env->server.base_url(), 5),
                                             env->session_db());
    });
    QWidget main_window;
    SignInWindow window(&main_window);
    window.show();
    window.google_button->click();
    // Once the browser has been opened, the sign-in thread is at the stage where an answer from it
    // is needed. Closing earlier would test a different moment.
    ASSERT_TRUE(wait_until([&] { return silent.opened() == 1; }));
    // A copy of the pointer, so that the test can still follow this thread if the window clears
    // its own field while closing.
    QPointer<QThread> thread = window.auth_thread;
    ASSERT_TRUE(running(thread));

    window.close();
    // There is no wait here: close() has to end the thread before it returns.
    EXPECT_FALSE(running(thread));
    expect_signed_out_look(window);
    // Delivers whatever the ended thread had queued; a cancelled sign-in must not come up as an
    // error box afterwards.
    QCoreApplication::processEvents();
    EXPECT_TRUE(boxes.boxes().empty());
}

// --- The main window's heartbeat ---------------------------------------------------------------

class HeartbeatTest : public SignInWindowTest {
  protected:
    // Signs in through the main window's sign-in window; the heartbeat timer then runs.
    void sign_in_main(Quillsong& main) {
        sign_in(*main.sign_in_window);
        ASSERT_TRUE(main.heartbeat_timer->isActive());
    }
    // Sends one beat at once (instead of waiting a whole interval) and waits for it to end.
    void beat(Quillsong& main) {
        main._send_auth_heartbeat();
        // A null thread marks the end of a beat. If the call started no beat, the pointer is null
        // already and the wait returns at once, so the callers check the effects themselves.
        ASSERT_TRUE(wait_until([&] { return main.heartbeat_pair.thread.isNull(); }));
        QCoreApplication::processEvents();
    }
};

TEST_F(HeartbeatTest, RunsOnlyWhileSignedInAndIgnoresAPassingFailure) {
    MessageBoxRecorder boxes;
    Quillsong main;
    EXPECT_FALSE(main.heartbeat_timer->isActive());
    // QTimer counts in milliseconds, so this is one beat a minute, far too long for a test to
    // wait; beat() therefore calls the slot directly.
    EXPECT_EQ(main.heartbeat_timer->interval(), 60000);
    sign_in_main(main);

    beat(main);  // ok
    // Both the 503 and the unreadable body must be taken as passing: the timer keeps running, no
    // box appears and the user stays signed in.
    env_->server.script("/api/auth/heartbeat/", {503, "not json"});
    beat(main);  // a passing failure
    EXPECT_TRUE(main.heartbeat_timer->isActive());
    EXPECT_TRUE(boxes.boxes().empty());

    int sign_outs = 0;
    QObject::connect(main.sign_in_window.get(), &SignInWindow::signed_out, [&] { ++sign_outs; });
    main.sign_in_window->sign_out_button->click();
    ASSERT_TRUE(wait_until([&] { return sign_outs == 1; }));
    EXPECT_FALSE(main.heartbeat_timer->isActive());
}

TEST_F(HeartbeatTest, RevokedSessionShowsTheBoxAndSignsOut) {
    MessageBoxRecorder boxes;
    Quillsong main;
    sign_in_main(main);
    int sign_outs = 0;
    QObject::connect(main.sign_in_window.get(), &SignInWindow::signed_out, [&] { ++sign_outs; });

    // The window still looks signed in at this point; the next beat is what finds out that the
    // session is gone.
    env_->server.revoke_sessions();
    beat(main);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].kind, MessageKind::kWarning);
    EXPECT_EQ(boxes.boxes()[0].title, "Session Ended");
    EXPECT_EQ(boxes.boxes()[0].text, "Your session has been revoked by an administrator.");
    // Exactly one signal: the forced sign-out must not announce itself twice.
    EXPECT_EQ(sign_outs, 1);
    EXPECT_FALSE(main.heartbeat_timer->isActive());
    expect_signed_out_look(*main.sign_in_window);
}

TEST_F(HeartbeatTest, NoSavedSessionEndsTheSessionWithTheServiceDetail) {
    MessageBoxRecorder boxes;
    Quillsong main;
    sign_in_main(main);
    // Takes the session store away while the window still believes it is signed in. The beat then
    // fails with the service's own text, which the box shows unchanged.
    std::filesystem::remove(env_->session_db());

    beat(main);
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].title, "Session Ended");
    EXPECT_EQ(boxes.boxes()[0].text, AuthService::kNotSignedInDetail);
    EXPECT_FALSE(main.heartbeat_timer->isActive());
}

TEST_F(HeartbeatTest, UpdateRequiredReachesTheUpdateEntryPoint) {
    MessageBoxRecorder boxes;
    Quillsong main;
    sign_in_main(main);

    // The digest just needs the usual shape of 64 hex digits, since nothing is downloaded in this
    // test.
    env_->server.require_update(Json{{"download_url", "https://updates.example/setup.exe"},
                                     {"latest_version", "99.0.0"},
                                     {"min_version", "98.0.0"},
                                     {"release_notes", "Better chunks."},
                                     {"file_size_bytes", 1234},
                                     {"sha256", std::string(64, 'a')},
                                     {"security_patch_level", "2026-12-01"}});
    beat(main);
    EXPECT_FALSE(main.heartbeat_timer->isActive());
    ASSERT_TRUE(main.update_metadata.has_value());
    EXPECT_EQ(main.update_metadata->latest_version, "99.0.0");
    EXPECT_EQ(main.update_metadata->download_url, "https://updates.example/setup.exe");
    EXPECT_EQ(main.update_metadata->file_size_bytes, 1234);
    // The demand above names neither of these flags, yet both must be true in the stored metadata.
    EXPECT_TRUE(main.update_metadata->force_update);
    EXPECT_TRUE(main.update_metadata->update_required);
    EXPECT_FALSE(main.update_dialog.isNull());
    // The look stays signed in.
    EXPECT_EQ(main.sign_in_window->title_label->text(), "Account");
    // A forced dialog refuses close() until its download is done, so it is hidden directly. The
    // null check is needed because the EXPECT above does not stop the test.
    if (main.update_dialog) {
        main.update_dialog->hide();
    }
}

TEST_F(HeartbeatTest, UpdateRequiredWithoutAnAddressOpensNothingAndStopsTheHeartbeat) {
    MessageBoxRecorder boxes;
    Quillsong main;
    sign_in_main(main);

    // Without a download address there is nothing the dialog could offer, so no metadata is kept
    // and no window opens. The heartbeat stops all the same.
    env_->server.require_update(Json{{"latest_version", "99.0.0"}});
    beat(main);
    EXPECT_FALSE(main.heartbeat_timer->isActive());
    EXPECT_FALSE(main.update_metadata.has_value());
    EXPECT_TRUE(main.update_dialog.isNull());
    EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(HeartbeatTest, ATickWhileTheLastBeatRunsIsSkipped) {
    Quillsong main;
    sign_in_main(main);
    // The 1500 ms delay keeps the first beat in flight while the second call is made.
    env_->server.script("/api/auth/heartbeat/",
                        {200, "{\"ok\": true}", std::chrono::milliseconds(1500)});
    main._send_auth_heartbeat();
    QPointer<QThread> first = main.heartbeat_pair.thread;
    ASSERT_TRUE(running(first));
    main._send_auth_heartbeat();
    // The same thread pointer shows that the second call left the running pair alone. Replacing it
    // would lose track of a thread that is still working.
    EXPECT_EQ(main.heartbeat_pair.thread, first);
    env_->server.release();
    ASSERT_TRUE(wait_until([&] { return main.heartbeat_pair.thread.isNull(); }));
}

}  // namespace
}  // namespace quillsong::desktop
