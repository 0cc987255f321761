// Runs that listen, against the fake Gemini API over loopback: the fake transcribes the takes it
// spoke, with its faults (a word read as another, letters misheard, another voice), and the run
// catches, repairs or rejects what it should - and re-takes nothing else.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillsong/application/usecases/synthesize_text.h"
#include "quillsong/common/json.h"
#include "quillsong/config/settings.h"
#include "quillsong/tools/fake_gemini_server.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

using fakes::FakeGeminiServer;
using fakes::FakeReply;
using testing::ScopedEnv;

// Khmer sentences of 60 to 80 characters, one chunk each with the chunk size below.
const std::vector<std::string> kKhmerSentences = {
    "\u1797\u17b6\u179f\u17b6\u1781\u17d2\u1798\u17c2\u179a\u1787\u17b6\u1797\u17b6\u179f\u17b6"
    "\u1795\u17d2\u179b\u17bc\u179c\u1780\u17b6\u179a\u179a\u1794\u179f\u17cb\u1796\u17d2\u179a"
    "\u17c7\u179a\u17b6\u1787\u17b6\u178e\u17b6\u1785\u1780\u17d2\u179a\u1780\u1798\u17d2\u1796"
    "\u17bb\u1787\u17b6 \u17a0\u17be\u1799\u1798\u17b6\u1793\u17a2\u17d2\u1793\u1780\u1793\u17b7"
    "\u1799\u17b6\u1799\u1785\u17d2\u179a\u17be\u1793\u179b\u17b6\u1793\u1793\u17b6\u1780\u17cb"
    "\u17d4",
    "\u1780\u17d2\u1798\u17c1\u1784\u17d7\u1791\u17c5\u179f\u17b6\u179b\u17b6\u179a\u17c0\u1793"
    "\u179a\u17c0\u1784\u179a\u17b6\u179b\u17cb\u1790\u17d2\u1784\u17c3 "
    "\u1796\u17bd\u1780\u1782\u17c1\u17a2\u17b6\u1793\u179f\u17c0\u179c\u1797\u17c5\u1793\u17b7"
    "\u1784\u179f\u179a\u179f\u17c1\u179a\u1780\u17b6\u179a\u1794\u17d2\u179a\u1780\u17b6\u179f"
    "\u17d4",
    "\u1780\u179f\u17b7\u1780\u179a\u1793\u17c5\u1797\u17bc\u1798\u17b7\u1780\u17c6\u1796\u17bb"
    "\u1784\u178a\u17b6\u17c6\u179f\u17d2\u179a\u17bc\u179c\u1793\u17c5\u179a\u178a\u17bc\u179c"
    "\u179c\u179f\u17d2\u179f\u17b6 \u17a0\u17be\u1799\u1785\u17b6\u17c6\u1780\u17b6\u179a\u1794"
    "\u17d2\u179a\u1798\u17bc\u179b\u1795\u179b\u1793\u17c5\u1781\u17c2\u179c\u17b7\u1785\u17d2"
    "\u1786\u17b7\u1780\u17b6\u17d4",
};

// Builds numbered sentences that go through ten topics in turn. Sentence 11 is about the river
// again, but its number keeps it different from sentence 1. The first sentence has 72 characters,
// and the others differ from it by a few. A count of zero gives an empty text.
std::string english_sentences(int count) {
    const char* const topics[] = {"river",  "garden",  "harbor", "market",  "forest",
                                  "bridge", "lantern", "meadow", "station", "kitchen"};
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += i == 0 ? "" : " ";
        text += "Sentence " + std::to_string(i + 1) + " tells how the " + topics[i % 10] +
                " waits for the morning light to come back.";
    }
    return text;
}

// Runs the whole use case in this process, with a fake server for each test. The settings and the
// API key are shared by the process, so SetUp saves the settings it changes and TearDown puts them
// back; a test may then change the policy or the mode without spoiling the next one. Pushed
// replies answer the speech requests in the order they arrive, so the scripts below rely on chunks
// being requested in order.
class ListeningRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config::set_runtime_api_key("listening-test-key");
        saved_policy = config::settings().adaptive_policy;
        // Each sentence becomes a chunk of its own.
        config::settings().adaptive_policy =
            config::AdaptiveChunkPolicy{60, 30, 140, 0.6, true, true};
        saved_listen = config::settings().listen;
        config::settings().listen = "repair";
    }
    void TearDown() override {
        config::settings().listen = saved_listen;
        config::settings().adaptive_policy = saved_policy;
        config::set_runtime_api_key("");
    }

    // Sets just the text and the language; the other fields of the command keep their defaults.
    static SynthesizeTextCommand command(std::string text, std::string language) {
        SynthesizeTextCommand cmd;
        cmd.text = std::move(text);
        cmd.language = std::move(language);
        return cmd;
    }

    // Reads the chunk records back from the trace file, so the tests check what was stored on
    // disk. Returning by value matters: the parsed document is a temporary, and a reference into
    // it would dangle.
    static Json chunks_of(const TTSResult& result) {
        return Json::parse(
            testing::read_text(result.trace_path))["processing"]["quality_repair"]["chunks"];
    }

    config::AdaptiveChunkPolicy saved_policy;
    std::string saved_listen;
    // Declared before base_url, which asks the server for its address while it is being built.
    // Members are destroyed in reverse order, so the environment entry goes before the server it
    // points to.
    FakeGeminiServer server;
    ScopedEnv base_url{"GEMINI_API_BASE_URL", server.base_url()};
};

