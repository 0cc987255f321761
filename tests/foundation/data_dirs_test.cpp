/*
 * Checks how the data folder is chosen and prepared. data_root takes an override set in the
 * process first, then the folder named in the pointer file, then the default below the home
 * folder. The pointer lives on disk and the override in memory, so the tests use a temporary home
 * for the one and a reset for the other.
 */
#include <gtest/gtest.h>

#include "quillsong/user_data/data_dirs.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

class DataDirs : public ::testing::Test {
  protected:
    // The override is held for the whole process and would otherwise reach the next test, still
    // naming a temporary folder of this one.
    void TearDown() override { user_data::reset_data_root(); }
    testing::ScopedHome home;
};

TEST_F(DataDirs, PointerOverrideAndDefault) {
    const auto fallback = home.path() / ".local/share/Quillsong";
    EXPECT_EQ(user_data::data_root(), fallback);

    testing::TempFolder chosen;
    user_data::write_pointer(chosen.path());
    EXPECT_EQ(testing::read_text(user_data::pointer_path()), chosen.path().string());
    EXPECT_EQ(user_data::data_root(), chosen.path());
    EXPECT_EQ(user_data::db_dir(), chosen.path() / "db");

    testing::TempFolder other;
    user_data::set_data_root(other.path());
    EXPECT_EQ(user_data::data_root(), other.path());
    user_data::reset_data_root();
    // The reset drops only the override. The pointer file written above still counts, so the
    // answer is its folder and not the default.
    EXPECT_EQ(user_data::data_root(), chosen.path());

    user_data::clear_pointer();
    EXPECT_FALSE(std::filesystem::exists(user_data::pointer_path()));
    EXPECT_EQ(user_data::data_root(), fallback);
}

TEST_F(DataDirs, InvalidPointerFallsBackAndStaysInPlace) {
    for (const std::string content : {"", "   \n", "/no/such/folder/anywhere"}) {
        testing::write_text(user_data::pointer_path(), content);
        EXPECT_EQ(user_data::data_root(), home.path() / ".local/share/Quillsong") << content;
        // A pointer that can't be used is ignored but not deleted, so reading the root has no side
        // effect on it.
        EXPECT_TRUE(std::filesystem::exists(user_data::pointer_path()));
    }
}

TEST_F(DataDirs, EnsureStructureIsIdempotent) {
    testing::TempFolder root;
    user_data::ensure_structure(root.path());
    // This file shows that a second call leaves existing contents alone.
    testing::write_text(root.path() / "audio" / "keep.txt", "x");
    user_data::ensure_structure(root.path());
    for (const char* name : {"audio", "db", "logs", "traces", "prompts"}) {
        EXPECT_TRUE(std::filesystem::is_directory(root.path() / name)) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(root.path() / "updates"));
    EXPECT_EQ(testing::read_text(root.path() / "audio" / "keep.txt"), "x");
}

TEST_F(DataDirs, InstallFlag) {
    EXPECT_FALSE(user_data::is_installed());
    user_data::mark_installed();
    user_data::mark_installed();
    EXPECT_TRUE(user_data::is_installed());
}

}  // namespace
}  // namespace quillsong
