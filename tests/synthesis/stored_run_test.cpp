// Reading a run back for review (the state mark of each chunk, its spoken text after a redo
// edit), the --say pair a Redo box's edited text becomes, the start of a chunk's text for a list,
// and the progress figures (percent, time left) that the command-line bar and the desktop share.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "quillsong/application/services/run_progress.h"
#include "quillsong/application/usecases/stored_run.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/storage/run_manifest_file.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

using testing::TempFolder;
using testing::write_text;

// Makes a manifest entry in a given state. Every state but PENDING also gets a file name, digest,
// duration and score, as if a take had been stored; a pending chunk keeps the defaults. The name
// puts one zero before the index, so use indexes 1 to 9.
ManifestChunk chunk(int index, ChunkState state, int attempts, std::vector<std::string> reasons,
                    bool voice_corrected = false) {
    ManifestChunk out;
    out.index = index;
    // "river" occurs twice, but only the last is followed by a full stop, so a say pair for
    // "river." changes just that one.
    out.text = "Chunk " + std::to_string(index) + " of the river, the river.";
    out.request_digest = std::string(64, 'a');
    out.state = state;
    out.attempts = attempts;
    out.reasons = std::move(reasons);
    if (state != ChunkState::PENDING) {
        out.file = "chunk_0" + std::to_string(index) + ".wav";
        out.file_sha256 = std::string(64, 'b');
        out.duration_sec = 2.5;
        out.quality_score = 0.8;
        // This flag is all that sets chunk 3 apart from chunk 1 below: both are DONE after one
        // attempt, yet chunk 3 must read as REPAIRED.
        out.carry = {{"log_entry", {{"consistency_adjusted", voice_corrected}}}};
    }
    return out;
}

TEST(ReviewRun, MarksEachChunkByHowItWasMade) {
    const TempFolder folder;
    RunManifest manifest;
    manifest.run_id = "tts_20261213T174500Z_9f03a2c1";
    manifest.created_at = manifest.updated_at = "2026-12-13T17:45:00Z";
    manifest.source_file = "source.txt";
    // The cases differ in one thing at a time: a second attempt or a voice correction gives
    // REPAIRED, and among the failed chunks the reason's "length_mismatch" prefix picks the mark
    // over plain FAILED.
    manifest.chunks = {
        chunk(1, ChunkState::DONE, 1, {}),
        chunk(2, ChunkState::DONE, 2, {}),
        chunk(3, ChunkState::DONE, 1, {}, true),
        chunk(4, ChunkState::FAILED, 3,
              {"length_mismatch: spoken 1.00s, expected 4.00s (ratio 0.25 outside 0.60-1.60)"}),
        chunk(5, ChunkState::FAILED, 3, {"too_silent: rms 0 < 300"}),
        chunk(6, ChunkState::PENDING, 0, {}),
    };
    // An edit carries the chunk text it was made for and counts only while that equals the
    // manifest's text. Chunk 2's does, so its say pair and style must show up in the review.
    manifest.chunk_edits = Json::array(
        {{{"chunk", 2},
          {"text", manifest.chunks[1].text},
          {"say", Json::array({Json::array({"river.", "harbor."})})},
          {"style", "slower"}},
         // Made for another text of chunk 3: no longer applies.
         {{"chunk", 3}, {"text", "old text"}, {"say", Json::array()}, {"style", "loud"}}});
    write_run_manifest(folder.path(), manifest);
    // The manifest names files for chunks 1 to 5, but only this one exists on disk, which is why
    // chunk 2's path comes back empty.
    write_text(folder.path() / "chunk_01.wav", "RIFF");

    const RunReview review = review_run(folder.path()).value();
    EXPECT_EQ(review.state, RunState::INCOMPLETE);
    // Only the DONE chunks 1, 2 and 3 count; failed chunks have files in the manifest but are not
    // done.
    EXPECT_EQ(review.chunks_done, 3);
    EXPECT_EQ(review.chunks_total, 6);
    ASSERT_EQ(review.chunks.size(), 6u);
    const std::vector<ChunkMark> marks = {ChunkMark::DONE,     ChunkMark::REPAIRED,
                                          ChunkMark::REPAIRED, ChunkMark::LENGTH_MISMATCH,
                                          ChunkMark::FAILED,   ChunkMark::PENDING};
    for (std::size_t i = 0; i < marks.size(); ++i) {
        EXPECT_EQ(to_text(review.chunks[i].mark), to_text(marks[i])) << "chunk " << i + 1;
    }
    // Only a file that is there is offered for playing.
    EXPECT_EQ(review.chunks[0].file, folder.path() / "chunk_01.wav");
    EXPECT_TRUE(review.chunks[1].file.empty());
    EXPECT_EQ(review.chunks[1].spoken_text, "Chunk 2 of the river, the harbor.");
    EXPECT_EQ(review.chunks[1].style, std::optional<std::string>("slower"));
    EXPECT_EQ(review.chunks[2].spoken_text, review.chunks[2].text);
    EXPECT_FALSE(review.chunks[2].style);
    // A folder that does not exist gives an empty result, not an exception.
    EXPECT_FALSE(review_run(folder.path() / "missing"));
}

