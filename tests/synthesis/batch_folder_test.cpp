// The shared batch folder on real files: concurrent changes of batch.json lose nothing and a lock
// left by a dead process is broken; document claims are exclusive, a live lease keeps them, an
// expired one is taken over by exactly one of several takers, the old holder then knows it lost,
// and a released claim is free again. Shares by digest are stable and cover every document once.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quillsong/application/usecases/batch_narration.h"
#include "quillsong/common/errors.h"
#include "quillsong/infrastructure/storage/batch_folder.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::TempFolder;

TEST(BatchFolderTest, ConcurrentChangesOfTheManifestAreAllKept) {
    TempFolder folder;
    constexpr int kThreads = 6;
    constexpr int kChanges = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&folder, t] {
            for (int i = 0; i < kChanges; ++i) {
                update_batch_manifest(folder.path(), [&](BatchManifest& batch) {
                    BatchDocument doc;
                    doc.id = std::to_string(t) + "_" + std::to_string(i);
                    batch.documents.push_back(doc);
                });
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const auto batch = read_batch_manifest(folder.path());
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->documents.size(), static_cast<std::size_t>(kThreads * kChanges));
    EXPECT_FALSE(fs::exists(folder.path() / "batch.json.lock"));
}

TEST(BatchFolderTest, ALockLeftByADeadProcessIsBroken) {
    // A process of this machine that has ended: its lock is broken at once. A lock of another
    // machine's process is broken once it is old.
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    const std::string here = worker_identity();
    const std::string dead = here.substr(0, here.rfind(':') + 1) + std::to_string(child);
    for (const bool old : {false, true}) {
        TempFolder folder;
        const fs::path lock = folder.path() / "batch.json.lock";
        testing::write_text(lock, old ? "elsewhere:1\n" : dead + "\n");
        if (old) {
            fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::minutes(5));
        }
        const auto started = std::chrono::steady_clock::now();
        const BatchManifest batch = update_batch_manifest(
            folder.path(), [](BatchManifest& m) { m.plan.assign("plan.jsonl"); });
        EXPECT_EQ(batch.plan, "plan.jsonl");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
}

TEST(BatchFolderTest, ADamagedManifestIsReportedNotReplaced) {
    TempFolder folder;
    testing::write_text(folder.path() / "batch.json", "{\"batch_version\": 1");
    EXPECT_THROW(read_batch_manifest(folder.path()), InvalidArgumentError);
    EXPECT_THROW(update_batch_manifest(folder.path(), [](BatchManifest&) {}), InvalidArgumentError);
    EXPECT_EQ(testing::read_text(folder.path() / "batch.json"), "{\"batch_version\": 1");
}

TEST(DocumentClaimTest, AHeldClaimExcludesOthersUntilReleased) {
    TempFolder folder;
    auto first = DocumentClaim::acquire(folder.path(), "doc", "a", seconds(30));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->generation(), 1);
    EXPECT_TRUE(first->taken_from().empty());
    EXPECT_FALSE(DocumentClaim::acquire(folder.path(), "doc", "b", seconds(30)));
    EXPECT_TRUE(DocumentClaim::acquire(folder.path(), "other", "b", seconds(30)));
    EXPECT_TRUE(first->renew());
    first->release();
    auto second = DocumentClaim::acquire(folder.path(), "doc", "b", seconds(30));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->generation(), 2);
    EXPECT_TRUE(second->taken_from().empty());  // released, not taken over
}

TEST(DocumentClaimTest, AnExpiredLeaseIsTakenOverByExactlyOneAndTheOldHolderKnows) {
    TempFolder folder;
    auto stale = DocumentClaim::acquire(folder.path(), "doc", "dead", seconds(1));
    ASSERT_TRUE(stale);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));

    std::atomic<int> winners{0};
    std::vector<std::thread> takers;
    std::vector<std::unique_ptr<DocumentClaim>> won(8);
    for (int t = 0; t < 8; ++t) {
        takers.emplace_back([&, t] {
            won[static_cast<std::size_t>(t)] = DocumentClaim::acquire(
                folder.path(), "doc", "taker" + std::to_string(t), seconds(30));
            winners += won[static_cast<std::size_t>(t)] ? 1 : 0;
        });
    }
    for (std::thread& taker : takers) {
        taker.join();
    }
    EXPECT_EQ(winners.load(), 1);
    for (const auto& claim : won) {
        if (claim) {
            EXPECT_EQ(claim->generation(), 2);
            EXPECT_EQ(claim->taken_from(), "dead");
        }
    }
    // The old holder comes back: it has lost the document and must not renew it.
    EXPECT_FALSE(stale->held());
    EXPECT_FALSE(stale->renew());
}

TEST(DocumentClaimTest, AClaimWithoutALeaseIsKeptForOneLeaseThenFree) {
    TempFolder folder;
    fs::create_directories(folder.path() / "claims");
    testing::write_text(folder.path() / "claims" / "doc.1.claim", "{}\n");
    EXPECT_FALSE(DocumentClaim::acquire(folder.path(), "doc", "b", seconds(30)));
    auto taken = DocumentClaim::acquire(folder.path(), "doc", "b", seconds(0));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->generation(), 2);
}

TEST(BatchShardTest, SharesAreStableAndCoverEveryDocumentOnce) {
    std::vector<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        ids.push_back(batch_document_id("book_" + std::to_string(i) + ".txt"));
    }
    for (const int count : {1, 2, 3, 7}) {
        std::vector<int> sizes(static_cast<std::size_t>(count), 0);
        for (const std::string& id : ids) {
            const int share = batch_shard_of(id, count);
            ASSERT_GE(share, 0);
            ASSERT_LT(share, count);
            ++sizes[static_cast<std::size_t>(share)];
        }
        for (const int size : sizes) {
            EXPECT_GT(size, 200 / count / 2) << "shares of " << count << " are uneven";
        }
    }
    EXPECT_EQ(batch_document_id("book_1.txt"), batch_document_id("book_1.txt"));
    EXPECT_EQ(batch_document_id("book_1.txt").size(), 16u);
}

}  // namespace
}  // namespace quillsong
