/*
 * Keeps one sign-in row in SQLite and encrypts its tokens and customer profile on the way in,
 * decrypting them on the way out. Saving seals the values first and then replaces the row in a
 * transaction; loading copies the raw row out and opens the values afterwards. A token update
 * merges new sealed values into the stored row without decrypting the old ones. The constructor
 * must have run on a database before the other calls, since it creates the table and adds the
 * columns they name.
 */
#include "quillsong/infrastructure/repositories/session_repository.h"

#include "quillsong/infrastructure/repositories/sqlite_db.h"
#include "quillsong/infrastructure/security/machine_key.h"

#include <chrono>
#include <cstdio>
#include <string_view>

namespace quillsong {

namespace {

// This has no effect on a table that already exists, so a new column also needs an ALTER step in
// the constructor.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS session_token ("
    "id INTEGER PRIMARY KEY CHECK (id = 1), "
    "access_token TEXT NOT NULL, "
    "refresh_token TEXT, "
    "expires_at INTEGER, "
    "id_token TEXT, "
    "token_type TEXT, "
    "customer_json TEXT, "
    "saved_at REAL)";

// The row as stored: token columns hold ciphertext.
struct RawRow {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> expires_at;
    std::optional<std::string> id_token;
    std::optional<std::string> token_type;
    std::optional<std::string> customer_json;
    std::optional<double> saved_at;
};

// Empty text becomes NULL instead of ciphertext, which lets opened treat an empty decryption
// result as a failure. The access token does not go through here, because its column is NOT NULL.
std::optional<std::string> sealed(const std::optional<std::string>& value) {
    if (!value || value->empty()) {
        return std::nullopt;
    }
    return machine_key::encrypt(*value);
}

// JSON null and {} count as no customer, so update_tokens keeps the stored profile when given
// either.
bool has_customer(const std::optional<Json>& customer) {
    return customer && !customer->is_null() && !(customer->is_object() && customer->empty());
}

std::optional<std::string> sealed_customer(const std::optional<Json>& customer) {
    if (!has_customer(customer)) {
        return std::nullopt;
    }
    // The replace handler turns invalid UTF-8 into the replacement character; the default handler
    // would throw and the session would not be saved.
    return machine_key::encrypt(
        customer->dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace));
}

// Empty when the value is missing or cannot be decrypted here.
std::optional<std::string> opened(const std::optional<std::string>& value) {
    if (!value || value->empty()) {
        return std::nullopt;
    }
    // An empty result means decryption failed, as sealed and sealed_customer never encrypt empty
    // text.
    std::string plain = machine_key::decrypt(*value);
    if (plain.empty()) {
        return std::nullopt;
    }
    return plain;
}

void bind_optional(SqliteStatement& statement, int index, const std::optional<std::string>& v) {
    if (v) {
        statement.bind(index, *v);
    } else {
        statement.bind_null(index);
    }
}

std::string now_text() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", std::chrono::duration<double>(now).count());
    return text;
}

// Expects values that are already sealed and a transaction opened by the caller. Without one, a
// failed insert after the delete would lose the stored session.
void write_row(SqliteDb& db, const RawRow& row) {
    // Older files may lack the id check; the store keeps exactly one row whatever they hold.
    db.exec("DELETE FROM session_token");
    // The time is bound as text, so the CAST turns "1700000000.250000" into the number
    // 1700000000.25 before it is stored.
    SqliteStatement insert = db.prepare(
        "INSERT INTO session_token (id, access_token, refresh_token, expires_at, id_token, "
        "token_type, customer_json, saved_at) VALUES (1, ?, ?, ?, ?, ?, ?, CAST(? AS REAL))");
    insert.bind(1, row.access_token);
    bind_optional(insert, 2, row.refresh_token);
    if (row.expires_at) {
        insert.bind(3, *row.expires_at);
    } else {
        insert.bind_null(3);
    }
    bind_optional(insert, 4, row.id_token);
    bind_optional(insert, 5, row.token_type);
    bind_optional(insert, 6, row.customer_json);
    // The saved_at of the given row is ignored: a row carried over by update_tokens gets a new
    // time as well.
    insert.bind(7, now_text());
    insert.run();
}

// Returns the columns still sealed. An older table without the id check may hold several rows; the
// lowest id counts.
std::optional<RawRow> read_row(SqliteDb& db) {
    SqliteStatement select = db.prepare(
        "SELECT access_token, refresh_token, expires_at, id_token, token_type, customer_json, "
        "saved_at FROM session_token ORDER BY id LIMIT 1");
    if (!select.step()) {
        return std::nullopt;
    }
    RawRow row;
    row.access_token = select.text(0);
    row.refresh_token = select.optional_text(1);
    // The null test keeps a missing expiry apart from a stored 0.
    if (!select.is_null(2)) {
        row.expires_at = select.int64(2);
    }
    row.id_token = select.optional_text(3);
    row.token_type = select.optional_text(4);
    row.customer_json = select.optional_text(5);
    if (const auto saved = select.optional_text(6)) {
        // Text that is not a number costs only the time; the rest of the session still loads.
        try {
            row.saved_at = std::stod(*saved);
        } catch (const std::exception&) {
            row.saved_at = std::nullopt;
        }
    }
    return row;
}

}  // namespace

