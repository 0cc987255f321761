#include "quillsong/infrastructure/repositories/api_key_repository.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "quillsong/common/errors.h"
#include "quillsong/common/utf8.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/repositories/sqlite_db.h"
#include "quillsong/infrastructure/security/machine_key.h"
#include "quillsong/user_data/data_dirs.h"

namespace quillsong {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS api_key (id INTEGER PRIMARY KEY CHECK (id = 1), key TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS db_path (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "path TEXT NOT NULL);";

std::string path_text(const std::filesystem::path& path) {
    const auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

std::filesystem::path path_from_text(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Compared as the system compares file names: resolved, and on Windows without regard to case.
std::string comparable(const std::filesystem::path& path) {
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path), error);
    if (error) {
        resolved = std::filesystem::absolute(path).lexically_normal();
    }
    std::string text = path_text(resolved);
#ifdef _WIN32
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
#endif
    return text;
}

void create_schema(SqliteDb& db) {
    db.exec(kSchema);
}

void prepare_file(const std::filesystem::path& db_path) {
    std::filesystem::create_directories(db_path.parent_path());
    SqliteDb db(db_path);
    SqliteTransaction transaction(db);
    create_schema(db);
    transaction.commit();
}

void store_token(SqliteDb& db, const std::string& token) {
    // Older files may lack the id check; the store keeps exactly one row whatever they hold.
    db.exec("DELETE FROM api_key");
    db.prepare("INSERT INTO api_key (id, key) VALUES (1, ?)").bind(1, token).run();
}

}  // namespace

ApiKeyRepository::ApiKeyRepository(std::optional<std::filesystem::path> db_path)
    : db_path_(db_path ? *db_path : user_data::db_dir() / kFileName) {
    prepare_file(db_path_);
}

void ApiKeyRepository::save_key(std::string_view key) {
    // Encrypt before opening the file: the first use derives the cipher, which takes a while.
    const std::string token = machine_key::encrypt(key);
    SqliteDb db(db_path_);
    SqliteTransaction transaction(db);
    store_token(db, token);
    transaction.commit();
}

std::string ApiKeyRepository::load_key() {
    std::string stored;
    {
        SqliteDb db(db_path_);
        SqliteTransaction transaction(db);
        {
            auto statement = db.prepare("SELECT key FROM api_key WHERE id = 1");
            if (statement.step()) {
                stored = statement.text(0);
            }
        }
        if (!stored.empty() && !machine_key::is_encrypted(stored)) {
            // A plain key written by an older version: seal it from now on, in the same
            // transaction, and hand it back unchanged.
            store_token(db, machine_key::encrypt(stored));
            transaction.commit();
            return stored;
        }
        transaction.commit();
    }
    return machine_key::decrypt(stored);
}

void ApiKeyRepository::clear_key() {
    SqliteDb db(db_path_);
    SqliteTransaction transaction(db);
    db.exec("DELETE FROM api_key");
    transaction.commit();
}

void ApiKeyRepository::save_db_path(std::string_view folder) {
    const std::string text = utf8::trim(folder);
    if (text.empty()) {
        throw InvalidArgumentError("The data folder path is empty.");
    }
    // A relative folder would change meaning with the working folder; the pointer must not.
    auto root = std::filesystem::absolute(path_from_text(text)).lexically_normal();
    if (!root.has_filename() && root.has_relative_path()) {
        root = root.parent_path();
    }
    const auto new_db = root / "db" / kFileName;
    if (comparable(new_db) == comparable(db_path_)) {
        return;
    }

    const std::string key = load_key();

    // The new place is made complete first (folders, tables, folder record, key) in one
    // transaction; only then do the pointer and the override name it. A failure on the way
    // leaves the data root where it was, with the key still readable there.
    user_data::ensure_structure(root);
    const std::string token = machine_key::encrypt(key);
    {
        SqliteDb db(new_db);
        SqliteTransaction transaction(db);
        create_schema(db);
        db.exec("DELETE FROM db_path");
        db.prepare("INSERT INTO db_path (id, path) VALUES (1, ?)").bind(1, path_text(root)).run();
        if (!key.empty()) {
            store_token(db, token);
        }
        transaction.commit();
    }

    user_data::write_pointer(root);
    user_data::set_data_root(root);
    db_path_ = new_db;
    config::settings().sync_data_paths();
}

std::string ApiKeyRepository::load_db_path() const {
    const auto folder = user_data::read_pointer();
    return folder ? path_text(*folder) : std::string();
}

void ApiKeyRepository::clear_db_path() {
    try {
        SqliteDb db(db_path_);
        SqliteTransaction transaction(db);
        db.exec("DELETE FROM db_path");
        transaction.commit();
    } catch (const std::exception&) {
        // The record in the old file is informational only; the pointer below is what counts,
        // so a damaged or unreachable old file must not block the return to the default folder.
    }
    user_data::clear_pointer();
    user_data::reset_data_root();
    db_path_ = user_data::db_dir() / kFileName;
    prepare_file(db_path_);
    config::settings().sync_data_paths();
}

}  // namespace quillsong
