/*
 * Implements the steps shared by both record tables, with the table name spliced into the SQL
 * because SQLite cannot bind identifiers as parameters. Making room works on the caller's
 * connection and transaction, while listing and deleting open their own.
 */
#include "quillsong/infrastructure/repositories/source_table.h"

#include <algorithm>

namespace quillsong::source_table {

std::string or_default(std::string value, const char* fallback) {
    return value.empty() ? std::string(fallback) : value;
}

void make_room(SqliteDb& db, const char* table, int max_records) {
    std::int64_t count = 0;
    {
        auto statement = db.prepare(std::string("SELECT COUNT(*) FROM ") + table);
        if (statement.step()) {
            count = statement.int64(0);
        }
    }
    // With a limit of 9 and 9 rows stored, one row is deleted and the caller's insert brings the
    // count back to 9. Numbers only grow, so the lowest one is the oldest entry.
    if (count >= max_records) {
        const std::string statement =
            std::string("DELETE FROM ") + table + " WHERE no = (SELECT MIN(no) FROM " + table + ")";
        db.exec(statement.c_str());
    }
}

std::vector<SourceSummary> list_recent(const std::filesystem::path& db_path, const char* table,
                                       int limit) {
    SqliteDb db(db_path);
    SqliteTransaction transaction(db, SqliteTransaction::Mode::kDeferred);
    auto statement =
        db.prepare(std::string("SELECT no, title, type, source_path, created_at FROM ") + table +
                   " ORDER BY no DESC LIMIT ?");
    // SQLite reads a negative LIMIT as no limit, so clamping to 1 keeps -1 from returning the
    // whole table.
    statement.bind(1, static_cast<std::int64_t>(std::max(1, limit)));
    std::vector<SourceSummary> rows;
    while (statement.step()) {
        rows.push_back(SourceSummary{statement.int64(0), statement.text(1), statement.text(2),
                                     or_default(statement.text(3), "manual"), statement.text(4)});
    }
    // No commit is needed after a pure read; the transaction's destructor ends it with a rollback
    // that has nothing to undo.
    return rows;
}

void delete_record(const std::filesystem::path& db_path, const char* table,
                   std::int64_t record_no) {
    SqliteDb db(db_path);
    SqliteTransaction transaction(db);
    db.prepare(std::string("DELETE FROM ") + table + " WHERE no = ?").bind(1, record_no).run();
    transaction.commit();
}

}  // namespace quillsong::source_table
