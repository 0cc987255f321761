/*
 * Wraps SQLite's C interface so that result codes become exceptions and handles are released by
 * destructors. A connection is opened first, statements and a transaction are then created on it,
 * and both keep a reference to it, so it must outlive them. Errors from the statement and
 * transaction classes pass through the connection, which adds the file path to the message.
 */
#include "quillsong/infrastructure/repositories/sqlite_db.h"

#include <sqlite3.h>

#include "quillsong/common/errors.h"

namespace quillsong {
namespace {

// SQLite takes UTF-8 file names on every system.
std::string path_text(const std::filesystem::path& path) {
    // In C++20 u8string() yields char8_t elements, so the bytes are copied into an ordinary string
    // for SQLite.
    const auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

std::string error_message(const std::filesystem::path& path, const std::string& detail) {
    return "Database error in " + path_text(path) + ": " + detail;
}

}  // namespace

SqliteDb::SqliteDb(const std::filesystem::path& path) : path_(path) {
    const std::string name = path_text(path);
    const int code =
        sqlite3_open_v2(name.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (code != SQLITE_OK) {
        // SQLite normally returns a handle even when opening fails, and the message belongs to it.
        // It is therefore copied before the close; a null handle leaves only the general text for
        // the code.
        const std::string detail = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
        // The destructor does not run when a constructor throws, so the handle has to be closed
        // here.
        sqlite3_close(db_);
        db_ = nullptr;
        throw RuntimeError(error_message(path_, detail));
    }
    // Without a timeout, a lock held by another connection would make a statement fail at once.
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
}

SqliteDb::~SqliteDb() {
    // Statements are owned by SqliteStatement objects that never outlive the connection, so the
    // plain close always succeeds.
    sqlite3_close(db_);
}

void SqliteDb::fail(int code) const {
    // The connection's own message is more specific than the text for a bare code, so it is
    // preferred whenever an error is recorded.
    const int current = sqlite3_errcode(db_);
    const std::string detail =
        current != SQLITE_OK ? std::string(sqlite3_errmsg(db_)) : std::string(sqlite3_errstr(code));
    throw RuntimeError(error_message(path_, detail));
}

void SqliteDb::exec(const char* sql) {
    const int code = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) {
        fail(code);
    }
}

std::int64_t SqliteDb::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

int SqliteDb::changes() const {
    return sqlite3_changes(db_);
}

bool SqliteDb::table_exists(std::string_view table) {
    auto statement = prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    statement.bind(1, table);
    return statement.step();
}

std::vector<std::string> SqliteDb::column_names(std::string_view table) {
    auto statement = prepare("SELECT name FROM pragma_table_info(?) ORDER BY cid");
    statement.bind(1, table);
    std::vector<std::string> names;
    while (statement.step()) {
        names.push_back(statement.text(0));
    }
    return names;
}

SqliteStatement::SqliteStatement(SqliteDb& db, std::string_view sql) : db_(db) {
    // The length is passed explicitly because a string_view need not end in a zero byte.
    const int code =
        sqlite3_prepare_v2(db_.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (code != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        db_.fail(code);
    }
}

SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(stmt_);
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
    // away before the statement runs.
    const int code =
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (code != SQLITE_OK) {
        db_.fail(code);
    }
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
    const int code = sqlite3_bind_int64(stmt_, index, value);
    if (code != SQLITE_OK) {
        db_.fail(code);
    }
    return *this;
}

SqliteStatement& SqliteStatement::bind_null(int index) {
    const int code = sqlite3_bind_null(stmt_, index);
    if (code != SQLITE_OK) {
        db_.fail(code);
    }
    return *this;
}

bool SqliteStatement::step() {
    const int code = sqlite3_step(stmt_);
    if (code == SQLITE_ROW) {
        return true;
    }
    if (code == SQLITE_DONE) {
        return false;
    }
    db_.fail(code);
}

void SqliteStatement::run() {
    while (step()) {
    }
}

void SqliteStatement::reset() {
    // The returned code only repeats the failure of the last step, which step() has already
    // thrown. Resetting keeps the bound values, so they are cleared separately and read as NULL
    // until bound again.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool SqliteStatement::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string SqliteStatement::text(int column) const {
    const auto* data = sqlite3_column_text(stmt_, column);
    if (data == nullptr) {
        return {};
    }
    // The size is asked for after the text, because fetching the text may convert the value and
    // change its length. Using it also keeps embedded zero bytes.
    const int size = sqlite3_column_bytes(stmt_, column);
    return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::optional<std::string> SqliteStatement::optional_text(int column) const {
    // The type is checked before text() is called, since it is no longer defined after a
    // conversion.
    if (is_null(column)) {
        return std::nullopt;
    }
    return text(column);
}

std::int64_t SqliteStatement::int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

SqliteTransaction::SqliteTransaction(SqliteDb& db, Mode mode) : db_(db) {
    db_.exec(mode == Mode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

SqliteTransaction::~SqliteTransaction() {
    // Calls SQLite directly because SqliteDb::exec throws, and an exception leaving a destructor
    // would end the program.
    if (!done_) {
        // Best effort: after a failed statement SQLite may already have rolled back.
        sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void SqliteTransaction::commit() {
    db_.exec("COMMIT");
    // Set only after COMMIT succeeded. If it throws, for instance on a busy file, the destructor
    // still rolls back.
    done_ = true;
}

}  // namespace quillsong
