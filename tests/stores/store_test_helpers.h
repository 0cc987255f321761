#pragma once

// Small helpers for the store tests: raw reads and writes of SQLite files and damaged files.

#include <filesystem>
#include <optional>
#include <string>

#include "quillsong/infrastructure/repositories/sqlite_db.h"

namespace quillsong::testing {

// Runs fixed SQL against the file (creating it when missing).
inline void sql(const std::filesystem::path& file, const char* statements) {
    SqliteDb db(file);
    db.exec(statements);
}

// First column of the first row of a query, or nullopt when it returns no row.
inline std::optional<std::string> query_text(const std::filesystem::path& file, const char* query) {
    SqliteDb db(file);
    auto statement = db.prepare(query);
    if (!statement.step()) {
        return std::nullopt;
    }
    return statement.text(0);
}

}  // namespace quillsong::testing