SessionRepository::SessionRepository(std::filesystem::path db_path) : db_path_(std::move(db_path)) {
    SqliteDb db(db_path_);
    SqliteTransaction transaction(db);
    db.exec(kCreateTable);
    // Read after the CREATE, so a new table already shows both columns and neither ALTER runs. In
    // an older table the added columns are NULL for the existing row, which loads as absent.
    const std::vector<std::string> columns = db.column_names("session_token");
    const auto has = [&](std::string_view name) {
        for (const std::string& column : columns) {
            if (column == name) {
                return true;
            }
        }
        return false;
    };
    if (!has("customer_json")) {
        db.exec("ALTER TABLE session_token ADD COLUMN customer_json TEXT");
    }
    if (!has("saved_at")) {
        db.exec("ALTER TABLE session_token ADD COLUMN saved_at REAL");
    }
    transaction.commit();
}

void SessionRepository::save_session(const std::string& access_token,
                                     const std::optional<std::string>& refresh_token,
                                     const std::optional<Json>& customer,
                                     std::optional<std::int64_t> expires_at,
                                     const std::optional<std::string>& id_token,
                                     const std::optional<std::string>& token_type) {
    // Encrypt before taking the write lock: the first use of the process derives the key.
    RawRow row;
    row.access_token = machine_key::encrypt(access_token);
    row.refresh_token = sealed(refresh_token);
    row.expires_at = expires_at;
    row.id_token = sealed(id_token);
    row.token_type = token_type;
    row.customer_json = sealed_customer(customer);

    SqliteDb db(db_path_);
    SqliteTransaction transaction(db);
    write_row(db, row);
    transaction.commit();
}

std::optional<StoredSession> SessionRepository::load_session() const {
    // The row outlives the inner scope, which ends the database work before decryption starts, so
    // deriving the key does not hold up other users of the file.
    std::optional<RawRow> row;
    {
        SqliteDb db(db_path_);
        // A deferred transaction takes no write lock for a plain read.
        SqliteTransaction transaction(db, SqliteTransaction::Mode::kDeferred);
        row = read_row(db);
        transaction.commit();
    }
    if (!row) {
        return std::nullopt;
    }
    StoredSession session;
    // A row that cannot be decrypted here still gives a session, with an empty access token.
    // Callers must look at the token, not just at whether a session came back.
    session.access_token =
        row->access_token.empty() ? std::string() : machine_key::decrypt(row->access_token);
    session.refresh_token = opened(row->refresh_token);
    session.expires_at = row->expires_at;
    session.id_token = opened(row->id_token);
    session.token_type = row->token_type;
    if (const auto customer_text = opened(row->customer_json)) {
        // Text that does not parse, or is not a filled object, leaves the customer absent instead
        // of failing the load.
        Json customer = Json::parse(*customer_text, nullptr, /*allow_exceptions=*/false);
        if (!customer.is_discarded() && customer.is_object() && !customer.empty()) {
            session.customer = std::move(customer);
        }
    }
    session.saved_at = row->saved_at;
    return session;
}

// Reading and rewriting share one transaction, so no other writer's values can be lost in between.
// For example, a call with just an access token replaces that token and the saved time and keeps
// the stored refresh token, customer and the rest.
void SessionRepository::update_tokens(const std::string& access_token,
                                      const std::optional<std::string>& refresh_token,
                                      const std::optional<Json>& customer) {
    const std::string access = machine_key::encrypt(access_token);
    const std::optional<std::string> refresh = sealed(refresh_token);
    const std::optional<std::string> customer_json = sealed_customer(customer);

    SqliteDb db(db_path_);
    SqliteTransaction transaction(db);
    std::optional<RawRow> row = read_row(db);
    if (!row) {
        row = RawRow{};
        // Matches the default type of save_session; expiry and ID token stay absent.
        row->token_type = "Bearer";
    }
    // The stored values are carried over as they are (still sealed).
    row->access_token = access;
    // An empty refresh token was sealed to nothing, so it cannot erase the stored one;
    // save_session can.
    if (refresh) {
        row->refresh_token = refresh;
    }
    if (customer_json) {
        row->customer_json = customer_json;
    }
    write_row(db, *row);
    transaction.commit();
}

// Removes the row but leaves the table, so the same repository can save again.
void SessionRepository::clear_session() {
    SqliteDb db(db_path_);
    SqliteTransaction transaction(db);
    db.exec("DELETE FROM session_token");
    transaction.commit();
}

}  // namespace quillsong
