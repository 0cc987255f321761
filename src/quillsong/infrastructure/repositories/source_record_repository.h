#pragma once

// The source area: the last MAX_RECORDS (9) texts that entered the editor from a file import or
// a web address, kept in the SQLite file "source_area.db" (data folder + "db") so the user can
// look at them again.
//
// Table source_area:
//   no          INTEGER PRIMARY KEY AUTOINCREMENT (numbers are never reused)
//   title       TEXT NOT NULL                      make_source_title(text)
//   type        TEXT NOT NULL DEFAULT 'text'       "text", "url", "image", ... (free tags)
//   content     TEXT NOT NULL DEFAULT ''           the text, surrounding whitespace removed
//   source_path TEXT NOT NULL DEFAULT 'manual'     file path, web address or "manual"
//   created_at  TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP   UTC "YYYY-MM-DD HH:MM:SS"
//   chapters    TEXT NOT NULL DEFAULT ''           the text's chapter marks as JSON
//                                                  ([{"title", "offset"}]), empty for none
//   import_report TEXT NOT NULL DEFAULT ''         what the import left out or changed, as
//                                                  JSON ({"running_headers": 261, ...}), empty
//                                                  for nothing
//
// Construction creates the folder and the table, converts a table of the older layout ("no",
// "title", "note", "created_at", optionally "text") in place, keeping every row, its number and
// its time, and adds the "chapters" and "import_report" columns to a table made before they
// existed (its rows get no chapters and no report). Every call opens its own connection, runs one
// transaction (rolled back on failure) and closes; statements take their values as bound parameters
// only. Database errors propagate as RuntimeError naming the file (see sqlite_db.h). Any thread may
// call; SQLite's file locks serialise writers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillsong/common/json.h"
#include "quillsong/domain/value_objects/chapter_mark.h"
#include "quillsong/domain/value_objects/import_report.h"

namespace quillsong {

// One line of a listing (both source stores).
struct SourceSummary {
    std::int64_t no = 0;
    std::string title;
    std::string type;
    std::string source_path;
    std::string created_at;
};

// One entry of the source area.
struct SourceRecord {
    std::int64_t no = 0;
    std::string title;
    std::string type;
    std::string content;
    std::string source_path;
    std::string created_at;
    ChapterMarks chapters;  // offsets into `content`; empty for none
    ImportReport report;    // of the import that made the text; empty for none
};

// The records as mappings keyed by column name ("no" a number, "chapters" an array of
// {"title", "offset"}, "import_report" an object of counts, every other value text).
Json to_json(const SourceSummary& summary);
Json to_json(const SourceRecord& record);

// Title of a text: surrounding whitespace removed, inner runs of whitespace made one space, the
// first 17 characters; "(empty)" when nothing is left.
std::string make_source_title(std::string_view text);

class SourceRecordRepository {
  public:
    static constexpr int MAX_RECORDS = 9;
    static constexpr const char* kFileName = "source_area.db";

    // Without a path: user_data::db_dir() + "source_area.db", resolved now.
    explicit SourceRecordRepository(std::optional<std::filesystem::path> db_path = std::nullopt);

    const std::filesystem::path& db_path() const { return db_path_; }

    // Stores the text and returns its new number. An empty (after trimming) type reads as
    // "text", an empty source path as "manual". `chapters` are offsets into `text`; they are
    // kept shifted to the trimmed content (marks in the trimmed-off whitespace are dropped).
    // When the area is full, the lowest-numbered entry goes first, in the same transaction.
    std::int64_t add_record(std::string_view text, std::string_view record_type = "text",
                            std::string_view source_path = "manual",
                            const ChapterMarks& chapters = {}, const ImportReport& report = {});
    // Newest first, at most max(1, limit) entries.
    std::vector<SourceSummary> list_recent(int limit = 30) const;
    std::optional<SourceRecord> get_record(std::int64_t record_no) const;
    // Deleting a missing number is no error.
    void delete_record(std::int64_t record_no);

  private:
    std::filesystem::path db_path_;
};

}  // namespace quillsong
