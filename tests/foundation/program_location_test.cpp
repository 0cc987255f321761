// Where the programs look for ".env" and their resources: always from their own folder, never from
// the checkout they were built from, so a build and an installed copy behave alike.
#include <gtest/gtest.h>

#include <filesystem>

#include "quillsong/common/json.h"
#include "quillsong/common/process.h"
#include "quillsong/config/resource_path.h"
#include "quillsong/config/settings.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempFolder;

TEST(ResourceFolder, FoundFromTheExecutablesFolder) {
    TempFolder root;
    const auto build_bin = root.path() / "build" / "bin";  // build tree or a one-folder copy
    fs::create_directories(build_bin / "resources" / "quillsong");
    const auto prefix_bin = root.path() / "usr" / "bin";  // installed under a prefix
    fs::create_directories(prefix_bin);
    fs::create_directories(root.path() / "usr" / "share" / "quillsong");
    const auto bare = root.path() / "bare";  // no resources at all
    fs::create_directories(bare);

    EXPECT_EQ(config::resource_folder_for(build_bin), build_bin / "resources");
    EXPECT_EQ(config::resource_folder_for(prefix_bin), root.path() / "usr" / "share");
    EXPECT_EQ(config::resource_folder_for(bare), bare / "resources");
    EXPECT_EQ(config::resource_path("interfaces/desktop/styles.qss"),
              config::executable_folder() / "resources" / "quillsong" / "interfaces" / "desktop" /
                  "styles.qss");
}

TEST(ResourceFolder, EnvFileOfTheProgramFolderFirstThenAmongTheResources) {
    testing::ScopedHome home;
    ScopedEnv voice("DEFAULT_VOICE", std::nullopt);
    TempFolder prefix;
    const auto bin = prefix.path() / "bin";
    fs::create_directories(bin);
    const auto shared_env = prefix.path() / "share" / "quillsong" / ".env";
    testing::write_text(shared_env, "DEFAULT_VOICE=Zephyr\n");

    auto installed = config::Settings::load({bin});
    EXPECT_EQ(installed->env_path, shared_env);
    EXPECT_EQ(installed->default_voice, "Zephyr");

    testing::write_text(bin / ".env", "DEFAULT_VOICE=Kore\n");
    ScopedEnv unset_again("DEFAULT_VOICE", std::nullopt);  // the first load merged Zephyr
    auto beside = config::Settings::load({bin});
    EXPECT_EQ(beside->env_path, bin / ".env");
    EXPECT_EQ(beside->default_voice, "Kore");
}

Json run_config(const fs::path& program, const fs::path& home) {
    ProcessOptions options;
    options.extra_env = {"HOME=" + home.string()};
    const ProcessResult result = run_process({program.string(), "config"}, options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return Json::parse(result.out);
}

// The real program, as built and as copied into an installed layout.
TEST(ResourceFolder, TheProgramReadsItsOwnEnvFileWhereverItLies) {
    TempFolder root;
    ScopedEnv voice("DEFAULT_VOICE", std::nullopt);
    const fs::path built = fs::path(QUILLSONG_BIN_DIR) / "quillsong-cli";
    const Json from_build = run_config(built, root.path() / "home");
    EXPECT_EQ(from_build["env_path"], (fs::canonical(QUILLSONG_BIN_DIR) / ".env").string());

    const auto bin = root.path() / "usr" / "bin";
    fs::create_directories(bin);
    fs::copy_file(built, bin / "quillsong-cli");
    const auto shared_env = root.path() / "usr" / "share" / "quillsong" / ".env";
    testing::write_text(shared_env, "DEFAULT_VOICE=Zephyr\n");
    const Json installed = run_config(bin / "quillsong-cli", root.path() / "home");
    EXPECT_EQ(installed["env_path"], fs::canonical(shared_env).string());
    EXPECT_EQ(installed["default_voice"], "Zephyr");
}

}  // namespace
}  // namespace quillsong
