// A narrated walk through one account session against the loopback fakes: sign-in through the
// browser flow, a restart with automatic restore, heartbeats (one with an expired access token),
// and sign-out. After every step it prints the requests the account server saw and what
// "session.db" holds, column by column, with the encrypted values shortened.
//
//   build/bin/account_walkthrough
//
// Exits non-zero when a step does not end as expected (it also runs as a test).

#include "quillsong/application/services/auth_service.h"
#include "quillsong/infrastructure/repositories/sqlite_db.h"
#include "quillsong/infrastructure/security/machine_key.h"

#include "account/fakes/fake_account_server.h"
#include "account/fakes/fake_oauth_provider.h"
#include "account/fakes/test_browser.h"
#include "support/test_env.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

namespace {

using namespace quillsong;
using namespace quillsong::testing;

// Number of failed expectations; main() turns it into the exit status.
int g_failures = 0;

// Records a failure and carries on, so the remaining steps are still printed and the output shows
// what followed the first surprise.
void expect(bool condition, const char* what) {
    if (!condition) {
        ++g_failures;
        std::cout << "  !! unexpected: " << what << "\n";
    }
}

// NULL is printed bare and text in quotes, so a missing column can be told from an empty string,
// which shows as ''.
std::string shortened(const std::optional<std::string>& value) {
    if (!value) {
        return "NULL";
    }
    // Values of up to 24 characters are printed whole. A longer one, say of 100, shows its first
    // 16 characters, then its full length and whether it has the encrypted form.
    if (value->size() <= 24) {
        return "'" + *value + "'";
    }
    return '\'' + value->substr(0, 16) + "...' (" + std::to_string(value->size()) +
           " chars, Fernet token: " + (machine_key::is_encrypted(*value) ? "yes" : "no") + ")";
}

// What the file holds, as stored (ciphertext), plus whether each token decrypts to the value the
// server issued.
void show_database(const std::filesystem::path& path, const FakeAccountServer& server) {
    // Reads through a connection of its own rather than asking the service, so the output shows
    // what reached the file and not what the service holds in memory.
    SqliteDb db(path);
    SqliteStatement select = db.prepare(
        "SELECT id, access_token, refresh_token, expires_at, id_token, token_type, customer_json, "
        "saved_at FROM session_token");
    // No row at all is how a signed-out state looks in the table, so this is a normal outcome and
    // not counted as a failure.
    if (!select.step()) {
        std::cout << "  session.db: table session_token is empty (signed out)\n";
        return;
    }
    std::cout << "  session.db, table session_token, one row:\n"
              << "    id            = " << select.text(0) << "\n"
              << "    access_token  = " << shortened(select.optional_text(1)) << "\n"
              << "    refresh_token = " << shortened(select.optional_text(2)) << "\n"
              << "    expires_at    = " << select.optional_text(3).value_or("NULL") << "\n"
              << "    id_token      = " << shortened(select.optional_text(4)) << "\n"
              << "    token_type    = " << select.optional_text(5).value_or("NULL") << "\n"
              << "    customer_json = " << shortened(select.optional_text(6)) << "\n"
              << "    saved_at      = " << select.optional_text(7).value_or("NULL") << "\n";
    // The decrypted tokens are put to the server, which knows the ones it currently accepts. After
    // step 5 a "yes" for the access token therefore means that the renewed one was saved, as the
    // earlier one has expired.
    const std::string access = machine_key::decrypt(select.text(1));
    const std::string refresh = machine_key::decrypt(select.text(2));
    std::cout << "    decrypted on this machine: access token accepted by the server: "
              << (server.is_valid_access_token(access) ? "yes" : "no")
              << "; refresh token accepted: "
              << (server.is_valid_refresh_token(refresh) ? "yes" : "no")
              << "; customer: " << machine_key::decrypt(select.text(6)) << "\n";
}

// Prints the requests recorded since the last call and then clears the record, so each step lists
// only its own. A step that skips this call leaves its requests to show up under a later one.
void show_calls(FakeAccountServer& server) {
    std::cout << "  account server saw:";
    const auto calls = server.calls();
    if (calls.empty()) {
        std::cout << " nothing";
    }
    for (const std::string& call : calls) {
        std::cout << " [" << call << "]";
    }
    std::cout << "\n";
    server.clear_requests();
}

// Stands for one start of the program. A new provider and service are built each time, and the
// only session state handed from one start to the next is the database at `db`, which is what
// makes the restore in step 3 a real test.
std::unique_ptr<AuthService> start_program(const FakeAccountServer& server,
                                           const FakeOAuthProvider& google, TestBrowser& browser,
                                           const std::filesystem::path& db) {
    GoogleAuthOptions options;
    options.endpoints = google.endpoints();
    options.open_browser = browser.opener();
    auto provider =
        std::make_shared<GoogleAuthProvider>(google.client_id(), google.client_secret(), options);
    // The 5 is the client's time-out in seconds.
    return std::make_unique<AuthService>(provider, AuthApiClient(server.base_url(), 5), db);
}

}  // namespace

