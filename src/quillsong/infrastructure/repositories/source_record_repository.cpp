/*
 * Keeps imported source texts in one SQLite table, each with a title made from its text, its
 * chapter marks and its import report. The constructor brings the table to the current layout, and
 * the other methods rely on that, each opening a connection of its own. Marks and reports are
 * stored as JSON text, with the empty text standing for none, so rows written before those columns
 * existed read the same way as rows without marks. Listing, deleting and making room go through
 * helpers in source_table that take the table's name.
 */
#include "quillsong/infrastructure/repositories/source_record_repository.h"

#include <algorithm>

#include "quillsong/common/errors.h"
#include "quillsong/common/utf8.h"
#include "quillsong/domain/value_objects/chapter_list.h"
#include "quillsong/infrastructure/repositories/source_table.h"
#include "quillsong/infrastructure/repositories/sqlite_db.h"
#include "quillsong/user_data/data_dirs.h"

namespace quillsong {
namespace {

using source_table::or_default;

constexpr const char* kTable = "source_area";

constexpr std::size_t kTitleLength = 17;

// AUTOINCREMENT keeps the number of a deleted entry from being given out again. A column added
// here also has to go into kCreateNewTable and needs an ALTER TABLE step in the constructor for
// existing files.
constexpr const char* kCreateTable =
    "CREATE TABLE source_area ("
    "no INTEGER PRIMARY KEY AUTOINCREMENT, "
    "title TEXT NOT NULL, "
    "type TEXT NOT NULL DEFAULT 'text', "
    "content TEXT NOT NULL DEFAULT '', "
    "source_path TEXT NOT NULL DEFAULT 'manual', "
    "created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "chapters TEXT NOT NULL DEFAULT '', "
    "import_report TEXT NOT NULL DEFAULT '')";

// The same columns as kCreateTable under a temporary name; after a conversion this table is
// renamed and becomes the real one, so the two must stay alike.
constexpr const char* kCreateNewTable =
    "CREATE TABLE source_area_new ("
    "no INTEGER PRIMARY KEY AUTOINCREMENT, "
    "title TEXT NOT NULL, "
    "type TEXT NOT NULL DEFAULT 'text', "
    "content TEXT NOT NULL DEFAULT '', "
    "source_path TEXT NOT NULL DEFAULT 'manual', "
    "created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, "
    "chapters TEXT NOT NULL DEFAULT '', "
    "import_report TEXT NOT NULL DEFAULT '')";

bool has(const std::vector<std::string>& columns, const char* name) {
    return std::find(columns.begin(), columns.end(), name) != columns.end();
}

// Highest number ever handed out for `table`, so a converted table never reuses one.
std::optional<std::int64_t> sequence_of(SqliteDb& db, const char* table) {
    // SQLite creates sqlite_sequence with the first AUTOINCREMENT table, so a file of the older
    // layout may lack it, and the query below would then fail to prepare.
    if (!db.table_exists("sqlite_sequence")) {
        return std::nullopt;
    }
    auto statement = db.prepare("SELECT seq FROM sqlite_sequence WHERE name = ?");
    statement.bind(1, std::string_view(table));
    if (!statement.step() || statement.is_null(0)) {
        return std::nullopt;
    }
    return statement.int64(0);
}

// Rebuilds an older-layout table ("no", "title", "note", "created_at", optionally "text") in the
// current layout, row by row, inside the caller's transaction. The SQL is assembled only from
// the fixed fragments below, chosen by which known columns exist.
void convert_older_layout(SqliteDb& db, const std::vector<std::string>& columns) {
    const bool note = has(columns, "note");
    // A table without its own number column is numbered by SQLite's built-in rowid.
    const std::string number = has(columns, "no") ? "\"no\"" : "rowid";
    const std::string title = has(columns, "title") ? "COALESCE(\"title\", '')" : "''";
    const std::string type =
        note ? "CASE WHEN \"note\" = 'Url' THEN 'url' ELSE 'text' END" : "'text'";
    const std::string content = has(columns, "text") ? "COALESCE(\"text\", '')" : "''";
    const std::string source =
        note ? "CASE WHEN \"note\" = 'Url' THEN 'url' ELSE 'manual' END" : "'manual'";
    const std::string created = has(columns, "created_at")
                                    ? "COALESCE(\"created_at\", CURRENT_TIMESTAMP)"
                                    : "CURRENT_TIMESTAMP";

    // Has to be read before the old table is dropped, because SQLite deletes a table's
    // sqlite_sequence row along with it.
    const auto old_sequence = sequence_of(db, "source_area");
    db.exec("DROP TABLE IF EXISTS source_area_new");
    db.exec(kCreateNewTable);
    // Numbers are copied as they are, so references to an entry stay valid. The chapters and
    // import_report columns are not named and take their default, the empty text.
    const std::string copy =
        "INSERT INTO source_area_new (no, title, type, content, source_path, created_at) SELECT " +
        number + ", " + title + ", " + type + ", " + content + ", " + source + ", " + created +
        " FROM source_area ORDER BY " + number;
    db.exec(copy.c_str());
    // The copy alone only raises the counter to the highest number still present. If the old
    // counter stood at 12 and the last remaining row is 9, MAX(9, 12) sets it to 12 and the next
    // entry becomes 13, not 10.
    if (old_sequence) {
        auto update = db.prepare(
            "UPDATE sqlite_sequence SET seq = MAX(seq, ?) WHERE name = 'source_area_new'");
        update.bind(1, *old_sequence).run();
        // The UPDATE matched nothing, so the new table has no counter row yet and one is inserted.
        if (db.changes() == 0) {
            db.prepare("INSERT INTO sqlite_sequence (name, seq) VALUES ('source_area_new', ?)")
                .bind(1, *old_sequence)
                .run();
        }
    }
    db.exec("DROP TABLE source_area");
    // SQLite renames the sqlite_sequence row together with the table, so the counter set above
    // carries over.
    db.exec("ALTER TABLE source_area_new RENAME TO source_area");
}

// The stored form of a text's chapter marks: JSON, or empty for none.
std::string stored_chapters(const ChapterMarks& chapters) {
    return chapters.empty() ? std::string() : dump_json(chapter_marks_to_json(chapters));
}

// The marks of a stored value; a value that is no chapter list (written by hand, damaged)
// reads as none rather than failing the record.
ChapterMarks read_chapters(const std::string& stored) {
    if (stored.empty()) {
        return {};
    }
    // Parsing without exceptions turns broken text into a discarded value, leaving it to
    // chapter_marks_from_json to refuse it. Only InvalidArgumentError is turned into an empty
    // list; other exceptions pass through.
    const Json json = Json::parse(stored, nullptr, false);
    try {
        return chapter_marks_from_json(json);
    } catch (const InvalidArgumentError&) {
        return {};
    }
}

// The report of a stored value; like the chapters, a damaged value reads as none.
ImportReport read_report(const std::string& stored) {
    if (stored.empty()) {
        return {};
    }
    try {
        return ImportReport::from_json(Json::parse(stored, nullptr, false));
    } catch (const InvalidArgumentError&) {
        return {};
    }
}

}  // namespace

Json to_json(const SourceSummary& summary) {
    return Json{{"no", summary.no},
                {"title", summary.title},
                {"type", summary.type},
                {"source_path", summary.source_path},
                {"created_at", summary.created_at}};
}

// Chapters and report go out as nested JSON values, not as the text form held in the table.
Json to_json(const SourceRecord& record) {
    return Json{{"no", record.no},
                {"title", record.title},
                {"type", record.type},
                {"content", record.content},
                {"source_path", record.source_path},
                {"created_at", record.created_at},
                {"chapters", chapter_marks_to_json(record.chapters)},
                {"import_report", record.report.to_json()}};
}

// Runs of whitespace, line breaks included, become one space before the cut, so the title is a
// single line. "Chapter  One\n\nIt was" is flattened to "Chapter One It was", 18 characters, and
// cut to "Chapter One It wa".
std::string make_source_title(std::string_view text) {
    const std::string flat = utf8::join(utf8::split_whitespace(text), " ");
    if (flat.empty()) {
        return "(empty)";
    }
    return utf8::left(flat, kTitleLength);
}

SourceRecordRepository::SourceRecordRepository(std::optional<std::filesystem::path> db_path)
    : db_path_(db_path ? *db_path : user_data::db_dir() / kFileName) {
    // SQLite creates a missing database file but not a missing folder.
    std::filesystem::create_directories(db_path_.parent_path());
    SqliteDb db(db_path_);
    // The layout check and any change to the table share one transaction, so a conversion that
    // stops halfway leaves the old table in place.
    SqliteTransaction transaction(db);
    if (!db.table_exists("source_area")) {
        db.exec(kCreateTable);
    } else {
        const auto columns = db.column_names("source_area");
        // Either sign marks the older layout: a "note" column, or no "type" column. A converted
        // table already has both later columns, so adding them is needed only in the other branch.
        if (has(columns, "note") || !has(columns, "type")) {
            convert_older_layout(db, columns);
        } else {
            if (!has(columns, "chapters")) {
                // SQLite accepts a new NOT NULL column only with a default that is not null;
                // existing rows then read as the empty text.
                db.exec("ALTER TABLE source_area ADD COLUMN chapters TEXT NOT NULL DEFAULT ''");
            }
            if (!has(columns, "import_report")) {
                db.exec(
                    "ALTER TABLE source_area ADD COLUMN import_report TEXT NOT NULL DEFAULT ''");
            }
        }
    }
    transaction.commit();
}

std::int64_t SourceRecordRepository::add_record(std::string_view text, std::string_view record_type,
                                                std::string_view source_path,
                                                const ChapterMarks& chapters,
                                                const ImportReport& report) {
    const std::string title = make_source_title(text);
    const std::string content = utf8::trim(text);
    // Marks count from the start of the untrimmed text, but the stored content starts after the
    // leading whitespace. With 4 characters trimmed, a mark at 30 moves to 26 and one at 4 moves
    // to 0.
    const std::size_t trimmed_front = utf8::length(text) - utf8::length(utf8::trim_left(text));
    ChapterMarks kept;
    for (const ChapterMark& mark : chapters) {
        // A mark inside the trimmed whitespace is dropped; the test also keeps the subtraction
        // from going below zero.
        if (mark.offset >= trimmed_front) {
            kept.push_back(ChapterMark{mark.title, mark.offset - trimmed_front, mark.level});
        }
    }
    // The limit is the length of the trimmed content, the same text the shifted offsets now refer
    // to.
    kept = tidy_chapter_marks(std::move(kept), utf8::length(content));
    const std::string type = or_default(utf8::trim(record_type), "text");
    const std::string source = or_default(utf8::trim(source_path), "manual");

    SqliteDb db(db_path_);
    SqliteTransaction transaction(db);
    // Runs in the same transaction as the insert, so an entry removed to make room is lost only if
    // the new one is really stored.
    source_table::make_room(db, kTable, MAX_RECORDS);
    // The number and created_at are left out and filled in by SQLite.
    db.prepare(
          "INSERT INTO source_area (title, type, content, source_path, chapters, import_report) "
          "VALUES (?, ?, ?, ?, ?, ?)")
        .bind(1, title)
        .bind(2, type)
        .bind(3, content)
        .bind(4, source)
        .bind(5, stored_chapters(kept))
        .bind(6, report.empty() ? std::string() : report.to_json().dump())
        .run();
    // Valid because "no" is the table's rowid, and read on the connection that did the insert, so
    // inserts made through other connections can't change it.
    const std::int64_t number = db.last_insert_rowid();
    transaction.commit();
    return number;
}

std::vector<SourceSummary> SourceRecordRepository::list_recent(int limit) const {
    return source_table::list_recent(db_path_, kTable, limit);
}

std::optional<SourceRecord> SourceRecordRepository::get_record(std::int64_t record_no) const {
    SqliteDb db(db_path_);
    // A deferred transaction takes no write lock up front, which is enough for a single read;
    // nothing is written, so there is no commit.
    SqliteTransaction transaction(db, SqliteTransaction::Mode::kDeferred);
    auto statement = db.prepare(
        "SELECT no, title, type, content, source_path, created_at, chapters, import_report FROM "
        "source_area WHERE no = ?");
    statement.bind(1, record_no);
    if (!statement.step()) {
        return std::nullopt;
    }
    // The values are positional: the column order of the SELECT and the field order of
    // SourceRecord have to change together. Damaged chapters or a damaged report come back empty
    // while the text is still returned.
    return SourceRecord{statement.int64(0),
                        statement.text(1),
                        statement.text(2),
                        statement.text(3),
                        or_default(statement.text(4), "manual"),
                        statement.text(5),
                        read_chapters(statement.text(6)),
                        read_report(statement.text(7))};
}

void SourceRecordRepository::delete_record(std::int64_t record_no) {
    source_table::delete_record(db_path_, kTable, record_no);
}

}  // namespace quillsong
