// Chunks sized by content: a manual's chapter (data/manual_chapter.txt: a title, a table of
// contents, nine sections of headings, short introductions, bullet lists, lone "Tip" and "Note"
// paragraphs, web addresses and a block of pseudo-code) is packed into few chunks that end where
// a paragraph or a sentence ends, and a run of it against the fake Gemini server sends one
// request per chunk.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "quillsong/application/services/chunking_service.h"
#include "quillsong/application/usecases/synthesize_text.h"
#include "quillsong/common/json.h"
#include "quillsong/common/utf8.h"
#include "quillsong/config/settings.h"
#include "quillsong/tools/fake_gemini_server.h"
#include "support/cli_run.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

namespace fs = std::filesystem;

std::string chapter() {
    return testing::read_text(fs::path(QUILLSONG_TEST_DATA_DIR) / "manual_chapter.txt");
}

// The text with every run of whitespace made one space: what packing must keep.
std::string words_of(const std::string& text) {
    return utf8::join(utf8::split_whitespace(text), " ");
}

TEST(ChunkPacking, AManualChapterMakesFewChunksThatEndAtParagraphsOrSentences) {
    static testing::ScopedHome home;
    const testing::CliRun run =
        testing::run_cli_in_process({"prepare", "-", "--language", "en_neutral"}, chapter());
    ASSERT_EQ(run.code, 0) << run.err;
    const Json doc = Json::parse(run.out);
    const Json& chunks = doc["chunks"];
    std::vector<int> sizes;
    std::vector<std::string> texts;
    for (const Json& chunk : chunks) {
        sizes.push_back(chunk["char_count"].get<int>());
        texts.push_back(chunk["text"].get<std::string>());
    }
    // One chunk per paragraph would make more than a hundred.
    EXPECT_LE(chunks.size(), 30u);
    std::vector<int> sorted = sizes;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted.size() % 2 == 1
                              ? sorted[sorted.size() / 2]
                              : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2.0;
    EXPECT_GE(median, 400.0);
    const config::AdaptiveChunkPolicy policy = config::settings().adaptive_policy;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string boundary = chunks[i]["boundary_type"];
        const bool last = i + 1 == texts.size();
        // Only the last chunk of the chapter may be short; none is over the hard limit.
        if (!last) {
            EXPECT_GE(sizes[i], policy.min_chars) << i;
        }
        EXPECT_LE(sizes[i], policy.max_chars) << i;
        // Every chunk ends at a paragraph or a sentence end; the one exception is the block of
        // pseudo-code, a paragraph longer than the hard limit with no sentence in it, which is
        // cut at a line end.
        if (boundary != "paragraph" && boundary != "sentence") {
            EXPECT_NE(texts[i].find("wanted_by_users("), std::string::npos) << i;
            const std::string ready = doc["tts_ready_text"];
            EXPECT_NE(ready.find(texts[i] + "\n" + texts[i + 1].substr(0, 12)), std::string::npos)
                << i;
        }
        // A heading never ends a chunk: it stays with the paragraph after it.
        const std::vector<std::string> paragraphs = utf8::split(texts[i], "\n\n");
        const std::string& tail = paragraphs.back();
        for (const char* heading : {"Tip", "Note", "Caution"}) {
            EXPECT_NE(tail, heading) << i;
        }
        EXPECT_FALSE(tail.starts_with("2.") && tail.size() < 50) << i << ": " << tail;
        // Paragraph breaks inside a chunk are kept as blank lines, with a long pause planned.
        if (paragraphs.size() > 1) {
            const Json& pauses = chunks[i]["prosody"]["pause_hints"];
            const auto paragraph_pauses =
                std::count_if(pauses.begin(), pauses.end(),
                              [](const Json& p) { return p["reason"] == "paragraph_break"; });
            EXPECT_EQ(static_cast<std::size_t>(paragraph_pauses), paragraphs.size() - 1) << i;
            EXPECT_NE(chunks[i]["prompt"].get<std::string>().find("\nparagraph_pauses=long@"),
                      std::string::npos)
                << i;
        }
    }
    // Nothing is lost or added.
    EXPECT_EQ(words_of(utf8::join(texts, " ")), words_of(doc["tts_ready_text"]));
}

TEST(ChunkPacking, ARunOfTheChapterSendsOneRequestPerChunk) {
    testing::ScopedHome home;
    fakes::FakeGeminiServer server;
    testing::ScopedEnv base_url{"GEMINI_API_BASE_URL", server.base_url()};
    config::set_runtime_api_key("packing-test-key");
    auto settings = config::Settings::load();
    SynthesizeTextUseCase use_case(nullptr, settings.get());
    SynthesizeTextCommand cmd;
    cmd.text = chapter();
    cmd.language = "en_neutral";
    const TTSResult result = use_case.execute(cmd);
    config::set_runtime_api_key("");
    EXPECT_LE(result.chunks, 30);
    EXPECT_EQ(server.generate_requests().size(), static_cast<std::size_t>(result.chunks));
}

}  // namespace
}  // namespace quillsong
