// The run manifest (its document, its file, damaged ones), the run id check that keeps a resumed
// id from naming a path, and the chunk store's size cap with least-recently-used eviction.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "quillsong/common/errors.h"
#include "quillsong/common/json.h"
#include "quillsong/common/sha256.h"
#include "quillsong/domain/value_objects/run_id.h"
#include "quillsong/domain/value_objects/run_manifest.h"
#include "quillsong/infrastructure/storage/chunk_store.h"
#include "quillsong/infrastructure/storage/run_manifest_file.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;

RunManifest two_chunk_manifest() {
    RunManifest manifest;
    manifest.run_id = "tts_20261213T174500Z_9f03a2c1";
    manifest.created_at = "2026-12-13T17:45:00Z";
    manifest.updated_at = "2026-12-13T17:46:00Z";
    manifest.settings = {{"model", "gemini-3.8-flash-tts"}};
    manifest.source_file = "source.txt";
    ManifestChunk done;
    done.index = 1;
    done.text = "One.";
    done.request_digest = std::string(64, 'a');
    done.state = ChunkState::DONE;
    done.file = "chunk_01.wav";
    done.file_sha256 = std::string(64, 'b');
    done.duration_sec = 0.1 + 0.2;  // not a short decimal: must come back exactly
    done.attempts = 2;
    done.quality_score = 0.9123;
    done.carry = {{"accepted", true}};
    ManifestChunk pending;
    pending.index = 2;
    pending.text = "Two.";
    pending.request_digest = std::string(64, 'c');
    manifest.chunks = {done, pending};
    return manifest;
}

TEST(RunManifest, RoundTripsExactlyAndDerivesItsState) {
    const TempFolder folder;
    RunManifest manifest = two_chunk_manifest();
    EXPECT_EQ(manifest.state(), RunState::INCOMPLETE);
    write_run_manifest(folder.path(), manifest);
    const RunManifest back = read_run_manifest(folder.path()).value();
    EXPECT_EQ(back.chunks.size(), 2u);
    EXPECT_EQ(back.chunks[0].duration_sec, 0.1 + 0.2);
    EXPECT_EQ(back.chunks[0].carry, manifest.chunks[0].carry);
    EXPECT_EQ(back.chunks[1].state, ChunkState::PENDING);
    const Json document = Json::parse(read_text(folder.path() / "run.json"));
    EXPECT_EQ(document["state"], "incomplete");
    EXPECT_EQ(document["chunks_done"], 1);
    EXPECT_EQ(document["chunks_total"], 2);

    manifest.chunks[1].state = ChunkState::FAILED;
    EXPECT_EQ(manifest.state(), RunState::FAILED);
    manifest.chunks[1].state = ChunkState::DONE;
    EXPECT_EQ(manifest.state(), RunState::INCOMPLETE);  // not assembled yet
    manifest.assembled = true;
    EXPECT_EQ(manifest.state(), RunState::DONE);
    EXPECT_FALSE(read_run_manifest(folder.path() / "none").has_value());
}

// A run rewrites its manifest after every chunk; the writer that keeps each chunk's entry between
// writes puts the same bytes in the file as a write of the whole document, as chunks change.
TEST(RunManifest, IncrementalWritesAreTheWholeDocumentsBytes) {
    const TempFolder folder;
    RunManifest manifest = two_chunk_manifest();
    manifest.chunks[0].text = "Quotes \" and Khmer \xe1\x9e\x80 and a\nline break.";
    manifest.chunks[0].reasons = {"too_short: 0.2s"};
    RunManifestWriter writer(folder.path());
    const auto whole = [&] {
        const TempFolder other;
        write_run_manifest(other.path(), manifest);
        return read_text(other.path() / "run.json");
    };
    writer.write(manifest);
    EXPECT_EQ(read_text(folder.path() / "run.json"), whole());
    manifest.chunks[1].state = ChunkState::DONE;  // one chunk changes: the state follows
    manifest.chunks[1].carry = {{"accepted", true}, {"memory", {{"attempt", 1}}}};
    manifest.assembled = true;
    writer.write(manifest);
    EXPECT_EQ(read_text(folder.path() / "run.json"), whole());
    EXPECT_EQ(manifest.chunks.size(), 2u);  // the caller's manifest is as it was
    manifest.chunks.clear();
    writer.write(manifest);
    EXPECT_EQ(read_text(folder.path() / "run.json"), whole());
}

