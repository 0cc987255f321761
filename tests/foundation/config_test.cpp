/*
 * Checks how configuration values come about: single environment variables, the text of a .env
 * file, the loaded Settings object and the choice of the API key. ScopedEnv sets a variable, or
 * removes it when given no value, so the result does not depend on the machine's own environment.
 * Tests that load Settings create a ScopedHome first, because the data folders are placed below
 * the home directory. The runtime API key is set through a free function and lives outside the
 * Settings object.
 */
#include <gtest/gtest.h>

#include "quillsong/common/errors.h"
#include "quillsong/config/env_file.h"
#include "quillsong/config/settings.h"
#include "quillsong/presets/models.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

using testing::ScopedEnv;

TEST(EnvParse, RulesOfEachKind) {
    struct Case {
        std::optional<std::string> value;
        bool expected;
    };
    // The fallback passed below is true, so each false here comes from the value itself. "maybe"
    // is not recognised and counts as false; only an absent variable takes the fallback. Case and
    // surrounding spaces do not matter.
    for (const auto& [value, expected] : std::vector<Case>{{std::nullopt, true},
                                                           {"maybe", false},
                                                           {" ON ", true},
                                                           {"Yes", true},
                                                           {"y", true},
                                                           {"0", false},
                                                           {"", false}}) {
        ScopedEnv env("QS_TEST_BOOL", value);
        EXPECT_EQ(config::env_bool("QS_TEST_BOOL", true), expected) << value.value_or("<absent>");
    }
    {
        ScopedEnv env("QS_TEST_INT", "abc");
        EXPECT_EQ(config::env_int("QS_TEST_INT", 280), 280);
    }
    {
        ScopedEnv env("QS_TEST_INT", " 42 ");
        // Surrounding spaces are accepted around a number.
        EXPECT_EQ(config::env_int("QS_TEST_INT", 280), 42);
    }
    {
        ScopedEnv env("QS_TEST_INT", "4.2");
        // The whole text has to be an integer: "4.2" gives the fallback 7 and is not cut down to
        // 4.
        EXPECT_EQ(config::env_int("QS_TEST_INT", 7), 7);
    }
    {
        ScopedEnv env("QS_TEST_FLOAT", "");
        EXPECT_DOUBLE_EQ(config::env_float("QS_TEST_FLOAT", 0.6), 0.6);
    }
    {
        ScopedEnv env("QS_TEST_FLOAT", "0.75");
        EXPECT_DOUBLE_EQ(config::env_float("QS_TEST_FLOAT", 0.6), 0.75);
    }
    {
        ScopedEnv env("QS_TEST_TEXT", "");
        EXPECT_EQ(config::env_text("QS_TEST_TEXT", "Puck"), "");
    }
    {
        ScopedEnv env("QS_TEST_TEXT", std::nullopt);
        EXPECT_EQ(config::env_text("QS_TEST_TEXT", "Puck"), "Puck");
    }
}

TEST(EnvFile, ParsesQuotesCommentsAndExport) {
    const auto entries = config::parse_env_text(
        "# comment\nexport A=1\nB = \"two words\" \nC='x # y'\nD=plain # note\nbroken line\nE=\n");
    // Seven lines go in and five entries come out: the comment and the line without an equals sign
    // are skipped, while "E=" still counts as an entry.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"A", "1"}));
    EXPECT_EQ(entries[1].second, "two words");
    // Inside quotes the hash is part of the value; in the unquoted D it starts a comment, and the
    // space before it is dropped as well.
    EXPECT_EQ(entries[2].second, "x # y");
    EXPECT_EQ(entries[3].second, "plain");
    EXPECT_EQ(entries[4].second, "");
}

