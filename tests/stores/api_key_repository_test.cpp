/*
 * Tests the API key store against real SQLite files in a temporary home folder: how keys are
 * sealed, read back and cleared, and how the store moves to another data folder and returns.
 * Moving involves more than the store itself, since the database row, the pointer file, the data
 * root and the settings paths must agree afterwards. Many checks read the table directly or open a
 * second repository, so they see what is on disk and not what one object remembers. The data root
 * and settings are shared by the whole process, so the fixture resets them around each test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "quillsong/common/errors.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/repositories/api_key_repository.h"
#include "quillsong/infrastructure/security/fernet.h"
#include "quillsong/infrastructure/security/machine_key.h"
#include "quillsong/user_data/data_dirs.h"
#include "stores/store_test_helpers.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using testing::query_text;
using testing::sql;

// The home folder is a member, so it is in place before SetUp runs and is released after TearDown.
// Both resets therefore work with the temporary home.
class ApiKeyStore : public ::testing::Test {
  protected:
    void SetUp() override {
        user_data::reset_data_root();
        // Must follow the reset, because the settings take their folders from the data root in
        // force at the time of the call.
        config::settings().sync_data_paths();
    }
    void TearDown() override {
        user_data::reset_data_root();
        config::settings().sync_data_paths();
    }

    fs::path default_root() const { return home.path() / ".local/share/Quillsong"; }
    fs::path default_file() const { return default_root() / "db" / "api_key.db"; }

    testing::ScopedHome home;
};

// Overwrites `size` bytes at `offset` of a file, keeping its length.
void overwrite(const fs::path& file, std::size_t offset, std::size_t size) {
    // Opening for both reading and writing keeps the existing content; opening for output alone
    // would cut the file to zero bytes first.
    std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(static_cast<std::streamoff>(offset));
    io << std::string(size, '\x5a');
}

TEST_F(ApiKeyStore, DefaultFileAndKeyRoundTrip) {
    // Constructing the store is enough to create the default file. Before a key is saved, loading
    // gives an empty string and not an error.
    ApiKeyRepository store;
    EXPECT_EQ(store.db_path(), default_file());
    ASSERT_TRUE(fs::exists(default_file()));
    EXPECT_EQ(store.load_key(), "");

    store.save_key("AIzaSy-secret-key");
    // Reads the raw column, since load_key would decrypt it and hide whether the key was stored
    // sealed.
    const auto row = query_text(default_file(), "SELECT key FROM api_key WHERE id = 1").value();
    EXPECT_TRUE(machine_key::is_encrypted(row));
    EXPECT_EQ(row.find("secret"), std::string::npos);
    EXPECT_EQ(store.load_key(), "AIzaSy-secret-key");
    EXPECT_EQ(ApiKeyRepository(default_file()).load_key(), "AIzaSy-secret-key");

    store.save_key("second-key");
    // The key lives in the row with id 1, so saving again replaces it and does not add a second
    // row.
    EXPECT_EQ(query_text(default_file(), "SELECT COUNT(*) FROM api_key"), "1");
    EXPECT_EQ(store.load_key(), "second-key");

    store.clear_key();
    EXPECT_EQ(store.load_key(), "");
    // Clearing removes the row, whereas saving an empty key keeps a row with empty text. Both load
    // as an empty string.
    EXPECT_FALSE(query_text(default_file(), "SELECT key FROM api_key").has_value());
}

// An empty key is stored as it is, without sealing, so the column itself shows that no key is set.
TEST_F(ApiKeyStore, EmptyKeyIsStoredEmptyAndReadsAsNone) {
    ApiKeyRepository store;
    store.save_key("");
    EXPECT_EQ(query_text(default_file(), "SELECT key FROM api_key WHERE id = 1"), "");
    EXPECT_EQ(store.load_key(), "");
}

TEST_F(ApiKeyStore, PlainKeyFromOlderVersionIsSealedOnRead) {
    // An older file: same tables without the id check, the key in plain text.
    fs::create_directories(default_file().parent_path());
    sql(default_file(),
        "CREATE TABLE api_key (id INTEGER PRIMARY KEY, key TEXT NOT NULL);"
        "INSERT INTO api_key (id, key) VALUES (1, 'AIzaSy-plain-old');");
    // The table already exists with a slightly different definition, so opening must accept it as
    // it stands. The first load returns the plain key and rewrites the row sealed; the second load
    // then has to decrypt that row.
    ApiKeyRepository store;
    EXPECT_EQ(store.load_key(), "AIzaSy-plain-old");
    const auto row = query_text(default_file(), "SELECT key FROM api_key WHERE id = 1").value();
    EXPECT_TRUE(machine_key::is_encrypted(row));
    EXPECT_EQ(store.load_key(), "AIzaSy-plain-old");
}

// Covers a token sealed with a key derived from another machine's identity and one that is
// malformed. Neither may be taken for an old plain key, which would return the token as the key
// and seal it a second time.
TEST_F(ApiKeyStore, ForeignOrDamagedTokenReadsAsNoKeyAndIsKept) {
    const std::vector<std::string> stored{
        Fernet(machine_key::derive_key("another-computer")).encrypt("their-key"),
        "gAAAAABdamaged-token",
    };
    for (const auto& value : stored) {
        ApiKeyRepository store;
        {
            // The inner block closes this direct connection before the store reads. The store is
            // built first because it creates the table used here.
            SqliteDb db(default_file());
            db.prepare("INSERT OR REPLACE INTO api_key (id, key) VALUES (1, ?)")
                .bind(1, value)
                .run();
        }
        EXPECT_EQ(store.load_key(), "") << value;
        // Unreadable here is not a reason to destroy it.
        EXPECT_EQ(query_text(default_file(), "SELECT key FROM api_key"), value);
    }
}

// An error may come from opening the file or from the first read, so both calls stand inside the
// try block. The message has to contain the path, and the bytes must be the same afterwards: a
// damaged file is neither repaired nor recreated.
TEST_F(ApiKeyStore, DamagedFileGivesAnErrorNamingIt) {
    struct Case {
        const char* name;
        bool at_construction;
    };
    for (const Case& c : {Case{"not a database", true}, Case{"damaged page", false}}) {
        testing::TempFolder folder;
        const auto file = folder.path() / "api_key.db";
        if (std::string(c.name) == "not a database") {
            testing::write_text(file, std::string(4096, 'x'));
        } else {
            // The temporary store is gone at the end of this statement, before the bytes are
            // overwritten. The first page stays intact, so the file still looks like a database.
            ApiKeyRepository(file).save_key("key");
            // Page 2 holds the first table; scribble over its page header.
            overwrite(file, 4096, 16);
        }
        const auto before = testing::read_text(file);
        try {
            ApiKeyRepository store(file);
            store.load_key();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const RuntimeError& error) {
            EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos)
                << error.what();
        }
        EXPECT_EQ(testing::read_text(file), before) << c.name;
    }
}

// Surrounding blanks and a trailing slash are removed before folders are compared, so this
// spelling counts as the current folder. No pointer file and no path row may appear.
TEST_F(ApiKeyStore, MoveToTheFolderInUseChangesNothing) {
    ApiKeyRepository store;
    store.save_key("key");
    store.save_db_path("  " + default_root().string() + "/ ");
    EXPECT_FALSE(fs::exists(user_data::pointer_path()));
    EXPECT_EQ(store.db_path(), default_file());
    EXPECT_FALSE(query_text(default_file(), "SELECT path FROM db_path").has_value());
}

TEST_F(ApiKeyStore, MoveCarriesTheKeyAndSwitchesTheDataRoot) {
    ApiKeyRepository store;
    store.save_key("moving-key");
    testing::TempFolder target;
    const auto root = target.path() / "My Data";

    // The argument is the data root, not the database file; the store adds db/api_key.db itself.
    // Outer blanks and the line break are trimmed, while the space inside "My Data" stays.
    store.save_db_path("  " + root.string() + "\n");

    const auto new_file = root / "db" / "api_key.db";
    EXPECT_EQ(store.db_path(), new_file);
    EXPECT_EQ(store.load_key(), "moving-key");
    EXPECT_EQ(ApiKeyRepository(new_file).load_key(), "moving-key");
    EXPECT_EQ(query_text(new_file, "SELECT path FROM db_path WHERE id = 1"), root.string());
    EXPECT_EQ(store.load_db_path(), root.string());
    EXPECT_EQ(testing::read_text(user_data::pointer_path()), root.string());
    EXPECT_EQ(user_data::data_root(), root);
    for (const char* sub : {"audio", "db", "logs", "traces", "prompts"}) {
        EXPECT_TRUE(fs::is_directory(root / sub)) << sub;
    }
    // The settings follow the move without a call to sync_data_paths here, so save_db_path has to
    // do that itself.
    EXPECT_EQ(config::settings().audio_dir(), root / "audio");
    EXPECT_EQ(config::settings().artifacts_dir(), root);
    // Nothing at the old place is touched.
    EXPECT_EQ(ApiKeyRepository(default_file()).load_key(), "moving-key");
}

// With no key to carry, the move must not overwrite the key found at the target with an empty one.
TEST_F(ApiKeyStore, MoveWithoutKeyKeepsTheKeyAlreadyThere) {
    testing::TempFolder target;
    ApiKeyRepository(target.path() / "db" / "api_key.db").save_key("already-there");
    ApiKeyRepository store;
    store.save_db_path(target.path().string());
    EXPECT_EQ(store.load_key(), "already-there");
}

// The target holds a file that is not a database, so the move fails there. Pointer, data root and
// store path must still name the old folder, which means they may be switched only after the
// target has opened and taken the key.
TEST_F(ApiKeyStore, FailedMoveLeavesEverythingInPlace) {
    ApiKeyRepository store;
    store.save_key("safe-key");
    testing::TempFolder target;
    testing::write_text(target.path() / "db" / "api_key.db", std::string(4096, 'x'));

    EXPECT_THROW(store.save_db_path(target.path().string()), RuntimeError);
    EXPECT_FALSE(fs::exists(user_data::pointer_path()));
    EXPECT_EQ(user_data::data_root(), default_root());
    EXPECT_EQ(store.db_path(), default_file());
    EXPECT_EQ(store.load_key(), "safe-key");

    EXPECT_THROW(store.save_db_path(" \t "), InvalidArgumentError);
}

TEST_F(ApiKeyStore, ReturnToDefaultFolder) {
    ApiKeyRepository store;
    store.save_key("default-key");
    testing::TempFolder target;
    store.save_db_path(target.path().string());
    // Saved after the move, so it goes to the new file, and the two files now hold different keys.
    store.save_key("moved-key");

    store.clear_db_path();
    EXPECT_EQ(store.load_db_path(), "");
    EXPECT_FALSE(fs::exists(user_data::pointer_path()));
    EXPECT_EQ(user_data::data_root(), default_root());
    EXPECT_EQ(store.db_path(), default_file());
    EXPECT_EQ(config::settings().traces_dir(), default_root() / "traces");
    // The key is not carried back: the default file's own key reads again.
    EXPECT_EQ(store.load_key(), "default-key");
    const auto moved_file = target.path() / "db" / "api_key.db";
    // The path row is removed from the file being left, but its key stays and can still be read by
    // opening that file directly.
    EXPECT_FALSE(query_text(moved_file, "SELECT path FROM db_path").has_value());
    EXPECT_EQ(ApiKeyRepository(moved_file).load_key(), "moved-key");
}

// Removing the path row is impossible in an unreadable file, and that must not block the way back.
// The key reads as empty because none was saved in the default file.
TEST_F(ApiKeyStore, ReturnToDefaultWorksWhenTheCurrentFileIsDamaged) {
    ApiKeyRepository store;
    testing::TempFolder target;
    store.save_db_path(target.path().string());
    testing::write_text(store.db_path(), std::string(4096, 'x'));

    store.clear_db_path();
    EXPECT_EQ(store.db_path(), default_file());
    EXPECT_EQ(store.load_db_path(), "");
    EXPECT_EQ(store.load_key(), "");
}

}  // namespace
}  // namespace quillsong
