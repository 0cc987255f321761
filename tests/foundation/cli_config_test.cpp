/*
 * Runs the command line inside the test process, with string streams for input, output and errors,
 * so exit codes and printed text can be checked directly.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "quillsong/cli/cli_commands.h"
#include "quillsong/common/json.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

TEST(CliConfig, PrintsSettingsButNeverTheKey) {
    testing::ScopedHome home;
    testing::ScopedEnv key("GEMINI_API_KEY", "secret-value-123");
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(cli::run_cli({"config"}, in, out, err), 0) << err.str();
    // The raw output is searched before it is parsed, so the key would be found under whatever
    // field it was printed.
    EXPECT_EQ(out.str().find("secret-value-123"), std::string::npos);
    const auto doc = Json::parse(out.str());
    EXPECT_TRUE(doc["api_key_set"].get<bool>());
    EXPECT_TRUE(doc["folders"].contains("prompts"));
    EXPECT_EQ(doc["version"], "1.2.8");
}

TEST(CliConfig, VersionAndUnknownCommand) {
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(cli::run_cli({"--version"}, in, out, err), 0);
    EXPECT_FALSE(out.str().empty());
    // A command that isn't recognised ends with exit code 2, not 1.
    EXPECT_EQ(cli::run_cli({"no-such-command"}, in, out, err), 2);
}

}  // namespace
}  // namespace quillsong
