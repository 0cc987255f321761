// The Khmer regression corpus: Khmer texts whose every text stage (normaliser, pronunciation,
// chunker, prosody planner) must come out byte for byte as recorded. Each `<name>.txt` in
// data/khmer_corpus is prepared with several language and pronunciation choices, and the stage
// outputs are compared with `<name>.expected.json`.
//
// To record the outputs anew after a deliberate change, run the test with
// QUILLSONG_CORPUS_ACTUAL_DIR set to a folder; every text's actual outputs are written there as
// `<name>.expected.json`, ready to be reviewed and copied over.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quillsong/common/json.h"
#include "quillsong/common/utf8.h"
#include "support/cli_run.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

namespace fs = std::filesystem;

const fs::path& corpus_dir() {
    static const fs::path dir = fs::path(QUILLSONG_TEST_DATA_DIR) / "khmer_corpus";
    return dir;
}

// The choices every text is prepared with: the defaults of a run (km_teaching, km_translit), the
// automatic language, and the two mixed presets, each with another pronunciation policy.
struct Choice {
    const char* name;
    std::vector<std::string> args;
};

const std::vector<Choice>& choices() {
    static const std::vector<Choice> list = {
        {"default", {}},
        {"auto", {"--language", "auto"}},
        {"mixed_km_en+km_teacher", {"--language", "mixed_km_en", "--pronunciation", "km_teacher"}},
        {"mixed_tech_strict+tech_spellout",
         {"--language", "mixed_tech_strict", "--pronunciation", "tech_spellout"}},
    };
    return list;
}

// The text stages of one `prepare` document; the prompts and request bodies are left out (they
// belong to the prompt builder and the speech client).
Json text_stages(const Json& doc) {
    Json chunks = Json::array();
    for (const Json& chunk : doc["chunks"]) {
        Json kept = Json::object();
        for (const char* key : {"index", "text", "boundary_type", "pause_hint",
                                "carry_over_context", "char_count", "token_count", "prosody"}) {
            kept[key] = chunk[key];
        }
        chunks.push_back(kept);
    }
    Json out = Json::object();
    out["language_key"] = doc["resolution"]["language_key"];
    out["normalized_text"] = doc["normalized_text"];
    out["tts_ready_text"] = doc["tts_ready_text"];
    out["pronunciation"] = doc["pronunciation"];
    out["chunks"] = chunks;
    return out;
}

std::string corpus_outputs(const std::string& text) {
    static testing::ScopedHome home;  // the settings are loaded once per process
    Json out = Json::object();
    for (const Choice& choice : choices()) {
        std::vector<std::string> argv = {"prepare"};
        argv.insert(argv.end(), choice.args.begin(), choice.args.end());
        const testing::CliRun run = testing::run_cli_in_process(argv, text);
        if (run.code != 0) {
            ADD_FAILURE() << choice.name << ": " << run.err;
            continue;
        }
        out[choice.name] = text_stages(Json::parse(run.out));
    }
    return dump_json(out) + "\n";
}

// The first line where the two texts differ, for a readable failure.
std::string first_difference(const std::string& expected, const std::string& actual) {
    const std::vector<std::string> a = utf8::split(expected, "\n");
    const std::vector<std::string> b = utf8::split(actual, "\n");
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::string left = i < a.size() ? a[i] : "<end>";
        const std::string right = i < b.size() ? b[i] : "<end>";
        if (left != right) {
            return "line " + std::to_string(i + 1) + "\n  expected: " + left +
                   "\n  actual:   " + right;
        }
    }
    return "no line differs";
}

TEST(KhmerCorpus, EveryStageAsRecorded) {
    std::vector<fs::path> texts;
    for (const auto& entry : fs::directory_iterator(corpus_dir())) {
        if (entry.path().extension() == ".txt") {
            texts.push_back(entry.path());
        }
    }
    std::sort(texts.begin(), texts.end());
    ASSERT_GE(texts.size(), 8u);
    const char* actual_dir = std::getenv("QUILLSONG_CORPUS_ACTUAL_DIR");
    for (const fs::path& path : texts) {
        SCOPED_TRACE(path.filename().string());
        const std::string actual = corpus_outputs(testing::read_text(path));
        const fs::path expected_path = corpus_dir() / (path.stem().string() + ".expected.json");
        if (actual_dir != nullptr && *actual_dir != '\0') {
            testing::write_text(fs::path(actual_dir) / expected_path.filename(), actual);
        }
        if (!fs::exists(expected_path)) {
            ADD_FAILURE() << "missing " << expected_path;
            continue;
        }
        const std::string expected = testing::read_text(expected_path);
        EXPECT_TRUE(expected == actual) << first_difference(expected, actual);
    }
}

}  // namespace
}  // namespace quillsong
