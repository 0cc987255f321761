/*
 * Checks two SQLite-backed stores, one on the table source_area and one on source_area_done. What
 * both must do is written once as typed tests, and a small struct per store supplies the
 * repository type, the table name and matching calls to add and read. Those tests run under a
 * scoped home directory, where a store given no path creates its own file. The tests of a single
 * store work in a temporary folder, often building an older table with raw SQL before a repository
 * opens the file and brings its layout up to date. Raw SQL also plants values and failures behind
 * a store's back.
 */
#include <gtest/gtest.h>

#include <regex>

#include "quillsong/common/errors.h"
#include "quillsong/infrastructure/repositories/source_done_repository.h"
#include "quillsong/infrastructure/repositories/source_record_repository.h"
#include "quillsong/user_data/data_dirs.h"
#include "stores/store_test_helpers.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using testing::query_text;
using testing::sql;

// What the shared tests need from either store.
struct SourceArea {
    using Repository = SourceRecordRepository;
    // The tests splice this name into raw SQL, so it must match the table the repository creates.
    static constexpr const char* kTable = "source_area";
    static std::int64_t add(Repository& store, const std::string& text,
                            const std::string& type = "text",
                            const std::string& source = "manual") {
        return store.add_record(text, type, source);
    }
    // No value means no such record, while an empty string means a record whose text is empty.
    static std::optional<std::string> content(const Repository& store, std::int64_t no) {
        const auto record = store.get_record(no);
        return record ? std::optional<std::string>(record->content) : std::nullopt;
    }
};

// Mirrors SourceArea member for member, because the typed tests compile against both through the
// same names.
struct DoneArea {
    using Repository = SourceDoneRepository;
    static constexpr const char* kTable = "source_area_done";
    static std::int64_t add(Repository& store, const std::string& text,
                            const std::string& type = "text",
                            const std::string& source = "manual") {
        // This store takes one entry struct instead of separate arguments; the fields not named
        // here keep their defaults.
        return store.add_record({.text = text, .record_type = type, .source_path = source});
    }
    static std::optional<std::string> content(const Repository& store, std::int64_t no) {
        const auto record = store.get_record(no);
        return record ? std::optional<std::string>(record->content) : std::nullopt;
    }
};

// Area is one of the two structs above, and a test reaches it as TypeParam. GoogleTest builds a
// new fixture for each test, so records from one test don't reach the next.
template <typename Area>
class SourceStore : public ::testing::Test {
  protected:
    // Members are constructed before SetUp runs, so the scoped home is already in place when the
    // data root is reset.
    void SetUp() override { user_data::reset_data_root(); }
    testing::ScopedHome home;
};

using Areas = ::testing::Types<SourceArea, DoneArea>;
TYPED_TEST_SUITE(SourceStore, Areas);

TYPED_TEST(SourceStore, DefaultFileInTheDataFolder) {
    typename TypeParam::Repository store;
    // The fixture is a template base class, so its member is found only through this->.
    EXPECT_EQ(store.db_path(),
              this->home.path() / ".local/share/Quillsong/db" / TypeParam::Repository::kFileName);
    EXPECT_TRUE(fs::exists(store.db_path()));
    EXPECT_TRUE(store.list_recent().empty());
}

TYPED_TEST(SourceStore, OldestEntryLeavesWhenFullAndNumbersAreNeverReused) {
    using Repository = typename TypeParam::Repository;
    Repository store;
    // The steps below rely on the limit being at most 100, the number of rows asked for later, so
    // that the listing can show a full table.
    const int max = Repository::MAX_RECORDS;
    for (int i = 1; i <= max; ++i) {
        EXPECT_EQ(TypeParam::add(store, "text " + std::to_string(i)), i);
    }
    // Leaves max - 1 rows, so the next add fits without pushing anything out, yet it must get max
    // + 1 and not the freed number max.
    store.delete_record(max);  // the newest; its number stays used
    store.delete_record(999);  // missing: no error
    EXPECT_EQ(TypeParam::add(store, "after delete"), max + 1);
    // Full again: the next entry pushes out number 1.
    EXPECT_EQ(TypeParam::add(store, "overflow"), max + 2);
    EXPECT_FALSE(store.get_record(1).has_value());
    EXPECT_EQ(TypeParam::content(store, 2), "text 2");

    const auto rows = store.list_recent(100);
    // Left are 2 to max - 1, then max + 1 and max + 2: again exactly max rows, with a gap where
    // the deleted one was.
    ASSERT_EQ(static_cast<int>(rows.size()), max);
    EXPECT_EQ(rows.front().no, max + 2);
    EXPECT_EQ(rows.back().no, 2);
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(),
                               [](const auto& a, const auto& b) { return a.no > b.no; }));
    // A limit below 1 counts as 1, so zero and negative limits still give the newest row.
    EXPECT_EQ(store.list_recent(0).size(), 1u);
    EXPECT_EQ(store.list_recent(-5).size(), 1u);
    EXPECT_EQ(store.list_recent(3).size(), 3u);
}