TEST(Settings, LoadsFromEnvFileWithoutOverridingRealEnvironment) {
    testing::ScopedHome home;
    testing::TempFolder project;
    testing::write_text(project.path() / ".env",
                        "GEMINI_API_KEY=from-file\nDEFAULT_VOICE=\nCHUNK_MIN=abc\n"
                        "CHUNK_PREFER_SENTENCE=maybe\nLOG_JSON= ON \nCHUNK_MIN_RATIO=\n");
    // Set in both places, so the check on the key below shows which source wins.
    ScopedEnv real_key("GEMINI_API_KEY", "from-env");
    // These variables are removed so that the values in the file can take effect; a real one would
    // win over them.
    ScopedEnv voice("DEFAULT_VOICE", std::nullopt);
    ScopedEnv min("CHUNK_MIN", std::nullopt);
    ScopedEnv prefer("CHUNK_PREFER_SENTENCE", std::nullopt);
    ScopedEnv log_json("LOG_JSON", std::nullopt);
    ScopedEnv ratio("CHUNK_MIN_RATIO", std::nullopt);
    auto s = config::Settings::load({project.path()});
    EXPECT_EQ(s->env_path, project.path() / ".env");
    EXPECT_EQ(s->gemini_api_key, "from-env");
    // A text setting that is present but blank in the file stays blank, while the blank
    // CHUNK_MIN_RATIO, being a number, falls back to 0.6.
    EXPECT_EQ(s->default_voice, "");
    EXPECT_EQ(s->adaptive_policy.min_chars, 280);
    // Like env_bool, "maybe" turns the setting off.
    EXPECT_FALSE(s->adaptive_policy.prefer_sentence);
    EXPECT_TRUE(s->log_json);
    EXPECT_DOUBLE_EQ(s->adaptive_policy.min_ratio, 0.6);
    EXPECT_EQ(s->adaptive_policy.base_max_chars, 650);
    EXPECT_TRUE(s->setting_problems.empty());  // what does not parse keeps its default
    EXPECT_EQ(s->audio_dir(), home.path() / ".local/share/Quillsong/audio");
    // Loading with default options also creates the data folders, which the next test switches
    // off.
    EXPECT_TRUE(std::filesystem::is_directory(home.path() / ".local/share/Quillsong/prompts"));
}

TEST(Settings, ALoadThatOnlyReadsCreatesNoFolders) {
    testing::ScopedHome home;
    testing::TempFolder project;
    auto s = config::Settings::load({.project_root = project.path(), .create_data_folders = false});
    // The path is still worked out, though nothing exists there yet.
    EXPECT_EQ(s->audio_dir(), home.path() / ".local/share/Quillsong/audio");
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

TEST(Settings, TextModelDefaultsAreTheCataloguesCurrentModels) {
    testing::ScopedHome home;
    testing::TempFolder project;
    ScopedEnv text("TEXT_MODEL", std::nullopt);
    ScopedEnv rewrite("REWRITE_MODEL", std::nullopt);
    auto s = config::Settings::load({.project_root = project.path(), .create_data_folders = false});
    namespace models = presets::models;
    // One setting serves both transcription and OCR, so the catalogue has to name the same default
    // for the two uses. The rewrite model is tied to video prompts in the same way.
    EXPECT_EQ(s->text_model, models::default_text_model(models::TextUse::TRANSCRIPTION));
    EXPECT_EQ(s->text_model, models::default_text_model(models::TextUse::OCR));
    EXPECT_EQ(s->rewrite_model, models::default_text_model(models::TextUse::REWRITE));
    EXPECT_EQ(s->rewrite_model, models::default_text_model(models::TextUse::VIDEO_PROMPTS));
    EXPECT_EQ(models::text_model(s->text_model).status, models::ModelStatus::GA);
    EXPECT_EQ(models::text_model(s->rewrite_model).status, models::ModelStatus::GA);
}

TEST(Settings, RequireApiKeyPrefersRuntimeKey) {
    testing::ScopedHome home;
    testing::TempFolder project;
    ScopedEnv key("GEMINI_API_KEY", std::nullopt);
    auto s = config::Settings::load({project.path()});
    config::set_runtime_api_key("");
    try {
        s->require_api_key();
        // Reached only if nothing was thrown; without it a missing error would pass unnoticed.
        FAIL() << "expected a missing-key error";
    } catch (const RuntimeError& error) {
        // Compares the full wording, so any change to this message has to be made here too.
        EXPECT_STREQ(error.what(),
                     "API key is missing. Please open Settings and enter your Google AI Studio API "
                     "key, then click Connect.");
    }
    config::set_runtime_api_key("  runtime-key \n");
    // The spaces and the line break around the key are trimmed before it is returned.
    EXPECT_EQ(s->require_api_key(), "runtime-key");
    // Changed on the loaded object without a reload: the key is looked up at the time of the call.
    s->gemini_api_key = "env-key";
    config::set_runtime_api_key("");
    EXPECT_EQ(s->require_api_key(), "env-key");
}

}  // namespace
}  // namespace quillsong