TEST(SayPairsForEdit, TurnTheChunkTextIntoTheEditedTextAndNothingElse) {
    // Words repeat in both scripts, so a changed word alone may match in two places and the pair
    // must take in enough around it to be unique.
    const std::string text = "The river meets the river. Khmer ភាសា ខ្មែរ ភាសា.";
    const std::vector<std::string> edits = {
        "The river meets the harbor. Khmer ភាសា ខ្មែរ ភាសា.",       // a repeated word, once
        "The river meets the river. Khmer ភាសា ខ្មែរ ភាសាខ្មែរ.",    // Khmer, at the end
        "A river meets the river. Khmer ភាសា ខ្មែរ ភាសា.",          // at the start
        "The river meets the river again. Khmer ភាសា ខ្មែរ ភាសា.",  // an insertion
        "The river meets. Khmer ភាសា ខ្មែរ ភាសា.",                  // a deletion
        "Something else entirely.",
    };
    for (const std::string& edited : edits) {
        const auto pairs = say_pairs_for_edit(text, edited);
        ASSERT_EQ(pairs.size(), 1u) << edited;
        const auto& [term, spoken] = pairs[0];
        // An insertion has no old words of its own, so the term has to borrow a neighbour; an
        // empty term would give the replacement nothing to find.
        ASSERT_FALSE(term.empty()) << edited;
        EXPECT_EQ(utf8::replace_all(text, term, spoken), edited) << term << " -> " << spoken;
    }
    // Whole words, as few as make it unique.
    EXPECT_EQ(say_pairs_for_edit(text, edits[0]),
              (std::vector<std::pair<std::string, std::string>>{{"river.", "harbor."}}));
    EXPECT_TRUE(say_pairs_for_edit(text, text).empty());
    // A blank edit counts as no edit, not as a wish to speak nothing.
    EXPECT_TRUE(say_pairs_for_edit(text, "  \n").empty());
}

TEST(FirstWords, CutsAtWordsOrCharacters) {
    EXPECT_EQ(first_words("One two three", 8, 48), "One two three");
    // The word limit cuts here: runs of white space become one space, and the dots show that
    // something was left out.
    EXPECT_EQ(first_words("One  two\nthree four", 2, 48), "One two...");
    // Khmer is written without spaces, so this is one long word and the character limit applies.
    // It counts code points, not bytes: the four kept here take 12 bytes.
    EXPECT_EQ(first_words("ភាសាខ្មែរភាសាខ្មែរ", 8, 4), "ភាសា...");
}

TEST(RunProgressClock, GivesPercentAndTimeLeftFromTheChunksFinished) {
    using std::chrono::seconds;
    RunProgressClock clock;
    const auto start = RunProgressClock::Clock::time_point{} + seconds(100);
    // The call reports the chunk being started, so chunk 1 means none finished: 0 percent, and no
    // pace yet to estimate from.
    const RunProgress first = clock.on_chunk(1, 4, start);
    EXPECT_EQ(first.percent, 0);
    EXPECT_FALSE(first.left_sec);
    // Two of four chunks finished in 20 seconds: 50 percent, 10 seconds a chunk, so 20 seconds for
    // the two left.
    const RunProgress third = clock.on_chunk(3, 4, start + seconds(20));
    EXPECT_EQ(third.percent, 50);
    EXPECT_DOUBLE_EQ(third.elapsed_sec, 20.0);
    EXPECT_DOUBLE_EQ(third.left_sec.value(), 20.0);
    EXPECT_EQ(clock.on_chunk(4, 3, start + seconds(30)).percent, 100);  // never past the total
    // Fractions of a second are not shown, and hours appear only when there are some: 3725 is 3600
    // + 2 * 60 + 5.
    EXPECT_EQ(clock_text(0.4), "0:00");
    EXPECT_EQ(clock_text(65.3), "1:05");
    EXPECT_EQ(clock_text(3725), "1:02:05");
}

}  // namespace
}  // namespace quillsong
