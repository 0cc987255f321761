// Runs with several speech requests in flight against the fake Gemini API over loopback: the
// same files and decisions as one request after another, one connection per request in flight,
// and a stop that ends every request at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quillsong/application/usecases/synthesize_text.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/json.h"
#include "quillsong/infrastructure/storage/run_manifest_file.h"
#include "quillsong/common/sha256.h"
#include "quillsong/config/settings.h"
#include "quillsong/tools/fake_gemini_server.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using fakes::FakeGeminiServer;
using testing::read_text;
using testing::ScopedEnv;

// About 600 characters, one chunk each; the topics make every chunk's audio its own.
std::string book(int paragraphs) {
    std::string text;
    for (int p = 1; p <= paragraphs; ++p) {
        text += p > 1 ? "\n\n" : "";
        for (int i = 1; i <= 8; ++i) {
            text += "Sentence " + std::to_string(i) + " of part " + std::to_string(p) +
                    " tells a little more of the story and keeps going for a while. ";
        }
    }
    return text;
}

SynthesizeTextCommand command(std::string text) {
    SynthesizeTextCommand cmd;
    cmd.text = std::move(text);
    cmd.language = "en_neutral";
    cmd.model = "gemini-2.5-flash-preview-tts";
    return cmd;
}

// What a run decided per chunk, without what differs between any two runs (their ids and times).
Json decisions(const TTSResult& result) {
    const Json trace = Json::parse(read_text(result.trace_path));
    return trace["processing"]["quality_repair"]["chunks"];
}

class ConcurrentRunTest : public ::testing::Test {
  protected:
    void SetUp() override { config::set_runtime_api_key("run-test-key"); }
    void TearDown() override { config::set_runtime_api_key(""); }

    TTSResult run_at(const std::string& concurrency, const std::string& text) {
        ScopedEnv slots{"SYNTH_CONCURRENCY", concurrency};
        auto settings = config::Settings::load();
        SynthesizeTextUseCase use_case(nullptr, settings.get());
        server.clear_requests();
        return use_case.execute(command(text));
    }

    FakeGeminiServer server;
    ScopedEnv base_url{"GEMINI_API_BASE_URL", server.base_url()};
};

TEST_F(ConcurrentRunTest, EightInFlightMakeTheSameFilesAndDecisionsAsOneAfterAnother) {
    server.set_latency(0.1);
    const std::string text = book(8);  // about 11 chunks

    const TTSResult one = run_at("1", text);
    EXPECT_EQ(server.connection_count(), 1u);
    const TTSResult eight = run_at("8", text);
    // One kept-alive connection per request in flight, never one per request.
    EXPECT_GT(server.connection_count(), 1u);
    EXPECT_LE(server.connection_count(), 8u);
    ASSERT_GE(one.chunks, 10);
    ASSERT_EQ(eight.chunks, one.chunks);
    EXPECT_EQ(server.generate_requests().size(), static_cast<std::size_t>(one.chunks));
    EXPECT_EQ(sha256_file(eight.final_path.string()), sha256_file(one.final_path.string()));
    for (int i = 1; i <= one.chunks; ++i) {
        const std::string name = chunk_file_name(i);
        EXPECT_EQ(sha256_file((eight.final_path.parent_path() / name).string()),
                  sha256_file((one.final_path.parent_path() / name).string()))
            << name;
    }
    EXPECT_EQ(decisions(eight), decisions(one));
    EXPECT_EQ(eight.status, one.status);
}

