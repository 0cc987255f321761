// The shared batch folder on real files: concurrent changes of batch.json lose nothing and a lock
// left by a dead process is broken; each document has its own file, joined exclusively; document
// claims are exclusive, a lease that keeps changing keeps them whatever its holder's clock says,
// one that stops changing (by the taker's own clock) is taken over by exactly one of several
// takers, the old holder then knows it lost, and a released claim is free again. Shares by digest
// are stable and cover every document once.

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

// A process of this machine that has ended, as worker_identity names one.
std::string ended_process(const std::string& name) {
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    const std::string here = worker_identity();
    return name + "@" + here.substr(0, here.rfind(':') + 1) + std::to_string(child);
}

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

TEST(BatchFolderTest, ALockLeftByADeadProcessIsBrokenAndAnotherMachinesIsNotJudgedByItsTime) {
    // A process of this machine that has ended: its lock is broken at once. A lock of another
    // machine's process is not broken because its file looks old - that machine's clock may
    // differ from ours; a rebuild that need not wait gives up at once instead.
    const std::string dead = ended_process("w");
    {
        TempFolder folder;
        testing::write_text(folder.path() / "batch.json.lock", dead + "\n");
        const auto started = std::chrono::steady_clock::now();
        const BatchManifest batch = update_batch_manifest(
            folder.path(), [](BatchManifest& m) { m.plan.assign("plan.jsonl"); });
        EXPECT_EQ(batch.plan, "plan.jsonl");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
    TempFolder folder;
    const fs::path lock = folder.path() / "batch.json.lock";
    testing::write_text(lock, "elsewhere:1\n");
    fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::minutes(5));
    EXPECT_FALSE(rebuild_batch_manifest(folder.path(), false));
    EXPECT_TRUE(fs::exists(lock));
}

TEST(BatchFolderTest, ADamagedManifestIsReportedNotReplaced) {
    TempFolder folder;
    testing::write_text(folder.path() / "batch.json", "{\"batch_version\": 1");
    EXPECT_THROW(read_batch_manifest(folder.path()), InvalidArgumentError);
    EXPECT_THROW(update_batch_manifest(folder.path(), [](BatchManifest&) {}), InvalidArgumentError);
    EXPECT_EQ(testing::read_text(folder.path() / "batch.json"), "{\"batch_version\": 1");
}

// A watch whose clock the test moves: leases are judged by the taker's own clock only.
struct ManualClock {
    LeaseWatch::Clock::time_point now = LeaseWatch::Clock::time_point{} + std::chrono::hours(1);
    LeaseWatch watch{[this] { return now; }};
};

TEST(DocumentClaimTest, AHeldClaimExcludesOthersUntilReleased) {
    TempFolder folder;
    ManualClock clock;
    auto first = DocumentClaim::acquire(folder.path(), "doc", "a", seconds(30), clock.watch);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->generation(), 1);
    EXPECT_TRUE(first->taken_from().empty());
    EXPECT_FALSE(DocumentClaim::acquire(folder.path(), "doc", "b", seconds(30), clock.watch));
    EXPECT_TRUE(DocumentClaim::acquire(folder.path(), "other", "b", seconds(30), clock.watch));
    EXPECT_TRUE(first->renew());
    first->release();
    auto second = DocumentClaim::acquire(folder.path(), "doc", "b", seconds(30), clock.watch);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->generation(), 2);
    EXPECT_TRUE(second->taken_from().empty());  // released, not taken over
}

TEST(DocumentClaimTest, ALeaseIsJudgedByItsChangesNotByItsHoldersClock) {
    // The holder's clock may run ahead or behind: the times in its lease mean nothing to a
    // taker. While the holder renews, no amount of the taker's time takes the document; once
    // the lease stops changing for a whole lease, by the taker's clock, it is taken over.
    TempFolder folder;
    ManualClock clock;
    LeaseWatch holders_watch;
    auto holder =
        DocumentClaim::acquire(folder.path(), "doc", "far-ahead", seconds(2), holders_watch);
    ASSERT_TRUE(holder);
    for (int look = 0; look < 4; ++look) {
        EXPECT_FALSE(DocumentClaim::acquire(folder.path(), "doc", "b", seconds(30), clock.watch));
        clock.now += std::chrono::seconds(5);  // more than the lease between two looks
        holder->renew();
        // A renewal within the holder's own lease keeps it; its lease file changed.
    }
    EXPECT_TRUE(clock.watch.seen_alive(DocumentClaim::lease_key("doc", 1)));
    EXPECT_FALSE(DocumentClaim::acquire(folder.path(), "doc", "b", seconds(30), clock.watch));
    clock.now += std::chrono::milliseconds(1900);
    EXPECT_FALSE(DocumentClaim::acquire(folder.path(), "doc", "b", seconds(30), clock.watch));
    clock.now += std::chrono::milliseconds(200);
    auto taken = DocumentClaim::acquire(folder.path(), "doc", "b", seconds(30), clock.watch);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->generation(), 2);
    EXPECT_EQ(taken->taken_from(), "far-ahead");
    // The old holder comes back: it has lost the document and must not renew it.
    EXPECT_FALSE(holder->held());
    EXPECT_FALSE(holder->renew());
}