// Puts one space between sentences and none at the ends; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& sentences) {
    std::string out;
    for (const std::string& sentence : sentences) {
        if (!out.empty()) {
            out.push_back(' ');
        }
        out.append(sentence);
    }
    return out;
}

TEST_F(ListeningRunTest, AKhmerWordMisreadOnceOnChunkTwoIsFoundAndRepaired) {
    // Two replies are scripted, but four are needed: chunk 1, chunk 2 twice, and chunk 3. Once the
    // script is used up the server gives its default reply, which this test needs to be correct
    // speech.
    server.push(FakeReply::speech());                       // chunk 1
    server.push(FakeReply::of(FakeReply::Kind::kMisread));  // chunk 2, first take
    const TTSResult result =
        SynthesizeTextUseCase().execute(command(joined(kKhmerSentences), "km_teaching"));
    ASSERT_EQ(result.chunks, 3);
    EXPECT_EQ(result.status, kRunCompleted);
    const Json chunks = chunks_of(result);
    const Json& second = chunks[1];
    // The first take counts as an attempt, so one repair makes two.
    EXPECT_EQ(second["attempts"], 2);
    EXPECT_EQ(second["heard"], "verified");
    ASSERT_EQ(second["takes"].size(), 2u);
    const Json& misread = second["takes"][0];
    EXPECT_EQ(misread["verdict"], "retry_quality");
    // A take keeps its own result, while the chunk shows that of the accepted take: "differs"
    // here, "verified" above.
    EXPECT_EQ(misread["heard"], "differs");
    EXPECT_EQ(misread["listening"]["failures"][0], "words_misread");
    const Json& span = misread["listening"]["spans"][0];
    EXPECT_EQ(span["kind"], "replaced");
    // The test leaves open which written word the fake changed and asks only that the span names
    // one.
    EXPECT_FALSE(span["written"].get<std::string>().empty());
    EXPECT_EQ(span["heard"].get<std::string>().find("\u178a\u17c6"), 0u);  // the fake's word
    EXPECT_EQ(second["takes"][1]["verdict"], "accept");
    // The retry was told which part it misread.
    const std::vector<fakes::FakeRequest> sent = server.generate_requests();
    // Three chunks and one retry. Index 2 below is that retry, because chunk 2 is settled before
    // chunk 3 is requested.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_NE(sent[2].body.find("was heard as"), std::string::npos);
    // Listening costs one transcription per take, the failed take included.
    EXPECT_EQ(server.transcription_requests().size(), 4u);
    // These counts go by the final state of the chunks: the repaired one is among the three
    // verified, and none still differs.
    EXPECT_EQ(result.listening["verified"], 3);
    EXPECT_EQ(result.listening["repaired"], 1);
    EXPECT_EQ(result.listening["differs"], 0);
}

TEST_F(ListeningRunTest, AWordMisreadOnEveryTakeIsRejectedWithTheSpan) {
    // A thousand replies are far more than the takes of three chunks, so no retry gets the default
    // reply.
    server.push(FakeReply::of(FakeReply::Kind::kMisread), 1000);
    const TTSResult result =
        SynthesizeTextUseCase().execute(command(joined(kKhmerSentences), "km_teaching"));
    EXPECT_EQ(result.status, kRunCompletedWithRejectedChunks);
    ASSERT_EQ(result.rejected_chunks.size(), 3u);
    for (const Json& rejected : result.rejected_chunks) {
        ASSERT_FALSE(rejected["reasons"].empty());
        // rfind from position 0 can match only at the start, so the reason must begin with the
        // failure's name and go on with a quoted part.
        EXPECT_EQ(rejected["reasons"][0].get<std::string>().rfind("words_misread: '", 0), 0u)
            << rejected.dump();
    }
    const Json chunks = chunks_of(result);
    EXPECT_EQ(chunks[0]["heard"], "differs");
    EXPECT_EQ(chunks[0]["listening"]["spans"][0]["kind"], "replaced");
    EXPECT_EQ(result.listening["differs"], 3);
    // Chunk numbers start at 1 here, unlike the index into the chunks array above.
    EXPECT_EQ(result.listening["differing_chunks"], Json::array({1, 2, 3}));
}