int main() {
    // The temporary home and folder and the three fakes are declared before `program`. Locals are
    // destroyed in reverse order, so they outlive the service that uses them.
    ScopedHome home;
    TempFolder folder;
    const auto db = folder.path() / "session.db";
    FakeAccountServer server;
    FakeOAuthProvider google;
    TestBrowser browser;
    std::cout << "Account server (fake): " << server.base_url()
              << "\nGoogle OAuth (fake):    " << google.base_url() << "\n\n";

    std::cout << "1. First start: the program opens the session store.\n";
    auto program = start_program(server, google, browser, db);
    // Comes after the service is built, since the query expects the session_token table to exist
    // already.
    show_database(db, server);

    std::cout << "\n2. The user presses \"Continue with Google\" (start_sign_in).\n";
    const AuthResult signed_in = program->start_sign_in();
    // The profile is optional, so a failed sign-in prints "?" here and is counted by the check
    // below, instead of ending the walk.
    std::cout << "  browser visited " << browser.visited().size()
              << " addresses (consent page, then the loopback listener), saw: HTTP "
              << browser.last_status() << "\n"
              << "  result: " << signed_in.describe() << ", e-mail "
              << (signed_in.profile ? signed_in.profile->value("email", "?") : "?") << "\n";
    expect(signed_in.ok(), "sign-in succeeds");
    show_calls(server);
    show_database(db, server);

    std::cout << "\n3. The program is closed and started again; the automatic sign-in restores "
                 "the session (try_restore_session).\n";
    // The right-hand side is evaluated first, so the new service is built while the old one still
    // exists; the old one is destroyed only by the assignment. For a moment both are set up on the
    // same database file.
    program = start_program(server, google, browser, db);
    const Json restored = program->try_restore_session();
    std::cout << "  result: ok=" << (restored.value("ok", false) ? "true" : "false")
              << ", customer " << restored.value("customer", Json::object()).dump(-1, ' ', false)
              << "\n";
    // Reading "ok" with a default of false makes a reply without that field count as a failure
    // rather than throw.
    expect(restored.value("ok", false), "restore succeeds");
    show_calls(server);
    show_database(db, server);

    std::cout << "\n4. A heartbeat tick (heartbeat).\n";
    Json beat = program->heartbeat();
    std::cout << "  result: " << beat.dump() << "\n";
    expect(beat.value("ok", false), "heartbeat ok");
    show_calls(server);

    std::cout << "\n5. The server lets the access token expire; the next tick refreshes and "
                 "beats again.\n";
    // Only access tokens are expired. The refresh token stays usable, which lets the next
    // heartbeat get a new pair and still end with ok.
    server.expire_access_tokens();
    beat = program->heartbeat();
    std::cout << "  result: " << beat.dump() << "\n";
    expect(beat.value("ok", false), "heartbeat ok after refresh");
    show_calls(server);
    show_database(db, server);

    std::cout << "\n6. The user presses \"Sign Out\" (sign_out).\n";
    const Json out = program->sign_out();
    std::cout << "  result: " << out.dump() << "\n";
    // An "ok" alone is not enough: a "warning" in the result also fails the step.
    expect(out.value("ok", false) && !out.contains("warning"), "sign-out confirmed");
    show_calls(server);
    show_database(db, server);

    std::cout << "\n7. Next start: nothing to restore.\n";
    program = start_program(server, google, browser, db);
    const Json again = program->try_restore_session();
    std::cout << "  result: " << again.dump() << "\n";
    // The reason is compared, not just "ok", so a restore that failed for another cause, such as
    // an unreachable server, does not pass as signed out.
    expect(again.value("reason", "") == "signed_out", "signed out");
    show_calls(server);
    // Shown for information only: the result is not passed to expect(), so it has no effect on the
    // exit status.
    const Json beat_after = program->heartbeat();
    std::cout << "  a heartbeat now: " << beat_after.dump() << "\n";

    std::cout << (g_failures == 0 ? "\nAll steps ended as expected.\n" : "\nSome steps failed.\n");
    return g_failures == 0 ? 0 : 1;
}
