#pragma once

// What the two source stores (source_area and source_area_done) do alike: both tables start with
// the columns no, title, type, then hold source_path and created_at, keep a fixed number of
// records, and list, delete and default their values the same way. Used only by their
// repositories; `table` is always one of their constant names, never outside input.

#include "quillsong/infrastructure/repositories/sqlite_db.h"
#include "quillsong/infrastructure/repositories/source_record_repository.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillsong::source_table {

// `value`, or `fallback` when it is empty.
std::string or_default(std::string value, const char* fallback);

// Deletes the lowest-numbered record when the table holds `max_records` or more, so one more
// fits; runs inside the caller's transaction.
void make_room(SqliteDb& db, const char* table, int max_records);

// Newest first, at most max(1, limit) rows.
std::vector<SourceSummary> list_recent(const std::filesystem::path& db_path, const char* table,
                                       int limit);

// Deleting a missing number is no error.
void delete_record(const std::filesystem::path& db_path, const char* table, std::int64_t record_no);

}  // namespace quillsong::source_table
