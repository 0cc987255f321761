// The session store: encrypted columns (never a plain token on disk), update rules, clearing and
// the upgrade of an older table layout.

#include "quillsong/infrastructure/repositories/session_repository.h"

#include "quillsong/infrastructure/repositories/sqlite_db.h"
#include "quillsong/infrastructure/security/fernet.h"
#include "quillsong/infrastructure/security/machine_key.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace quillsong {
namespace {

using testing::TempFolder;

// One stored row as SQLite holds it, read without decryption. Each field is optional so that NULL
// stays distinct from empty text. saved_type holds the storage class of saved_at, not its value.
struct RawColumns {
    std::optional<std::string> access, refresh, expires, id, type, customer, saved_type;
};

// Opens its own connection on the file and reads the columns directly, so a test sees what
// save_session left on disk rather than what load_session makes of it. With no row the result has
// all fields unset, just like a row of NULLs, so a caller that must tell the two apart also has to
// check load_session.
RawColumns raw_row(const std::filesystem::path& path) {
    SqliteDb db(path);
    SqliteStatement select = db.prepare(
        "SELECT access_token, refresh_token, expires_at, id_token, token_type, customer_json, "
        "typeof(saved_at) FROM session_token");
    RawColumns row;
    if (select.step()) {
        // Filled by position: the SELECT list, the column indexes and the field order in
        // RawColumns have to change together.
        row = {select.optional_text(0), select.optional_text(1), select.optional_text(2),
               select.optional_text(3), select.optional_text(4), select.optional_text(5),
               select.optional_text(6)};
    }
    return row;
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SessionRepository, StoresTokensAndCustomerEncrypted) {
    TempFolder folder;
    const auto path = folder.path() / "session.db";
    SessionRepository store(path);
    const Json customer = {{"email", "sokha@example.com"}, {"name", "សុខា"}};
    store.save_session("access-PLAIN-1", "refresh-PLAIN-1", customer, 1900000000, "id-PLAIN-1",
                       "Bearer");

    const RawColumns raw = raw_row(path);
    // The four sensitive columns. The presence check comes first and ends the test on NULL,
    // because the next line dereferences the optional.
    for (const auto& column : {raw.access, raw.refresh, raw.id, raw.customer}) {
        ASSERT_TRUE(column);
        EXPECT_TRUE(machine_key::is_encrypted(*column)) << *column;
    }
    // Expiry and token type are stored readable. The number comes back as text here because
    // raw_row reads each column as text.
    EXPECT_EQ(raw.expires, "1900000000");
    EXPECT_EQ(raw.type, "Bearer");
    EXPECT_EQ(raw.saved_type, "real");
    // The customer is written as JSON with its characters as they are, not \u escapes.
    EXPECT_EQ(machine_key::decrypt(*raw.customer), customer.dump(-1, ' ', false));
    // No plain value anywhere in the file.
    const std::string bytes = file_bytes(path);
    // The three tokens share the word PLAIN, so one search covers them all. The email stands for
    // the customer data.
    for (const char* secret : {"PLAIN", "sokha@example.com"}) {
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    }

    const auto loaded = store.load_session();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->access_token, "access-PLAIN-1");
    EXPECT_EQ(loaded->refresh_token, "refresh-PLAIN-1");
    EXPECT_EQ(loaded->id_token, "id-PLAIN-1");
    EXPECT_EQ(loaded->expires_at, 1900000000);
    EXPECT_EQ(loaded->token_type, "Bearer");
    EXPECT_EQ(loaded->customer, customer);
    ASSERT_TRUE(loaded->saved_at);
    // The save time is in Unix seconds and is filled in by the store, since save_session is given
    // no such argument. The lower bound rejects a zero or a small relative time.
    EXPECT_GT(*loaded->saved_at, 1.7e9);
}

TEST(SessionRepository, AbsentValuesAreNullAndAnEmptyCustomerIsNone) {
    TempFolder folder;
    const auto path = folder.path() / "session.db";
    SessionRepository store(path);
    // The customer is passed as an empty object rather than as nullopt, and still has to end up as
    // NULL. The other absent values are real nullopts.
    store.save_session("access", std::nullopt, Json::object(), std::nullopt, std::nullopt,
                       std::nullopt);
    const RawColumns raw = raw_row(path);
    EXPECT_FALSE(raw.refresh);
    EXPECT_FALSE(raw.expires);
    EXPECT_FALSE(raw.id);
    EXPECT_FALSE(raw.type);
    EXPECT_FALSE(raw.customer);
    const auto loaded = store.load_session();
    // Shows that a row was written at all; the unset raw columns above would look the same in an
    // empty table.
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->access_token, "access");
    EXPECT_FALSE(loaded->refresh_token);
    EXPECT_FALSE(loaded->customer);
}