TEST_F(ListeningRunTest, WithFlagADifferingTakeIsKeptAndReportedAndOffSendsNoTranscription) {
    config::settings().listen = "flag";
    server.push(FakeReply::of(FakeReply::Kind::kMisread), 1000);
    const TTSResult flagged =
        SynthesizeTextUseCase().execute(command(joined(kKhmerSentences), "km_teaching"));
    EXPECT_EQ(flagged.status, kRunCompleted);  // reported, not repaired
    // Three requests for three chunks: in this mode a differing take is not spoken again.
    EXPECT_EQ(server.generate_requests().size(), 3u);
    EXPECT_EQ(flagged.listening["mode"], "flag");
    EXPECT_EQ(flagged.listening["differs"], 3);
    for (const Json& chunk : chunks_of(flagged)) {
        EXPECT_EQ(chunk["heard"], "differs");
        EXPECT_EQ(chunk["attempts"], 1);
    }

    config::settings().listen = "off";
    // The flag run used three of the thousand replies, so the rest must go before the next run.
    // Its recorded transcriptions must go too, or the emptiness check below would see them.
    server.clear_replies();
    server.clear_requests();
    const TTSResult off =
        SynthesizeTextUseCase().execute(command(joined(kKhmerSentences), "km_teaching"));
    EXPECT_TRUE(server.transcription_requests().empty());
    EXPECT_EQ(off.listening["mode"], "off");
    EXPECT_EQ(chunks_of(off)[0]["heard"], "off");
}

TEST_F(ListeningRunTest, LettersMisheardOnEveryTranscriptionRetakeNothing) {
    server.push(FakeReply::of(FakeReply::Kind::kMishear), 1000);
    const TTSResult result =
        SynthesizeTextUseCase().execute(command(english_sentences(20), "en_neutral"));
    ASSERT_EQ(result.chunks, 20);
    EXPECT_EQ(result.status, kRunCompleted);
    EXPECT_EQ(server.generate_requests().size(), 20u);
    EXPECT_EQ(server.transcription_requests().size(), 20u);
    int misheard = 0;
    for (const Json& chunk : chunks_of(result)) {
        EXPECT_EQ(chunk["attempts"], 1);
        EXPECT_EQ(chunk["heard"], "verified");
        // Spans also list tolerated differences, so a verified chunk can have some. Without this
        // count the test would pass just as well if nothing had been misheard.
        misheard += chunk["listening"]["spans"].empty() ? 0 : 1;
    }
    EXPECT_GT(misheard, 10);  // the transcripts were misheard, and tolerated
    EXPECT_EQ(result.listening["verified"], 20);
}

TEST_F(ListeningRunTest, ACleanRunSendsOneSpeechRequestPerChunk) {
    // Chunks of one to three sentences, as short as the voice fingerprint gets noisy.
    config::settings().adaptive_policy = config::AdaptiveChunkPolicy{90, 30, 140, 0.6, true, true};
    const TTSResult result =
        SynthesizeTextUseCase().execute(command(english_sentences(24), "en_neutral"));
    const Json chunks = chunks_of(result);
    // How many chunks the text gives is left to the chunker, so the requests are compared with its
    // result and not with a fixed number.
    EXPECT_EQ(server.generate_requests().size(), static_cast<std::size_t>(result.chunks));
    for (const Json& chunk : chunks) {
        EXPECT_EQ(chunk["consistency_adjusted"], false) << chunk["chunk_index"];
        EXPECT_EQ(chunk["attempts"], 1);
    }
}

TEST_F(ListeningRunTest, AVoiceChangeOnChunkSixIsCaughtAndRepaired) {
    // Five normal replies serve chunks 1 to 5, and the sixth request gets the other voice.
    server.push(FakeReply::speech(), 5);
    server.push(FakeReply::of(FakeReply::Kind::kVoiceChange));
    const TTSResult result =
        SynthesizeTextUseCase().execute(command(english_sentences(8), "en_neutral"));
    ASSERT_EQ(result.chunks, 8);
    EXPECT_EQ(result.status, kRunCompleted);
    const Json chunks = chunks_of(result);
    for (int i = 0; i < 8; ++i) {
        // Index 5 is chunk 6. Checking its neighbours as well shows that one odd take does not
        // draw the rest into a correction.
        EXPECT_EQ(chunks[i]["consistency_adjusted"], i == 5) << "chunk " << i + 1;
    }
    const Json& sixth = chunks[5];
    EXPECT_EQ(sixth["attempts"], 2);  // the correction take counts
    ASSERT_EQ(sixth["takes"].size(), 2u);
    EXPECT_EQ(sixth["takes"][0]["verdict"], "retry_consistency");
    EXPECT_NE(sixth["takes"][0]["consistency_hint"].get<std::string>().find("pitch"),
              std::string::npos);
    EXPECT_EQ(sixth["takes"][1]["verdict"], "accept");
    // Eight first takes and one correction.
    EXPECT_EQ(server.generate_requests().size(), 9u);
}

}  // namespace
}  // namespace quillsong
