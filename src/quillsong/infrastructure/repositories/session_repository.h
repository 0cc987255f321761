#pragma once

// The saved sign-in: one row in the table "session_token" of "session.db" (the data folder's
// "db" sub-folder). Token values and the customer profile are stored encrypted with the
// machine-bound key (infrastructure/security/machine_key.h), so the file reads as signed out on
// any other computer:
//
//   id             INTEGER PRIMARY KEY CHECK (id = 1)
//   access_token   TEXT NOT NULL   Fernet token of the account server's access token
//   refresh_token  TEXT            Fernet token, or NULL
//   expires_at     INTEGER         the server's expiry value, unchanged, or NULL
//   id_token       TEXT            Fernet token of Google's ID token, or NULL
//   token_type     TEXT            plain, normally "Bearer"
//   customer_json  TEXT            Fernet token of the customer as JSON (non-ASCII unescaped),
//                                  NULL when there is none or it is empty
//   saved_at       REAL            Unix time of the last write, with fraction
//
// Construction creates the table when missing and adds "customer_json" and "saved_at" to a table
// of the older layout; it does not create the folder. Every call opens its own connection and is
// one transaction; database errors propagate as RuntimeError (see sqlite_db.h).
//
// Threads: any thread; concurrent calls are serialised by SQLite's file lock, the last writer
// wins. Nothing here logs.

#include "quillsong/common/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillsong {

// A loaded session. Values that cannot be decrypted on this machine read as empty; optional
// values that are NULL or empty (after decryption) are absent.
struct StoredSession {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> expires_at;
    std::optional<std::string> id_token;
    std::optional<std::string> token_type;
    std::optional<Json> customer;  // a JSON object
    std::optional<double> saved_at;
};

class SessionRepository {
  public:
    static constexpr const char* kFileName = "session.db";

    explicit SessionRepository(std::filesystem::path db_path);

    const std::filesystem::path& db_path() const { return db_path_; }

    // Replaces the row. Absent (or empty) tokens are stored as NULL, an absent or empty customer
    // as NULL; the access token is always stored (encrypted; the empty text stays empty).
    void save_session(const std::string& access_token,
                      const std::optional<std::string>& refresh_token,
                      const std::optional<Json>& customer,
                      std::optional<std::int64_t> expires_at = std::nullopt,
                      const std::optional<std::string>& id_token = std::nullopt,
                      const std::optional<std::string>& token_type = std::string("Bearer"));
    // nullopt when there is no row.
    std::optional<StoredSession> load_session() const;
    // With no row: saves a new session of these three values. Otherwise rewrites the row with the
    // new access token, the given refresh token or else the stored one, the given customer or else
    // the stored one, and the stored expiry, ID token and type.
    void update_tokens(const std::string& access_token,
                       const std::optional<std::string>& refresh_token = std::nullopt,
                       const std::optional<Json>& customer = std::nullopt);
    void clear_session();

    // Older names of the same operations.
    void save_token(const std::string& access_token,
                    const std::optional<std::string>& refresh_token,
                    const std::optional<Json>& customer,
                    std::optional<std::int64_t> expires_at = std::nullopt,
                    const std::optional<std::string>& id_token = std::nullopt,
                    const std::optional<std::string>& token_type = std::string("Bearer")) {
        save_session(access_token, refresh_token, customer, expires_at, id_token, token_type);
    }
    std::optional<StoredSession> load_token() const { return load_session(); }
    void clear_token() { clear_session(); }

  private:
    std::filesystem::path db_path_;
};

}  // namespace quillsong