TYPED_TEST(SourceStore, TitlesAndNormalisedFields) {
    typename TypeParam::Repository store;
    struct Case {
        std::string text, type, source;
        std::string title, content, stored_type, stored_source;
    };
    // Forty characters without a space, so the title has to be cut inside the word, at 17.
    const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    // Titles fold each run of white space into one space, while the content is only trimmed and
    // keeps its inner line breaks. The Khmer title shows that the limit counts code points, not
    // bytes: nine for the first word, one space and seven more make 17. Type and source are
    // trimmed too, and when blank they become text and manual.
    const std::vector<Case> cases{
        {" \n \r\n\t ", "text", "manual", "(empty)", "", "text", "manual"},
        {"  Hello\n\nworld", "url", "https://example.org/a", "Hello world", "Hello\n\nworld", "url",
         "https://example.org/a"},
        {forty, "text", "manual", forty.substr(0, 17), forty, "text", "manual"},
        {"ភាសាខ្មែរ គឺជាភាសាផ្លូវការ", " image ", " /tmp/a.png ", "ភាសាខ្មែរ គឺជាភាស",
         "ភាសាខ្មែរ គឺជាភាសាផ្លូវការ", "image", "/tmp/a.png"},
        {"x", "", "  ", "x", "x", "text", "manual"},
    };
    for (const auto& c : cases) {
        const auto no = TypeParam::add(store, c.text, c.type, c.source);
        const auto record = store.get_record(no);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->title, c.title) << c.text;
        EXPECT_EQ(record->content, c.content) << c.text;
        EXPECT_EQ(record->type, c.stored_type) << c.text;
        EXPECT_EQ(record->source_path, c.stored_source) << c.text;
        EXPECT_TRUE(
            std::regex_match(record->created_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
            << record->created_at;
    }
}

TYPED_TEST(SourceStore, NullOrEmptySourcePathReadsAsManual) {
    typename TypeParam::Repository store;
    const auto no = TypeParam::add(store, "text", "text", "somewhere");
    // A second connection writes the empty path directly, since add would already have turned it
    // into manual. The fallback therefore has to happen on reading, both for a single record and
    // in the list.
    SqliteDb db(store.db_path());
    db.prepare(std::string("UPDATE ") + TypeParam::kTable + " SET source_path = '' WHERE no = ?")
        .bind(1, no)
        .run();
    EXPECT_EQ(store.get_record(no)->source_path, "manual");
    EXPECT_EQ(store.list_recent().front().source_path, "manual");
}

TYPED_TEST(SourceStore, FailedInsertionLeavesTheTableAsItWas) {
    using Repository = typename TypeParam::Repository;
    Repository store;
    for (int i = 1; i <= Repository::MAX_RECORDS; ++i) {
        TypeParam::add(store, "text " + std::to_string(i));
    }
    // The table is full, so an add has to remove the oldest row as well as insert. The trigger
    // makes just the insert fail, which shows whether the removal is undone with it.
    const std::string trigger = std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") +
                                TypeParam::kTable + " BEGIN SELECT RAISE(ABORT, 'disk full'); END";
    sql(store.db_path(), trigger.c_str());

    EXPECT_THROW(TypeParam::add(store, "one more"), RuntimeError);
    EXPECT_EQ(static_cast<int>(store.list_recent(100).size()), Repository::MAX_RECORDS);
    // Record 1 is the one a successful add would have pushed out.
    EXPECT_EQ(TypeParam::content(store, 1), "text 1");
}

TYPED_TEST(SourceStore, DamagedFileGivesAnErrorNamingIt) {
    testing::TempFolder folder;
    const auto file = folder.path() / "damaged.db";
    // A SQLite 3 file starts with "SQLite format 3" and a zero byte, so this header of the same
    // length is refused as not being a database.
    testing::write_text(file, "SQLite format 2\n" + std::string(2000, '\x01'));
    try {
        typename TypeParam::Repository store(file);
        // Reached only if the constructor accepts the file; it records a failure without throwing.
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& error) {
        EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos) << error.what();
    }
    // The refused file must keep its exact bytes: opening may not repair, replace or empty it.
    EXPECT_EQ(testing::read_text(file), "SQLite format 2\n" + std::string(2000, '\x01'));
}