// A long run appends each changed chunk to the journal instead of rewriting run.json: what a
// reader sees is the latest manifest, the bytes written grow with the run's length (not its
// square), a torn last line is ignored, and compact() leaves run.json whole and no journal.
TEST(RunManifest, ChunkChangesGoToTheJournalAndAreReplayed) {
    const TempFolder folder;
    RunManifest manifest = two_chunk_manifest();
    manifest.chunks.clear();
    constexpr int kChunks = 400;
    for (int i = 1; i <= kChunks; ++i) {
        ManifestChunk chunk;
        chunk.index = i;
        chunk.text = "Chunk " + std::to_string(i) + " of a long book, about the river.";
        chunk.request_digest = std::string(64, 'a');
        chunk.carry = {{"memory", std::string(600, 'm')}};  // a record of a realistic size
        manifest.chunks.push_back(chunk);
    }
    RunManifestWriter writer(folder.path());
    writer.write(manifest);
    std::size_t bytes = fs::file_size(folder.path() / "run.json");
    const std::size_t whole = bytes;
    const auto size_of = [](const fs::path& path) {
        std::error_code error;
        const auto size = fs::file_size(path, error);
        return error ? std::uintmax_t{0} : size;
    };
    std::uintmax_t last_manifest = size_of(folder.path() / "run.json");
    std::uintmax_t last_journal = 0;
    for (int i = 0; i < kChunks; ++i) {
        manifest.chunks[static_cast<std::size_t>(i)].state = ChunkState::DONE;
        manifest.chunks[static_cast<std::size_t>(i)].file = "chunk.wav";
        manifest.chunks[static_cast<std::size_t>(i)].file_sha256 = std::string(64, 'b');
        writer.write(manifest);
        const std::uintmax_t now_manifest = size_of(folder.path() / "run.json");
        const std::uintmax_t now_journal = size_of(folder.path() / "run.journal");
        // What this write added: a journal line, or a whole rewrite.
        bytes += now_journal >= last_journal && now_manifest == last_manifest
                     ? now_journal - last_journal
                     : now_manifest + now_journal;
        last_manifest = now_manifest;
        last_journal = now_journal;
        if (i % 97 == 0) {
            const RunManifest seen = read_run_manifest(folder.path()).value();
            EXPECT_EQ(seen.chunks_done(), i + 1);
            EXPECT_EQ(seen.chunks, manifest.chunks);
        }
    }
    // Rewriting run.json after every chunk would write kChunks whole manifests.
    EXPECT_LT(bytes, whole * 8) << "bytes written: " << bytes << ", one manifest: " << whole;
    EXPECT_TRUE(fs::exists(folder.path() / "run.journal"));

    // A crash in the middle of an append leaves a torn line: the records before it count.
    const std::string journal = read_text(folder.path() / "run.journal");
    write_text(folder.path() / "run.journal", journal + "{\"updated_at\": \"2026-12-1");
    EXPECT_EQ(read_run_manifest(folder.path())->chunks_done(), kChunks);
    // A bad line before the end is damage, not a crash.
    write_text(folder.path() / "run.journal", "{oops}\n" + journal);
    EXPECT_THROW(read_run_manifest(folder.path()), InvalidArgumentError);
    write_text(folder.path() / "run.journal", journal);

    writer.compact(manifest);
    EXPECT_FALSE(fs::exists(folder.path() / "run.journal"));
    const TempFolder other;
    write_run_manifest(other.path(), manifest);
    EXPECT_EQ(read_text(folder.path() / "run.json"), read_text(other.path() / "run.json"));
}

// A run tells the writer which chunk changed; the records of the others are not read again, so
// the run may drop what they carry once written: journal, replay and compaction still give the
// whole manifest.
TEST(RunManifest, KnownChangesLeaveTheOtherRecordsUnread) {
    const TempFolder folder;
    RunManifest whole = two_chunk_manifest();
    whole.chunks.clear();
    constexpr int kChunks = 120;
    for (int i = 1; i <= kChunks; ++i) {
        ManifestChunk chunk;
        chunk.index = i;
        chunk.text = "Chunk " + std::to_string(i) + " of a long book.";
        chunk.request_digest = std::string(64, 'a');
        whole.chunks.push_back(chunk);
    }
    RunManifest light = whole;
    RunManifestWriter writer(folder.path());
    writer.write(light);
    for (std::size_t i = 0; i < whole.chunks.size(); ++i) {
        ManifestChunk& chunk = whole.chunks[i];
        chunk.state = ChunkState::DONE;
        chunk.file = "chunk.wav";
        chunk.file_sha256 = std::string(64, 'b');
        chunk.carry = {{"log_entry", {{"takes", std::string(900, 't')}}}};
        light.chunks[i] = chunk;
        writer.write(light, {i});
        light.chunks[i].carry = nullptr;  // what the run keeps of a written chunk
        if (i % 41 == 0) {
            EXPECT_EQ(read_run_manifest(folder.path()).value().chunks, whole.chunks);
        }
    }
    light.assembled = whole.assembled = true;
    writer.compact(light, {});
    EXPECT_FALSE(fs::exists(folder.path() / "run.journal"));
    const TempFolder other;
    write_run_manifest(other.path(), whole);
    EXPECT_EQ(read_text(folder.path() / "run.json"), read_text(other.path() / "run.json"));
}

