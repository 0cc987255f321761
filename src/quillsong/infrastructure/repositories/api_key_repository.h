#pragma once

// The stored Gemini API key and the record of a user-chosen data folder, in the SQLite file
// "api_key.db" (data folder + "db"). The key is kept as a machine-bound token (machine_key.h), so
// the file is useless on another computer: there the key simply reads as absent.
//
// Tables (one row each, id fixed to 1):
//   api_key (id INTEGER PRIMARY KEY CHECK (id = 1), key  TEXT NOT NULL)
//   db_path (id INTEGER PRIMARY KEY CHECK (id = 1), path TEXT NOT NULL)
// Files written by older versions may hold the key as plain text; load_key() re-stores it
// encrypted.
//
// The store also carries out the move of the data folder (save_db_path) and the return to the
// default folder (clear_db_path); these write the pointer file, the process-wide data-root
// override and the folder fields of config::settings().
//
// Every call opens its own connection, runs one transaction and closes. Database and folder
// errors propagate as RuntimeError naming the file (see sqlite_db.h) or as filesystem errors.
// Objects are used from the UI thread; each window keeps its own object.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillsong {

class ApiKeyRepository {
  public:
    static constexpr const char* kFileName = "api_key.db";

    // Without a path: user_data::db_dir() + "api_key.db", resolved now. Creates the folder and
    // both tables when missing.
    explicit ApiKeyRepository(std::optional<std::filesystem::path> db_path = std::nullopt);

    const std::filesystem::path& db_path() const { return db_path_; }

    // Stores the key as a machine-bound token, replacing any earlier row. An empty key is stored
    // as an empty value, which reads as no key.
    void save_key(std::string_view key);
    // The decrypted key; empty when there is none or when it cannot be decrypted on this
    // machine. A plain key from an older version is returned as it is and stored encrypted.
    std::string load_key();
    void clear_key();

    // Moves the data folder to `folder` (surrounding whitespace removed; made absolute): the new
    // folder gets its sub-folders and its own "api_key.db" holding the current key and the
    // folder's path; then the pointer file names it, it becomes the data root of this process,
    // this store switches to it, and the settings' folder fields are re-derived. Nothing at the
    // old place is copied or deleted. Does nothing when the folder's database is the one in use.
    // An empty folder text throws InvalidArgumentError; if the new database cannot be prepared,
    // nothing changes (no pointer is written).
    void save_db_path(std::string_view folder);
    // The folder named by the pointer file, or empty.
    std::string load_db_path() const;
    // Returns to the default data folder: forgets the recorded folder (ignoring a failure to
    // update the current file), deletes the pointer, removes the override, switches this store
    // to the default file and re-derives the settings' folder fields. The key is not carried back.
    void clear_db_path();

  private:
    std::filesystem::path db_path_;
};

}  // namespace quillsong
