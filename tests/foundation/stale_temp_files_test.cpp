/*
 * Checks the cleanup of temporary files that interrupted atomic writes leave behind. A file is
 * removed only when its name, its place, its age and its type all fit, and the tests break these
 * conditions one at a time. The names come from temp_file_template and are recognised by
 * is_temp_file_name; remove_stale_temp_files walks the data folder and returns how many files it
 * removed. The last test checks when the command line starts that cleanup.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "quillsong/common/files.h"
#include "quillsong/user_data/data_dirs.h"
#include "quillsong/user_data/stale_temp_files.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file at `path` last modified `age` ago.
void write_aged(const fs::path& path, fs::file_time_type::duration age) {
    fs::create_directories(path.parent_path());
    testing::write_text(path, "partial");
    // The time is set after the text is written, since writing would make the file new again.
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

TEST(TempFileNames, OnlyTheNamesOfOurAtomicWrites) {
    // The temporary lies in the target's own folder, where a rename can replace the target in one
    // step. The six X are the part that is filled in for each write.
    EXPECT_EQ(fs::path(temp_file_template("/data/traces/run.json")),
              fs::path("/data/traces/.run.json.tmp.XXXXXX"));
    for (const char* name : {".run.json.tmp.Ab12Cd", ".chunk_01.wav.tmp.XXXXXX", ".a.tmp.000000",
                             ".db_location.txt.tmp.zZ9aA0"}) {
        EXPECT_TRUE(is_temp_file_name(name)) << name;
    }
    // Each name misses the pattern in some way: no target name, no leading dot, five or seven
    // characters at the end instead of six, an underscore among them, a "-" for the dot, capital
    // TMP, or another layout altogether.
    for (const char* name :
         {"", ".tmp.abcdef", "run.json.tmp.Ab12Cd", ".run.json.tmp.Ab12C", ".run.json.tmp.Ab12Cde",
          ".run.json.tmp.Ab_2Cd", ".run.json.tmp-Ab12Cd", ".run.json.TMP.Ab12Cd",
          "chunk_01.Ab12Cd.tmp", ".run.json"}) {
        EXPECT_FALSE(is_temp_file_name(name)) << name;
    }
}

class StaleTempFiles : public ::testing::Test {
  protected:
    testing::ScopedHome home;
    // Must stay below home: members are initialised in order of declaration, and the default
    // folder is worked out from the home folder that ScopedHome puts in place.
    const fs::path root = user_data::default_data_dir();
};

TEST_F(StaleTempFiles, RemovesOnlyOldLeftoversOfOurOwnWrites) {
    user_data::ensure_structure(root);
    // Two hours is old enough to be removed and the 30 minutes used below is not, so the age limit
    // lies between them.
    const auto old = 2h;
    const std::vector<fs::path> removed = {
        root / "audio" / ".lesson.wav.tmp.Ab12Cd",
        root / "audio" / "run_1" / ".chunk_01.wav.tmp.x9Y8z7",
        root / "traces" / ".run_1.json.tmp.ABCDEF",
        root / "db" / ".api_key.db.tmp.abc123",
        root / "prompts" / ".prompt_veo.txt.tmp.000000",
        root / ".db_location.txt.tmp.Qw3rTy",  // the pointer file's, in the default folder
    };
    const std::vector<fs::path> kept = {
        root / "audio" / "run_1" / ".chunk_02.wav.tmp.q1w2e3",  // young: a run may own it
        root / "audio" / "run_1" / "chunk_01.wav",
        root / "audio" / "run_1" / "deeper" / ".a.wav.tmp.abcdef",  // below a run folder
        root / "traces" / ".run.json.tmp.ABCDE",
        root / "traces" / ".run.json.tmp.ABCDEFG",
        root / "traces" / "run.json.tmp.ABCDEF",
        root / "db" / "source_area.db-journal",
        root / "db" / ".x.db.tmp.ab_def",
        root / "logs" / ".a.txt.tmp.abcdef",  // not a folder we write with atomic writes
        root / ".notes.txt.tmp.abcdef",       // the root holds more than our own files
    };
    for (const fs::path& path : removed) {
        write_aged(path, old);
    }
    for (const fs::path& path : kept) {
        // Only this one file is young. The others are as old as the removed ones, so that their
        // name or place alone must save them.
        write_aged(path, path.filename() == ".chunk_02.wav.tmp.q1w2e3" ? 30min : old);
    }
    // A folder and a symbolic link with our names are not files of ours.
    fs::create_directories(root / "traces" / ".d.json.tmp.abcdef");
    testing::TempFolder elsewhere;
    write_aged(elsewhere.path() / "target.json", old);
    fs::create_symlink(elsewhere.path() / "target.json", root / "traces" / ".l.json.tmp.abcdef");

    // The count must be exactly the six listed files, so the folder and the link are not counted
    // either.
    EXPECT_EQ(user_data::remove_stale_temp_files(), removed.size());
    for (const fs::path& path : removed) {
        EXPECT_FALSE(fs::exists(path)) << path;
    }
    for (const fs::path& path : kept) {
        EXPECT_TRUE(fs::exists(path)) << path;
    }
    EXPECT_TRUE(fs::is_directory(root / "traces" / ".d.json.tmp.abcdef"));
    EXPECT_TRUE(fs::is_symlink(root / "traces" / ".l.json.tmp.abcdef"));
    // The link's target is old as well, and must survive because the cleanup doesn't follow links.
    EXPECT_TRUE(fs::exists(elsewhere.path() / "target.json"));
    // A second pass finds nothing left, which shows that the first one was complete.
    EXPECT_EQ(user_data::remove_stale_temp_files(), 0u);
}

TEST_F(StaleTempFiles, AMissingDataFolderIsNoError) {
    EXPECT_EQ(user_data::remove_stale_temp_files(root / "nowhere"), 0u);
    // The cleanup must not create the folder it was asked to look through.
    EXPECT_FALSE(fs::exists(root / "nowhere"));
}

TEST_F(StaleTempFiles, TheCliTidiesOnlyBeforeACommandThatWritesThere) {
    const fs::path stale = root / "traces" / ".run_1.json.tmp.ABCDEF";
    write_aged(stale, 2h);
    // Printing the configuration only reads, so the old file is still there afterwards.
    EXPECT_EQ(testing::run_cli_in_process({"config"}).code, 0);
    EXPECT_TRUE(fs::exists(stale));
    // The option lacks its value, so the command fails with code 2. The file is gone all the same,
    // which shows that the cleanup runs ahead of this failure.
    EXPECT_EQ(testing::run_cli_in_process({"narrate", "--voice"}).code, 2);  // a usage error
    EXPECT_FALSE(fs::exists(stale));
}

}  // namespace
}  // namespace quillsong
