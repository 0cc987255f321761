/*
 * Stores source texts with their prepared text and related file paths as numbered rows in a SQLite
 * table. The constructor creates or extends the table, which the other methods rely on. Adding
 * trims the values, derives a title from the text and makes room before inserting; the returned
 * number is the key for reading, updating or deleting that record later. Listing and deleting are
 * handed to the source_table helpers with this table's name, while the statements naming its own
 * columns stay here.
 */
#include "quillsong/infrastructure/repositories/source_done_repository.h"

#include <algorithm>

#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/repositories/source_table.h"
#include "quillsong/infrastructure/repositories/sqlite_db.h"
#include "quillsong/user_data/data_dirs.h"

namespace quillsong {
namespace {

using source_table::or_default;

constexpr const char* kTable = "source_area_done";

// AUTOINCREMENT keeps the number of a deleted record from being given out again, so an old number
// cannot come to mean another record.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS source_area_done ("
    "no INTEGER PRIMARY KEY AUTOINCREMENT, "
    "title TEXT NOT NULL, "
    "type TEXT NOT NULL DEFAULT 'text', "
    "content TEXT NOT NULL DEFAULT '', "
    "content_khmer_tts_ready TEXT NOT NULL DEFAULT '', "
    "source_path TEXT NOT NULL DEFAULT 'manual', "
    "trace_path TEXT NOT NULL DEFAULT '', "
    "final_path TEXT NOT NULL DEFAULT '', "
    "prompt_flow_veo_path TEXT NOT NULL DEFAULT '', "
    "prompt_comfy_ui_path TEXT NOT NULL DEFAULT '', "
    "created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)";

// Columns added after the first release, with the statement that adds each.
struct AddedColumn {
    const char* name;
    const char* statement;
};
// SQLite accepts a new NOT NULL column only with a non-null default, which also fills the existing
// rows. A further column belongs both here and in the CREATE statement, as well as in the insert,
// the select and to_json.
constexpr AddedColumn kAddedColumns[] = {
    {"prompt_flow_veo_path",
     "ALTER TABLE source_area_done ADD COLUMN prompt_flow_veo_path TEXT NOT NULL DEFAULT ''"},
    {"prompt_comfy_ui_path",
     "ALTER TABLE source_area_done ADD COLUMN prompt_comfy_ui_path TEXT NOT NULL DEFAULT ''"},
};

}  // namespace

Json to_json(const SourceDoneRecord& record) {
    return Json{{"no", record.no},
                {"title", record.title},
                {"type", record.type},
                {"content", record.content},
                {"content_khmer_tts_ready", record.content_khmer_tts_ready},
                {"source_path", record.source_path},
                {"trace_path", record.trace_path},
                {"final_path", record.final_path},
                {"prompt_flow_veo_path", record.prompt_flow_veo_path},
                {"prompt_comfy_ui_path", record.prompt_comfy_ui_path},
                {"created_at", record.created_at}};
}

// Without a path, the file goes into the user data's database folder.
SourceDoneRepository::SourceDoneRepository(std::optional<std::filesystem::path> db_path)
    : db_path_(db_path ? *db_path : user_data::db_dir() / kFileName) {
    // SQLite creates a missing database file but not its folder, so this must come before opening.
    std::filesystem::create_directories(db_path_.parent_path());
    SqliteDb db(db_path_);
    SqliteTransaction transaction(db);
    db.exec(kCreateTable);
    // Checking first rather than trying and ignoring the error keeps real failures visible.
    const auto columns = db.column_names("source_area_done");
    // A table just created has these columns already, so the statements run only on older files.
    for (const auto& column : kAddedColumns) {
        if (std::find(columns.begin(), columns.end(), column.name) == columns.end()) {
            db.exec(column.statement);
        }
    }
    transaction.commit();
}

std::int64_t SourceDoneRepository::add_record(const SourceDoneInput& input) {
    const std::string title = make_source_title(input.text);

    SqliteDb db(db_path_);
    SqliteTransaction transaction(db);
    // Runs in the same transaction as the insert, so making room and adding the record are
    // committed together.
    source_table::make_room(db, kTable, MAX_RECORDS);
    // The columns are bound explicitly, so the table's own defaults do not apply and the fallbacks
    // "text" and "manual" are repeated here. created_at is left out, and SQLite fills in the
    // current UTC time.
    db.prepare(
          "INSERT INTO source_area_done (title, type, content, content_khmer_tts_ready, "
          "source_path, trace_path, final_path, prompt_flow_veo_path, prompt_comfy_ui_path) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, title)
        .bind(2, or_default(utf8::trim(input.record_type), "text"))
        .bind(3, utf8::trim(input.text))
        .bind(4, utf8::trim(input.content_khmer_tts_ready))
        .bind(5, or_default(utf8::trim(input.source_path), "manual"))
        .bind(6, utf8::trim(input.trace_path))
        .bind(7, utf8::trim(input.final_path))
        .bind(8, utf8::trim(input.prompt_flow_veo_path))
        .bind(9, utf8::trim(input.prompt_comfy_ui_path))
        .run();
    // Both values belong to this connection and must be read before it closes. Numbers start at 1,
    // so 0 can stand for no row added.
    const std::int64_t number = db.changes() > 0 ? db.last_insert_rowid() : 0;
    transaction.commit();
    return number;
}

std::vector<SourceSummary> SourceDoneRepository::list_recent(int limit) const {
    return source_table::list_recent(db_path_, kTable, limit);
}

std::optional<SourceDoneRecord> SourceDoneRepository::get_record(std::int64_t record_no) const {
    SqliteDb db(db_path_);
    SqliteTransaction transaction(db, SqliteTransaction::Mode::kDeferred);
    auto statement = db.prepare(
        "SELECT no, title, type, content, content_khmer_tts_ready, source_path, trace_path, "
        "final_path, prompt_flow_veo_path, prompt_comfy_ui_path, created_at "
        "FROM source_area_done WHERE no = ?");
    statement.bind(1, record_no);
    // Leaving without a commit loses nothing, as the transaction only reads.
    if (!statement.step()) {
        return std::nullopt;
    }
    SourceDoneRecord record;
    // Result columns count from 0 in the order of the SELECT, unlike bind positions, which start
    // at 1. A column inserted in the middle shifts the indexes after it.
    record.no = statement.int64(0);
    record.title = statement.text(1);
    record.type = statement.text(2);
    record.content = statement.text(3);
    record.content_khmer_tts_ready = statement.text(4);
    record.source_path = or_default(statement.text(5), "manual");
    record.trace_path = statement.text(6);
    record.final_path = statement.text(7);
    record.prompt_flow_veo_path = statement.text(8);
    record.prompt_comfy_ui_path = statement.text(9);
    record.created_at = statement.text(10);
    return record;
}

// Title and content change together, with the title derived as in add_record, so the two stay in
// step. The other columns keep their values, and a number without a record changes nothing and
// raises no error.
void SourceDoneRepository::update_content(std::int64_t record_no, std::string_view text) {
    SqliteDb db(db_path_);
    SqliteTransaction transaction(db);
    db.prepare("UPDATE source_area_done SET title = ?, content = ? WHERE no = ?")
        .bind(1, make_source_title(text))
        .bind(2, utf8::trim(text))
        .bind(3, record_no)
        .run();
    transaction.commit();
}

void SourceDoneRepository::delete_record(std::int64_t record_no) {
    source_table::delete_record(db_path_, kTable, record_no);
}

}  // namespace quillsong