TEST(DocumentClaimTest, AStaleLeaseIsTakenOverByExactlyOne) {
    TempFolder folder;
    ManualClock clock;
    LeaseWatch other;
    auto stale = DocumentClaim::acquire(folder.path(), "doc", "dead", seconds(1), other);
    ASSERT_TRUE(stale);
    EXPECT_FALSE(
        DocumentClaim::acquire(folder.path(), "doc", "first look", seconds(30), clock.watch));
    clock.now += std::chrono::seconds(2);

    std::atomic<int> winners{0};
    std::vector<std::thread> takers;
    std::vector<std::unique_ptr<DocumentClaim>> won(8);
    for (int t = 0; t < 8; ++t) {
        takers.emplace_back([&, t] {
            won[static_cast<std::size_t>(t)] = DocumentClaim::acquire(
                folder.path(), "doc", "taker" + std::to_string(t), seconds(30), clock.watch);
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
}

TEST(DocumentClaimTest, AClaimOfAnEndedProcessHereIsFreeAtOnce) {
    TempFolder folder;
    ManualClock clock;
    LeaseWatch theirs;
    const std::string ended = ended_process("w1");
    auto claim = DocumentClaim::acquire(folder.path(), "doc", ended, seconds(60), theirs);
    ASSERT_TRUE(claim);
    auto taken = DocumentClaim::acquire(folder.path(), "doc", "b", seconds(60), clock.watch);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->taken_from(), ended);
}

TEST(DocumentClaimTest, AClaimWithoutALeaseIsKeptForOneLeaseThenFree) {
    TempFolder folder;
    ManualClock clock;
    fs::create_directories(folder.path() / "claims");
    testing::write_text(folder.path() / "claims" / "doc.1.claim", "{}\n");
    EXPECT_FALSE(DocumentClaim::acquire(folder.path(), "doc", "b", seconds(30), clock.watch));
    clock.now += std::chrono::seconds(29);
    EXPECT_FALSE(DocumentClaim::acquire(folder.path(), "doc", "b", seconds(30), clock.watch));
    clock.now += std::chrono::seconds(2);
    auto taken = DocumentClaim::acquire(folder.path(), "doc", "b", seconds(30), clock.watch);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->generation(), 2);
}

TEST(BatchDocumentFileTest, JoiningIsExclusiveAndEachDocumentHasItsOwnFile) {
    // Workers that join one document at once keep exactly one entry (one run id); the summary
    // lists each document as its own file has it, whether or not batch.json was rebuilt since.
    TempFolder folder;
    std::vector<std::thread> joiners;
    std::vector<std::string> run_ids(8);
    for (int t = 0; t < 8; ++t) {
        joiners.emplace_back([&, t] {
            BatchDocument doc;
            doc.id = "doc";
            doc.key = "doc.txt";
            doc.run_id = "tts_" + std::to_string(t);
            run_ids[static_cast<std::size_t>(t)] = join_batch_document(folder.path(), doc).run_id;
        });
    }
    for (std::thread& joiner : joiners) {
        joiner.join();
    }
    EXPECT_EQ(std::set<std::string>(run_ids.begin(), run_ids.end()).size(), 1u);

    ASSERT_TRUE(rebuild_batch_manifest(folder.path()));
    BatchDocument doc = *read_batch_document(folder.path(), "doc");
    doc.state = DocumentState::DONE;
    write_batch_document(folder.path(), doc);
    for (int i = 0; i < 3; ++i) {
        record_speech_request(folder.path(), "doc", "w1");
    }
    EXPECT_EQ(speech_requests_sent(folder.path(), "doc"), 3);
    const auto live = read_batch_manifest(folder.path());
    ASSERT_TRUE(live);
    ASSERT_EQ(live->documents.size(), 1u);
    EXPECT_EQ(live->documents[0].state, DocumentState::DONE);
    EXPECT_EQ(live->summary().done, 1);
}

TEST(BatchDocumentFileTest, AFolderFromBeforeDocumentFilesIsUpgradedOnFirstRead) {
    TempFolder folder;
    BatchManifest old;
    old.created_at = old.updated_at = "2026-12-13T17:45:00Z";
    old.plan = "plan.jsonl";
    for (const char* id : {"a", "b"}) {
        BatchDocument doc;
        doc.id = id;
        doc.key = std::string(id) + ".txt";
        doc.state = DocumentState::DONE;
        old.documents.push_back(doc);
    }
    testing::write_text(folder.path() / "batch.json", dump_json(old.to_json()));
    const auto read = read_batch_manifest(folder.path());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->documents.size(), 2u);
    EXPECT_EQ(read->plan, "plan.jsonl");
    ASSERT_TRUE(read_batch_document(folder.path(), "b"));
    EXPECT_EQ(read_batch_document(folder.path(), "b")->state, DocumentState::DONE);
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
