#pragma once

// A thin RAII layer over SQLite for the local stores: one connection per operation, statements
// with bound parameters only, and a transaction that rolls back unless committed.
//
// Every failure throws RuntimeError whose message names the database file and carries SQLite's
// own text, e.g. "Database error in /home/u/.local/share/Quillsong/db/api_key.db: file is not a
// database". A damaged file is never repaired or replaced here; the caller decides.
//
// Objects are not shared between threads; open one connection per operation and per thread.
// Concurrent writers from several connections are serialised by SQLite's file locks (a busy
// connection waits up to kBusyTimeoutMs before failing).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quillsong {

class SqliteDb;

// A prepared statement. Parameters are numbered from 1, result columns from 0.
class SqliteStatement {
  public:
    SqliteStatement(SqliteDb& db, std::string_view sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    SqliteStatement& bind(int index, std::string_view text);
    SqliteStatement& bind(int index, std::int64_t value);
    SqliteStatement& bind_null(int index);

    // Runs the statement one step; true while a result row is available.
    bool step();
    // Runs a statement that returns no rows (or ignores them) to the end.
    void run();
    void reset();

    bool is_null(int column) const;
    // Text of the column; empty for NULL. Numbers read as their decimal text.
    std::string text(int column) const;
    // The column's value or nullopt for NULL.
    std::optional<std::string> optional_text(int column) const;
    std::int64_t int64(int column) const;

  private:
    SqliteDb& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// An open connection to one database file (created when missing).
class SqliteDb {
  public:
    static constexpr int kBusyTimeoutMs = 5000;

    explicit SqliteDb(const std::filesystem::path& path);
    ~SqliteDb();
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    const std::filesystem::path& path() const { return path_; }
    sqlite3* handle() const { return db_; }

    // Runs fixed SQL text (schema statements, transaction control); never pass outside input.
    void exec(const char* sql);
    SqliteStatement prepare(std::string_view sql) { return SqliteStatement(*this, sql); }

    std::int64_t last_insert_rowid() const;
    int changes() const;

    bool table_exists(std::string_view table);
    std::vector<std::string> column_names(std::string_view table);

    // Throws the RuntimeError for the connection's last error (`code` when it has none).
    [[noreturn]] void fail(int code) const;

  private:
    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
};

// BEGIN on construction, ROLLBACK on destruction unless commit() was called. Writers use the
// immediate mode (the write lock is taken up front, so a read-then-write cannot deadlock against
// another writer); pure readers may use the deferred mode.
class SqliteTransaction {
  public:
    enum class Mode { kImmediate, kDeferred };
    explicit SqliteTransaction(SqliteDb& db, Mode mode = Mode::kImmediate);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;
    void commit();

  private:
    SqliteDb& db_;
    bool done_ = false;
};

}  // namespace quillsong