TEST(RunManifest, DamagedDocumentsAreRefusedAndSkippedInListings) {
    const Json good = two_chunk_manifest().to_json();
    const std::vector<std::pair<const char*, Json>> cases = {
        {"no run id",
         [&] {
             Json j = good;
             j.erase("run_id");
             return j;
         }()},
        {"other version",
         [&] {
             Json j = good;
             j["manifest_version"] = 99;
             return j;
         }()},
        {"chunks out of order",
         [&] {
             Json j = good;
             j["chunks"][0]["index"] = 2;
             return j;
         }()},
        {"unknown state",
         [&] {
             Json j = good;
             j["chunks"][1]["state"] = "half";
             return j;
         }()},
        {"done without its file",
         [&] {
             Json j = good;
             j["chunks"][0]["file_sha256"] = "";
             return j;
         }()},
    };
    for (const auto& [name, document] : cases) {
        EXPECT_THROW(RunManifest::from_json(document), InvalidArgumentError) << name;
    }

    const TempFolder audio;
    fs::create_directories(audio.path() / "a");
    fs::create_directories(audio.path() / "b");
    fs::create_directories(audio.path() / "old_run_without_manifest");
    write_run_manifest(audio.path() / "a", two_chunk_manifest());
    write_text(audio.path() / "b" / "run.json", "{not json");
    try {
        read_run_manifest(audio.path() / "b");
        ADD_FAILURE() << "a damaged manifest was read";
    } catch (const InvalidArgumentError& error) {
        EXPECT_NE(std::string(error.what()).find("is damaged: it is not JSON"), std::string::npos);
    }
    const auto runs = list_run_manifests(audio.path());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].run_id, "tts_20261213T174500Z_9f03a2c1");
    EXPECT_TRUE(list_run_manifests(audio.path() / "missing").empty());
}

TEST(RunId, OnlyTheRunIdFormPasses) {
    EXPECT_TRUE(is_run_id(new_run_id()));
    EXPECT_TRUE(is_run_id("tts_20261213T174500Z_9f03a2c1"));
    for (const char* bad : {"", "tts", "../tts_20261213T174500Z_9f03a2c1",
                            "tts_20261213T174500Z_9f03a2c1/..", "TTS_20261213T174500Z_9f03a2c1",
                            "tts_20261213T174500Z_9F03A2C1", "tts_2026121xT174500Z_9f03a2c1",
                            "_20261213T174500Z_9f03a2c1", "tts_20261213T174500Z_9f03a2c"}) {
        EXPECT_FALSE(is_run_id(bad)) << bad;
    }
}

TEST(ChunkStore, KeepsChunksByDigestAndEvictsTheLeastRecentlyUsed) {
    const TempFolder folder;
    const fs::path run = folder.path() / "run";
    fs::create_directories(run);
    std::vector<std::string> digests;
    for (int i = 0; i < 3; ++i) {
        write_text(run / ("chunk_0" + std::to_string(i) + ".wav"),
                   std::string(1000, char('a' + i)));
        digests.push_back(sha256_hex(std::to_string(i)));
    }
    // Room for two entries (1000 bytes of audio and a small record each), not three.
    ChunkStore store(folder.path() / "store", 2600);
    EXPECT_FALSE(store.put("not-a-digest", run / "chunk_00.wav", Json::object()));
    ASSERT_TRUE(store.put(digests[0], run / "chunk_00.wav", {{"n", 0}}));
    ASSERT_TRUE(store.put(digests[1], run / "chunk_01.wav", {{"n", 1}}));
    // Entry 0 is the older one until a get uses it; then entry 1 is the least recently used.
    const auto age = [&](const std::string& digest, std::chrono::hours hours) {
        fs::last_write_time(folder.path() / "store" / digest.substr(0, 2) / (digest + ".json"),
                            fs::file_time_type::clock::now() - hours);
    };
    age(digests[0], std::chrono::hours(2));
    age(digests[1], std::chrono::hours(1));
    const auto record = store.get(digests[0], folder.path() / "placed.wav");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ((*record)["n"], 0);
    EXPECT_EQ(read_text(folder.path() / "placed.wav"), std::string(1000, 'a'));

    ASSERT_TRUE(store.put(digests[2], run / "chunk_02.wav", {{"n", 2}}));
    EXPECT_TRUE(store.contains(digests[0]));
    EXPECT_FALSE(store.contains(digests[1]));
    EXPECT_TRUE(store.contains(digests[2]));
    EXPECT_LE(store.size_bytes(), 2600u);
    EXPECT_FALSE(store.get(digests[1], folder.path() / "other.wav").has_value());
    EXPECT_FALSE(fs::exists(folder.path() / "other.wav"));
    // The run's own files are untouched by the store's eviction.
    EXPECT_EQ(read_text(run / "chunk_01.wav"), std::string(1000, 'b'));

    ChunkStore none(folder.path() / "none", 0);
    EXPECT_FALSE(none.put(digests[0], run / "chunk_00.wav", Json::object()));
}

}  // namespace
}  // namespace quillsong