// Each test gets its own folder, and the file doesn't exist until raw SQL creates it. The older
// table must be written before a repository opens the path, because the constructor does the
// conversion.
class SourceAreaLayout : public ::testing::Test {
  protected:
    fs::path file() const { return folder.path() / "source_area.db"; }
    testing::TempFolder folder;
};

// The old note column decides two new ones: Url gives type url and source path url, while File or
// NULL gives text and manual. Text moves to content untrimmed, with NULL becoming empty. Row 7 is
// inserted and deleted so that AUTOINCREMENT remembers 7 although the highest row left is 5.
TEST_F(SourceAreaLayout, OlderLayoutIsConvertedOnceKeepingEveryRow) {
    sql(file(),
        "CREATE TABLE source_area (no INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, "
        "note TEXT, text TEXT, created_at TEXT DEFAULT CURRENT_TIMESTAMP);"
        "INSERT INTO source_area VALUES (1, 'Web page', 'Url', 'page body', '2024-01-02 03:04:05');"
        "INSERT INTO source_area VALUES (2, 'Typed', 'File', NULL, '2024-01-03 00:00:00');"
        "INSERT INTO source_area VALUES (5, 'Plain', NULL, '  kept as is ', NULL);"
        "INSERT INTO source_area VALUES (7, 'gone', NULL, 'x', NULL);"
        "DELETE FROM source_area WHERE no = 7;");

    SourceRecordRepository store(file());
    const auto web = store.get_record(1).value();
    EXPECT_EQ(web.title, "Web page");
    EXPECT_EQ(web.type, "url");
    EXPECT_EQ(web.source_path, "url");
    EXPECT_EQ(web.content, "page body");
    EXPECT_EQ(web.created_at, "2024-01-02 03:04:05");
    const auto typed = store.get_record(2).value();
    EXPECT_EQ(typed.type, "text");
    EXPECT_EQ(typed.source_path, "manual");
    EXPECT_EQ(typed.content, "");
    EXPECT_EQ(store.get_record(5)->content, "  kept as is ");
    EXPECT_FALSE(store.get_record(5)->created_at.empty());

    // Looks at the table through a separate connection, as the repository's own calls don't show
    // its columns.
    SqliteDb db(file());
    EXPECT_EQ(db.column_names("source_area"),
              (std::vector<std::string>{"no", "title", "type", "content", "source_path",
                                        "created_at", "chapters", "import_report"}));
    EXPECT_FALSE(db.table_exists("source_area_new"));
    // Number 7 was handed out before the conversion; it is not handed out again.
    EXPECT_EQ(store.add_record("new"), 8);

    // Opening a converted file must not convert it again. The four rows are 1, 2, 5 and the new 8,
    // and row 1 still has the type taken from its note.
    SourceRecordRepository again(file());
    EXPECT_EQ(again.list_recent().size(), 4u);
    EXPECT_EQ(again.get_record(1)->type, "url");
}

TEST_F(SourceAreaLayout, OlderLayoutWithoutTextColumn) {
    sql(file(),
        "CREATE TABLE source_area (no INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, "
        "note TEXT, created_at TEXT DEFAULT CURRENT_TIMESTAMP);"
        "INSERT INTO source_area (title, note) VALUES ('one', 'Url'), ('two', 'Note');");
    SourceRecordRepository store(file());
    const auto rows = store.list_recent();
    ASSERT_EQ(rows.size(), 2u);
    // The list runs from newest to oldest, so index 1 is record 1, the one with the Url note.
    EXPECT_EQ(rows[1].type, "url");
    EXPECT_EQ(rows[0].type, "text");
    EXPECT_EQ(store.get_record(1)->content, "");
    EXPECT_EQ(store.get_record(2)->source_path, "manual");
}

