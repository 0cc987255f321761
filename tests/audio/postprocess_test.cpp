/*
 * Checks the way from speech chunks to the final WAV: trimming quiet ends, joining with a
 * crossfade, bringing the level to a target and writing the file. Small hand-made buffers fix the
 * trimming rules first, then the in-memory export is compared with the same steps called one by
 * one. That export in turn is the reference for the streamed one, which must give the same file,
 * figures and quality report. Random audio comes from fixed seeds, so every run sees the same
 * samples.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "audio_test_util.h"
#include "quillsong/application/services/final_audio_qa.h"
#include "quillsong/application/services/postprocess_audio.h"
#include "quillsong/infrastructure/audio/pcm_utils.h"
#include "quillsong/infrastructure/audio/wav_reader.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

using testing::constant_pcm;
using testing::pcm_of;
using testing::random_pcm;
using testing::samples_of;
using testing::TempFolder;
namespace fs = std::filesystem;

TEST(TrimSilence, KeepsAMarginAroundTheLoudPart) {
    PostprocessAudio post{WavAssembler{}};
    // A sample has to exceed the threshold to count as loud: 120 and -120 are still quiet at 120,
    // while 121 in the case below is not.
    EXPECT_EQ(post.trim_silence(pcm_of({0, 120, -120, 5, -3}), 120), "");
    EXPECT_EQ(samples_of(post.trim_silence(pcm_of({0, 0, 500, 0}), 120, 0)), std::vector<int>{500});
    // Only the ends are cut; the quiet sample between the two loud ones stays.
    EXPECT_EQ(samples_of(post.trim_silence(pcm_of({0, 121, 0, -121, 0, 0}), 120, 0)),
              (std::vector<int>{121, 0, -121}));
    // 20 ms margin = 480 samples on each side, limited by the buffer.
    std::vector<int> samples(3000, 0);
    samples[1000] = 900;
    samples[1100] = -900;
    samples[2900] = 0;
    const auto trimmed = samples_of(post.trim_silence(pcm_of(samples)));
    // Samples 1000 to 1100 are 101 samples, and with 480 on each side the result covers 520 to
    // 1580. The first loud sample therefore lands at index 480.
    ASSERT_EQ(trimmed.size(), 101u + 2 * 480);
    EXPECT_EQ(trimmed[480], 900);
    std::vector<int> edge(100, 0);
    // The margin would reach from -470 to 490. Both ends are held to the buffer's 0 to 99, so the
    // whole buffer comes back.
    edge[10] = 5000;
    EXPECT_EQ(post.trim_silence(pcm_of(edge)), pcm_of(edge));
    // Unchanged: empty, another width, no complete sample. A trailing odd byte is dropped.
    EXPECT_EQ(post.trim_silence(""), "");
    EXPECT_EQ(post.trim_silence("x"), "x");
    PostprocessAudio wide{WavAssembler{WavConfig{24000, 1, 3}}};
    // These bytes are all silence and would trim to nothing at 16 bits, so getting them back shows
    // that the other width is left alone.
    EXPECT_EQ(wide.trim_silence(pcm_of({0, 0, 0})), pcm_of({0, 0, 0}));
    EXPECT_EQ(post.trim_silence(pcm_of({0, 500}) + "z", 120, 0), pcm_of({500}));
}

TEST(ExportFinalOutput, TrimsJoinsNormalisesAndWrites) {
    TempFolder folder;
    // The test does not create the "run" folder, so the export has to.
    const fs::path out_path = folder.path() / "run" / "final.wav";
    std::mt19937 rng(3);
    // The tail at 50 is under the trim threshold, so it is cut to its margin like the silent lead.
    // Random speech may itself begin or end on quiet samples, so the exact trimmed length is not
    // known beforehand and the test compares against the separate steps instead.
    auto chunk = [&](std::size_t speech) {
        return constant_pcm(1000, 0) + random_pcm(rng, speech, -3000, 3000) +
               constant_pcm(2000, 50);
    };
    const std::vector<std::string> parts = {chunk(24000), "", chunk(12000), constant_pcm(5000, 30)};
    PostprocessAudio post{WavAssembler{}};
    const auto result = post.export_final_output(parts, out_path);
    // The count covers what was passed in, including the empty buffer and the one that trims to
    // nothing.
    EXPECT_EQ(result.input_segment_count, 4);
    ASSERT_TRUE(result.output_path.has_value());
    EXPECT_EQ(*result.output_path, out_path);

    // The same steps by hand.
    std::vector<std::string> trimmed;
    for (const auto& p : parts) {
        if (!p.empty()) {
            // The quiet buffer goes in as an empty string, so the join has to cope with one.
            trimmed.push_back(post.trim_silence(p));
        }
    }
    // The views point into trimmed, which must stay unchanged while they are in use.
    const std::string expected =
        post.normalize_loudness(post.merge_audio_segments(as_views(trimmed)));
    EXPECT_EQ(result.merged_pcm, expected);
    EXPECT_EQ(post.merge_and_normalize(as_views(trimmed)), expected);
    EXPECT_EQ(read_wav(out_path).pcm, expected);
    // 24000 samples of 2 bytes make 48000 bytes a second.
    EXPECT_DOUBLE_EQ(result.output_duration_sec, expected.size() / 48000.0);
    EXPECT_EQ(result.output_rms, pcm_rms(expected));
    EXPECT_EQ(result.output_peak, pcm_peak(expected));
    // Scaled samples are whole numbers, so the level can only come close to the target.
    EXPECT_NEAR(result.output_rms, 1600, 2);
}

TEST(ExportFinalOutput, OnlyEmptyOrQuietBuffersGiveAnEmptyWav) {
    TempFolder folder;
    PostprocessAudio post{WavAssembler{}};
    for (const auto& parts :
         std::vector<std::vector<std::string>>{{"", "", ""}, {constant_pcm(500, 100), ""}, {}}) {
        // Every round writes to the same path, so a later export also has to replace the file left
        // by the one before.
        const fs::path out_path = folder.path() / "final.wav";
        const auto result = post.export_final_output(parts, out_path);
        EXPECT_EQ(result.input_segment_count, static_cast<int>(parts.size()));
        EXPECT_EQ(result.merged_pcm, "");
        EXPECT_EQ(result.output_duration_sec, 0.0);
        // With no samples there is nothing to average, and the level has to come out as 0 rather
        // than as a failed division.
        EXPECT_EQ(result.output_rms, 0);
        EXPECT_EQ(result.output_peak, 0);
        EXPECT_EQ(read_wav(out_path).pcm, "");
    }
    EXPECT_EQ(post.merge_audio_segments({}), "");
}

// The run's way: the final made from the chunk files, streamed, is the file and the figures of
// the in-memory way for the same chunks, and so is the final check read from the file - at joins
// of every kind (mixed, a part shorter than the crossfade, parts that trim to nothing, a gain
// below and above 1) and with more audio than one read block.
TEST(ExportFinalFromFiles, StreamedFinalEqualsTheInMemoryOne) {
    std::mt19937 rng(11);
    auto speech = [&](std::size_t count, int level) {
        return constant_pcm(700, 0) + random_pcm(rng, count, -level, level) + constant_pcm(900, 40);
    };
    std::string clicked = speech(24000, 2000);
    // Replaces samples 12000 and 12001 in place, 2 bytes each, so the length stays the same. A
    // gain of 1.1 would already take 30000 to 33000, past the 16-bit limit of 32767, so both ways
    // must treat the overshoot alike.
    clicked.replace(2 * 12000, 4, pcm_of({30000, -30000}));
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        int crossfade_ms;
    };
    // The levels steer the gain: samples within 900 have an RMS of at most 900, under the 1600
    // target, and pull the gain above 1, while loud speech near 20000 pulls it below.
    const std::vector<Case> cases = {
        {"quiet speech, gain above 1, with a click and a long gap",
         {speech(48000, 900), speech(1000, 900), constant_pcm(30000, 20), speech(60000, 1500),
          constant_pcm(48000, 0) + speech(24000, 800), clicked},
         80},
        {"loud speech, gain below 1, more than a read block",
         {speech(240000, 20000), speech(300000, 18000), speech(1200, 12000), speech(200000, 9000)},
         80},
        {"one chunk", {speech(36000, 3000)}, 80},
        {"no crossfade", {speech(30000, 3000), speech(30000, 4000)}, 0},
        {"nothing but quiet", {constant_pcm(5000, 30), constant_pcm(100, 0)}, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const WavAssembler assembler;
        std::vector<fs::path> files;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            files.push_back(folder.path() / ("chunk_" + std::to_string(i + 1) + ".wav"));
            assembler.write_wav(files.back(), c.chunks[i]);
        }
        const PostprocessAudio post{assembler};
        const auto in_memory =
            post.export_final_output(c.chunks, folder.path() / "a.wav", c.crossfade_ms, 1600);
        // What the run's check, loudness and digest are fed as the final is written: its
        // sample bytes, announced before the first block.
        const FinalAudioQA qa;
        std::uint64_t announced = 0;
        std::string tapped;
        // The streaming check needs the total byte count when it is built, so it stays empty until
        // begin delivers that count.
        std::optional<FinalAudioQA::Stream> checking;
        const FinalPcmTap tap{.begin =
                                  [&](std::uint64_t bytes) {
                                      announced = bytes;
                                      checking.emplace(qa, bytes);
                                  },
                              .block =
                                  [&](std::string_view block) {
                                      tapped.append(block);
                                      // Relies on begin having run first, since checking is used
                                      // without a test for being empty.
                                      checking->feed(block);
                                  }};
        // 120 is the silence threshold, which the in-memory call leaves at its default. Both have
        // to trim alike for the files to match.
        const auto streamed = post.export_final_from_files(files, folder.path() / "b.wav",
                                                           c.crossfade_ms, 1600, 120, &tap);
        // The tap must see the samples as written, after joining and gain and without the WAV
        // header.
        EXPECT_EQ(tapped, read_wav(folder.path() / "b.wav").pcm);
        EXPECT_EQ(announced, tapped.size());
        // Compares the whole files, so the headers have to agree as well.
        EXPECT_EQ(testing::read_text(folder.path() / "b.wav"),
                  testing::read_text(folder.path() / "a.wav"));
        EXPECT_EQ(streamed.output_rms, in_memory.output_rms);
        EXPECT_EQ(streamed.output_peak, in_memory.output_peak);
        EXPECT_EQ(streamed.output_duration_sec, in_memory.output_duration_sec);
        EXPECT_EQ(streamed.input_segment_count, in_memory.input_segment_count);
        // The streamed way hands back no audio, so a caller that needs the samples has to read the
        // file.
        EXPECT_TRUE(streamed.merged_pcm.empty());
        const FinalRunFacts facts{.expected_duration_sec = 20.0, .rejected_chunks = {2}};
        // The same facts go into all three reports. The in-memory analysis is the reference, first
        // for reading the file back and then for the check fed during writing.
        EXPECT_EQ(qa.analyze_file(folder.path() / "b.wav", facts).to_dict(),
                  qa.analyze(in_memory.merged_pcm, facts).to_dict());
        // The chunks that are all quiet need begin too, with 0 bytes, or there would be no check
        // here to finish.
        EXPECT_EQ(checking->finish(facts).to_dict(),
                  qa.analyze(in_memory.merged_pcm, facts).to_dict());
    }
}

}  // namespace
}  // namespace quillsong
