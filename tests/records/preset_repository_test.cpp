/*
 * Checks the loading and listing of preset profiles stored as JSON files in a presets folder. The
 * fixture gives each test its own temporary root and a repository over it; tests write files there
 * and ask for them by name without the extension. The presets folder appears only with the first
 * write, after the repository is built, so the repository has to read the disk at call time.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "quillsong/common/errors.h"
#include "quillsong/infrastructure/repositories/preset_repository.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

using testing::TempFolder;
using testing::write_text;

// Catches only the named error type; another type escapes and fails the test, and the fallback
// text matches no expected message.
template <typename Error>
std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& error) {
        return error.what();
    }
    return "(no error)";
}

class PresetRepositoryTest : public ::testing::Test {
  protected:
    void write(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(folder.path() / "presets");
        write_text(folder.path() / "presets" / name, text);
    }
    // Error messages contain the full path, so it must be built in the same way as the repository
    // builds it.
    std::string path_of(const std::string& name) const {
        return (folder.path() / "presets" / name).string();
    }

    // Must stay declared before the repository, which is initialised from its path.
    TempFolder folder;
    PresetRepository repository{folder.path()};
};

TEST_F(PresetRepositoryTest, LoadsAProfileAndAddsNotes) {
    write("khmer_teacher.json",
          R"({"id": "kt", "name": "Khmer teacher", "voice_name": "Charon",
              "pacing": "teacher_medium", "language": "km_teaching", "extra": 1})");
    const Json profile = repository.load_profile("  khmer_teacher ");
    EXPECT_EQ(profile["voice_name"], "Charon");
    // The file has no notes, so an empty text is filled in; unknown keys such as extra are kept.
    EXPECT_EQ(profile["notes"], "");
    EXPECT_EQ(profile["extra"], 1);
    EXPECT_EQ(repository.load("khmer_teacher"), profile);

    write("noted.json", R"({"id": 7, "name": "n", "voice_name": "v", "pacing": "p",
                            "language": "l", "notes": "kept"})");
    EXPECT_EQ(repository.load_profile("noted")["notes"], "kept");
}

TEST_F(PresetRepositoryTest, Failures) {
    write("list.json", "[1, 2]");
    write("broken.json", "{\"id\": ");
    // A blank id, a null language and an absent voice_name all count as missing.
    write("partial.json", R"({"id": " ", "name": "n", "language": null, "pacing": "p"})");

    EXPECT_EQ(message_of<InvalidArgumentError>([&] { repository.load_profile("  "); }),
              "preset_name is required");
    EXPECT_EQ(message_of<NotFoundError>([&] { repository.load_profile("absent"); }),
              "Preset profile not found: " + path_of("absent.json"));
    EXPECT_EQ(message_of<InvalidArgumentError>([&] { repository.load_profile("list"); }),
              "Preset profile must be an object: " + path_of("list.json"));
    EXPECT_EQ(message_of<InvalidArgumentError>([&] { repository.load_profile("broken"); }),
              "Preset profile is not valid JSON: " + path_of("broken.json"));
    EXPECT_EQ(message_of<InvalidArgumentError>([&] { repository.load_profile("partial"); }),
              "Preset profile 'partial' is missing required fields: id, voice_name, language");
}

TEST_F(PresetRepositoryTest, NamesCannotLeaveThePresetsFolder) {
    // This is a complete profile one level above the presets folder, so its content gives no
    // reason to refuse it; the name must be what is rejected.
    write_text(folder.path() / "secret.json",
               R"({"id": "x", "name": "x", "voice_name": "x", "pacing": "x", "language": "x"})");
    // Both slash styles are refused, as are the bare dot names.
    for (const char* name : {"../secret", "sub/x", "..\\secret", "..", "."}) {
        EXPECT_THROW(repository.load_profile(name), InvalidArgumentError) << name;
    }
}

TEST_F(PresetRepositoryTest, ListsJsonFilesSorted) {
    EXPECT_TRUE(repository.list_profiles().empty());  // no presets folder yet
    write("b.json", "{}");
    write("a.json", "{}");
    write("notes.txt", "x");
    // A folder with a matching extension must be skipped. The empty objects above are listed, so
    // listing does not check required fields.
    std::filesystem::create_directories(folder.path() / "presets" / "dir.json");
    EXPECT_EQ(repository.list_profiles(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace quillsong