// With no note to read a type from, the row gets text and manual, but its number, text and time
// must come through unchanged.
TEST_F(SourceAreaLayout, TableWithNeitherTypeNorNoteKeepsItsText) {
    sql(file(),
        "CREATE TABLE source_area (no INTEGER PRIMARY KEY, title TEXT, text TEXT, "
        "created_at TEXT);"
        "INSERT INTO source_area VALUES (3, 'odd', 'odd body', '2023-05-06 07:08:09');");
    SourceRecordRepository store(file());
    const auto record = store.get_record(3).value();
    EXPECT_EQ(record.content, "odd body");
    EXPECT_EQ(record.type, "text");
    EXPECT_EQ(record.source_path, "manual");
    EXPECT_EQ(record.created_at, "2023-05-06 07:08:09");
}

TEST_F(SourceAreaLayout, ChaptersAreKeptWithTheRecordAndAnEarlierTableGetsTheColumn) {
    // The layout before chapters were kept, with one row.
    sql(file(),
        "CREATE TABLE source_area (no INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, "
        "type TEXT NOT NULL DEFAULT 'text', content TEXT NOT NULL DEFAULT '', "
        "source_path TEXT NOT NULL DEFAULT 'manual', "
        "created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);"
        "INSERT INTO source_area (title, content) VALUES ('before', 'older text');");
    SourceRecordRepository store(file());
    EXPECT_EQ(store.get_record(1)->content, "older text");
    EXPECT_TRUE(store.get_record(1)->chapters.empty());

    // Offsets follow the trimmed content; a mark in the trimmed-off space goes.
    const std::int64_t book =
        store.add_record("\n  One\n\nText.\n\nTwo\n\nMore.  ", "epub", "/books/two.epub",
                         ChapterMarks{{"Blank", 0}, {"One", 3}, {"Two", 14}});
    const auto record = store.get_record(book).value();
    EXPECT_EQ(record.content, "One\n\nText.\n\nTwo\n\nMore.");
    // Trimming removes three characters at the front, so 3 becomes 0 and 14 becomes 11. The mark
    // at 0 lay inside those three and is dropped.
    EXPECT_EQ(record.chapters, (ChapterMarks{{"One", 0}, {"Two", 11}}));
    // A mark added without a level is written with just its title and offset.
    EXPECT_EQ(to_json(record).at("chapters"),
              Json::parse(R"([{"title": "One", "offset": 0}, {"title": "Two", "offset": 11}])"));

    // A value that is no chapter list reads as none.
    sql(file(), "UPDATE source_area SET chapters = '{oops' WHERE no = 2;");
    // The book is record 2, after the row named before. Reading it must give an empty list, not an
    // error.
    EXPECT_TRUE(SourceRecordRepository(file()).get_record(book)->chapters.empty());

    // The import's report and the marks' levels stay with the record.
    ImportReport report;
    report.add(ImportChange::kRunningHeaders, 261);
    report.add(ImportChange::kHyphenJoins, 98);
    // This text has nothing to trim, so the offsets stay as given: One.1 starts at 5, after three
    // letters and two line breaks. Its third value, 2, is the level.
    const std::int64_t pdf = store.add_record("One\n\nOne.1", "pdf", "/books/a.pdf",
                                              ChapterMarks{{"One", 0}, {"One.1", 5, 2}}, report);
    const auto with_report = store.get_record(pdf).value();
    EXPECT_EQ(with_report.report, report);
    EXPECT_EQ(with_report.chapters, (ChapterMarks{{"One", 0}, {"One.1", 5, 2}}));
    // The report is written as counts by kind of change, and kinds that were not added don't
    // appear.
    EXPECT_EQ(to_json(with_report).at("import_report"),
              Json::parse(R"({"running_headers": 261, "hyphen_joins": 98})"));
    EXPECT_TRUE(store.get_record(book)->report.empty());
}