TEST_F(ConcurrentRunTest, AStopEndsEveryRequestInFlightAndKeepsTheFinishedChunks) {
    // Each answer takes 2 s: a stop that waited for the requests in flight would show.
    server.set_latency(2.0);
    ScopedEnv slots{"SYNTH_CONCURRENCY", "4"};
    auto settings = config::Settings::load();
    SynthesizeTextUseCase use_case(nullptr, settings.get());

    std::atomic<bool> stop{false};
    const std::set<fs::path> before = testing::entries_of(settings->audio_dir());
    // The run's folder once its manifest counts `done` chunks (empty when that never happens).
    const auto run_with_done = [&](int done) {
        for (const auto& folder : testing::entries_of(settings->audio_dir())) {
            if (before.count(folder) == 0 && fs::exists(folder / "run.json")) {
                try {
                    const std::optional<RunManifest> manifest = read_run_manifest(folder);
                    if (manifest && manifest->chunks_done() >= done) {
                        return folder;
                    }
                } catch (const std::exception&) {
                    // Read while being replaced: try again.
                }
            }
        }
        return fs::path();
    };
    std::chrono::steady_clock::time_point stopped_at;
    std::thread stopper([&] {
        // Stop once the first four chunks are on disk and the next requests are out, whatever
        // the machine's speed (the sanitizer builds are several times slower).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (run_with_done(4).empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stopped_at = std::chrono::steady_clock::now();
        stop = true;
    });
    std::chrono::steady_clock::time_point returned;
    std::string error;
    try {
        use_case.execute(command(book(5)), [&stop] { return stop.load(); });
    } catch (const Error& caught) {
        error = error_text(caught);
    }
    returned = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_EQ(error, "CancelledError: TTS synthesis cancelled by user");

    // Every request out at the stop was abandoned with it (the workers are joined before the run
    // returns), long before the server would have answered them.
    EXPECT_LT(std::chrono::duration<double>(returned - stopped_at).count(), 1.0);
    EXPECT_GE(server.generate_requests().size(), 5u);

    const fs::path run_dir = run_with_done(4);
    ASSERT_FALSE(run_dir.empty());
    const Json manifest = read_run_manifest(run_dir)->to_json();
    EXPECT_EQ(manifest["state"], "incomplete");
    const int done = manifest["chunks_done"].get<int>();
    EXPECT_LT(done, manifest["chunks_total"].get<int>());
    for (int i = 1; i <= manifest["chunks_total"].get<int>(); ++i) {
        EXPECT_EQ(fs::exists(run_dir / chunk_file_name(i)), i <= done) << i;
    }
}

// A daily quota met while several requests are out ends the run with its message; the chunks
// decided before it are in the manifest, and a resume finishes the same final as a run that
// never met the quota.
TEST_F(ConcurrentRunTest, ADailyQuotaEndsTheRunAndAResumeMakesTheSameFinal) {
    const std::string text = book(6);  // about 8 chunks
    const TTSResult clean = run_at("1", text);

    ScopedEnv slots{"SYNTH_CONCURRENCY", "4"};
    auto settings = config::Settings::load();
    SynthesizeTextUseCase use_case(nullptr, settings.get());
    const std::set<fs::path> before = testing::entries_of(settings->audio_dir());
    server.push(fakes::FakeReply::speech(), 5);
    server.push(fakes::FakeReply::of(fakes::FakeReply::Kind::kDailyQuota), 100);
    std::string error;
    try {
        use_case.execute(command(text));
    } catch (const Error& caught) {
        error = error_text(caught);
    }
    EXPECT_NE(error.find("daily Gemini API quota"), std::string::npos) << error;
    fs::path run_dir;
    for (const auto& folder : testing::entries_of(settings->audio_dir())) {
        if (before.count(folder) == 0) {
            run_dir = folder;
        }
    }
    ASSERT_FALSE(run_dir.empty());
    const Json manifest = read_run_manifest(run_dir)->to_json();
    EXPECT_EQ(manifest["state"], "incomplete");
    EXPECT_LE(manifest["chunks_done"].get<int>(), 5);

    server.clear_replies();
    SynthesizeTextCommand resume = command(text);
    resume.resume_run_id = run_dir.filename().string();
    const TTSResult resumed = use_case.execute(resume);
    EXPECT_EQ(resumed.chunks, clean.chunks);
    EXPECT_EQ(sha256_file(resumed.final_path.string()), sha256_file(clean.final_path.string()));
}

}  // namespace
}  // namespace quillsong