TEST(SessionRepository, UpdateTokensKeepsWhatItIsNotGiven) {
    TempFolder folder;
    SessionRepository store(folder.path() / "session.db");

    // Without a row, a new session of the three values.
    store.update_tokens("a0", std::nullopt, Json{{"email", "x@example.com"}});
    auto loaded = store.load_session();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->access_token, "a0");
    EXPECT_FALSE(loaded->refresh_token);
    // update_tokens was given no token type, so a session it creates from nothing gets this
    // default.
    EXPECT_EQ(loaded->token_type, "Bearer");

    // Fills each column with a value of its own, so that a column lost or overwritten by the next
    // update shows up.
    store.save_session("a1", "r1", Json{{"email", "one@example.com"}}, 77, "id1", "Bearer");
    // An argument left out means "keep the stored value", not "clear it": the refresh token,
    // customer, expiry, id token and type must all survive.
    store.update_tokens("a2");
    loaded = store.load_session();
    EXPECT_EQ(loaded->access_token, "a2");
    EXPECT_EQ(loaded->refresh_token, "r1");
    EXPECT_EQ(loaded->customer, Json({{"email", "one@example.com"}}));
    EXPECT_EQ(loaded->expires_at, 77);
    EXPECT_EQ(loaded->id_token, "id1");
    EXPECT_EQ(loaded->token_type, "Bearer");

    // Given values replace the stored ones, while the id token, which is not passed, still stays.
    store.update_tokens("a3", "r3", Json{{"email", "two@example.com"}});
    loaded = store.load_session();
    EXPECT_EQ(loaded->access_token, "a3");
    EXPECT_EQ(loaded->refresh_token, "r3");
    EXPECT_EQ(loaded->customer, Json({{"email", "two@example.com"}}));
    EXPECT_EQ(loaded->id_token, "id1");
}

TEST(SessionRepository, ClearRemovesTheRow) {
    TempFolder folder;
    SessionRepository store(folder.path() / "session.db");
    EXPECT_FALSE(store.load_session());
    // The token calls and the session calls work on the same row: what save_token writes is
    // removed by clear_token, and load_session then finds nothing.
    store.save_token("a", "r", std::nullopt);
    EXPECT_TRUE(store.load_token());
    store.clear_token();
    EXPECT_FALSE(store.load_session());
    store.clear_session();  // nothing to delete is fine
}

TEST(SessionRepository, ValuesSealedOnAnotherMachineReadAsEmpty) {
    TempFolder folder;
    const auto path = folder.path() / "session.db";
    SessionRepository store(path);
    // A freshly generated key stands in for another machine's key: the text is well-formed
    // ciphertext, but this machine's key cannot open it.
    const Fernet other(Fernet::generate_key());
    {
        // The store was constructed first, so the table already exists for this raw insert. The
        // scope closes the second connection before the store reads.
        SqliteDb db(path);
        db.prepare(
              "INSERT INTO session_token (id, access_token, refresh_token, customer_json) "
              "VALUES (1, ?, ?, ?)")
            .bind(1, other.encrypt("a"))
            .bind(2, other.encrypt("r"))
            .bind(3, other.encrypt("{\"email\": \"x\"}"))
            .run();
    }
    const auto loaded = store.load_session();
    ASSERT_TRUE(loaded);
    // A failed decryption does not throw and does not hide the row. The access token is not
    // optional and becomes empty text, while the others become absent, so a caller has to test for
    // an empty access token as well as for a missing session.
    EXPECT_EQ(loaded->access_token, "");
    EXPECT_FALSE(loaded->refresh_token);
    EXPECT_FALSE(loaded->customer);
}

TEST(SessionRepository, UpgradesTheOlderLayout) {
    TempFolder folder;
    const auto path = folder.path() / "session.db";
    {
        // The old table must exist before the repository is constructed, because construction
        // performs the upgrade. This layout lacks customer_json and saved_at.
        SqliteDb db(path);
        db.exec(
            "CREATE TABLE session_token (id INTEGER PRIMARY KEY CHECK (id = 1), "
            "access_token TEXT NOT NULL, refresh_token TEXT, expires_at INTEGER, "
            "id_token TEXT, token_type TEXT)");
        // Sealed with the machine key, so that the old values stay readable after the upgrade.
        db.prepare(
              "INSERT INTO session_token (id, access_token, refresh_token, token_type) "
              "VALUES (1, ?, ?, 'Bearer')")
            .bind(1, machine_key::encrypt("old-access"))
            .bind(2, machine_key::encrypt("old-refresh"))
            .run();
    }
    SessionRepository store(path);
    {
        SqliteDb db(path);
        const auto columns = db.column_names("session_token");
        EXPECT_NE(std::find(columns.begin(), columns.end(), "customer_json"), columns.end());
        EXPECT_NE(std::find(columns.begin(), columns.end(), "saved_at"), columns.end());
    }
    auto loaded = store.load_session();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->access_token, "old-access");
    EXPECT_EQ(loaded->refresh_token, "old-refresh");
    // The added columns are NULL in a row that was there before, and they load as absent.
    EXPECT_FALSE(loaded->customer);
    EXPECT_FALSE(loaded->saved_at);

    // Writes to both added columns of the upgraded row, and the nullopt keeps the old refresh
    // token.
    store.update_tokens("new-access", std::nullopt, Json{{"email", "x@example.com"}});
    loaded = store.load_session();
    EXPECT_EQ(loaded->refresh_token, "old-refresh");
    EXPECT_EQ(loaded->customer, Json({{"email", "x@example.com"}}));
    EXPECT_TRUE(loaded->saved_at);

    SessionRepository again(path);  // a second upgrade changes nothing
    EXPECT_EQ(again.load_session()->access_token, "new-access");
}

}  // namespace
}  // namespace quillsong