// The entry is added with spaces around several fields to show that they are trimmed. An update
// then trims the new text and makes the title from it again, and the other columns compared keep
// their values.
TEST(SourceDoneArea, EntryKeepsEveryColumnAndUpdateChangesOnlyText) {
    testing::TempFolder folder;
    SourceDoneRepository store(folder.path() / "done.db");
    const auto no = store.add_record({.text = "  Input text of the run  ",
                                      .record_type = "run",
                                      .content_khmer_tts_ready = " សួស្តី ",
                                      .source_path = "text_area",
                                      .trace_path = " /data/traces/run.json ",
                                      .final_path = "/data/audio/run/final.wav",
                                      .prompt_flow_veo_path = "/data/prompts/prompt_flow_veo.txt",
                                      .prompt_comfy_ui_path = ""});
    ASSERT_GT(no, 0);
    const auto before = store.get_record(no).value();
    // The title ends at 17 characters, which here falls exactly before the space in front of run.
    EXPECT_EQ(before.title, "Input text of the");
    EXPECT_EQ(before.content, "Input text of the run");
    EXPECT_EQ(before.type, "run");
    EXPECT_EQ(before.content_khmer_tts_ready, "សួស្តី");
    EXPECT_EQ(before.source_path, "text_area");
    EXPECT_EQ(before.trace_path, "/data/traces/run.json");
    EXPECT_EQ(before.final_path, "/data/audio/run/final.wav");
    EXPECT_EQ(before.prompt_flow_veo_path, "/data/prompts/prompt_flow_veo.txt");
    EXPECT_EQ(before.prompt_comfy_ui_path, "");

    store.update_content(no, "\nEdited text\n");
    store.update_content(no + 100, "missing: no error");
    const auto after = store.get_record(no).value();
    EXPECT_EQ(after.title, "Edited text");
    EXPECT_EQ(after.content, "Edited text");
    EXPECT_EQ(after.content_khmer_tts_ready, before.content_khmer_tts_ready);
    EXPECT_EQ(after.trace_path, before.trace_path);
    EXPECT_EQ(after.final_path, before.final_path);
    EXPECT_EQ(after.created_at, before.created_at);

    const auto json = to_json(after);
    EXPECT_EQ(json.size(), 11u);
    EXPECT_EQ(json["no"], no);
    // Sorted keys would put content first, so this holds only when the object keeps the order in
    // which its fields were written.
    EXPECT_EQ(json.begin().key(), "no");
}

// The older table lacks the two prompt path columns. Opening adds them with empty values and keeps
// the row; a second opening must not add them again, since SQLite refuses a duplicate column.
TEST(SourceDoneArea, OlderFileGetsThePromptColumns) {
    testing::TempFolder folder;
    const auto file = folder.path() / "source_area_done.db";
    sql(file,
        "CREATE TABLE source_area_done (no INTEGER PRIMARY KEY AUTOINCREMENT, "
        "title TEXT NOT NULL, type TEXT NOT NULL DEFAULT 'text', "
        "content TEXT NOT NULL DEFAULT '', content_khmer_tts_ready TEXT NOT NULL DEFAULT '', "
        "source_path TEXT NOT NULL DEFAULT 'manual', trace_path TEXT NOT NULL DEFAULT '', "
        "final_path TEXT NOT NULL DEFAULT '', "
        "created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);"
        "INSERT INTO source_area_done (title, type, content, trace_path) "
        "VALUES ('old run', 'run', 'old input', '/t.json');");
    SourceDoneRepository store(file);
    const auto record = store.get_record(1).value();
    EXPECT_EQ(record.content, "old input");
    EXPECT_EQ(record.trace_path, "/t.json");
    EXPECT_EQ(record.prompt_flow_veo_path, "");
    EXPECT_EQ(record.prompt_comfy_ui_path, "");
    // Opening again finds the columns in place.
    SourceDoneRepository again(file);
    EXPECT_EQ(again.add_record({.text = "new"}), 2);
}

TEST(SourceStoreTitle, Rules) {
    EXPECT_EQ(make_source_title(""), "(empty)");
    EXPECT_EQ(make_source_title("  Hello\n\nworld"), "Hello world");
    // A no-break space followed by an ideographic space counts as one run of white space and
    // becomes a single plain space.
    EXPECT_EQ(make_source_title("a\u00a0\u3000b"), "a b");
    EXPECT_EQ(make_source_title(std::string(40, 'z')), std::string(17, 'z'));
}

}  // namespace
}  // namespace quillsong
