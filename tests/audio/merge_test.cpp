#include <gtest/gtest.h>

#include <random>

#include "audio_test_util.h"
#include "quillsong/common/errors.h"
#include "quillsong/infrastructure/audio/audio_merger.h"
#include "quillsong/infrastructure/audio/wav_writer.h"

namespace quillsong {
namespace {

using testing::constant_pcm;
using testing::pcm_of;
using testing::random_pcm;
using testing::samples_of;

// The crossfade merge written the plain way: at every join the accumulated buffer is rebuilt
// from its head, the mixed samples and the rest of the next part. The production merge must give
// the same bytes.
std::string reference_crossfade(const std::vector<std::string>& parts, const WavConfig& cfg,
                                int crossfade_ms) {
    if (parts.empty()) {
        return {};
    }
    if (parts.size() == 1) {
        return parts[0];
    }
    std::string concat;
    for (const auto& p : parts) {
        concat += p;
    }
    if (cfg.sample_width != 2) {
        return concat;
    }
    const auto frames =
        static_cast<long long>(cfg.sample_rate * (static_cast<double>(crossfade_ms) / 1000.0));
    const long long n = frames * cfg.channels;
    const long long ob = n * cfg.sample_width;
    if (ob <= cfg.sample_width || n <= 1) {
        return concat;
    }
    std::string out = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string& next = parts[i];
        if (static_cast<long long>(out.size()) < ob || static_cast<long long>(next.size()) < ob) {
            out = out + next;
            continue;
        }
        const std::string a = out.substr(out.size() - ob);
        const std::string b = next.substr(0, ob);
        std::string mixed(static_cast<std::size_t>(ob), '\0');
        for (long long k = 0; k < n; ++k) {
            const double t = static_cast<double>(k) / static_cast<double>(n - 1);
            const double v =
                (1 - t) * load_sample(a.data() + 2 * k) + t * load_sample(b.data() + 2 * k);
            long long iv = static_cast<long long>(v);
            iv = std::max(-32768LL, std::min(32767LL, iv));
            store_sample(mixed.data() + 2 * k, static_cast<std::int16_t>(iv));
        }
        out = out.substr(0, out.size() - ob) + mixed + next.substr(ob);
    }
    return out;
}

TEST(MergePcm, ConcatenatesInOrder) {
    WavAssembler wav;
    EXPECT_EQ(wav.merge_pcm(std::vector<std::string>{}), "");
    EXPECT_EQ(wav.merge_pcm(std::vector<std::string>{"ab", "", "cde"}), "abcde");
}

TEST(MergePcmCrossfade, TwoSecondsJoinWithAnEightyMillisecondRamp) {
    WavAssembler wav;
    std::mt19937 rng(7);
    const std::string a = random_pcm(rng, 24000, -20000, 20000);
    const std::string b = random_pcm(rng, 24000, -20000, 20000);
    const auto out = samples_of(wav.merge_pcm_crossfade(std::vector<std::string>{a, b}));
    const auto sa = samples_of(a);
    const auto sb = samples_of(b);
    ASSERT_EQ(out.size(), 46080u);
    // Before the overlap: the first buffer; after it: the second buffer from sample 1920.
    EXPECT_TRUE(std::equal(sa.begin(), sa.begin() + 22080, out.begin()));
    EXPECT_TRUE(std::equal(sb.begin() + 1920, sb.end(), out.begin() + 24000));
    // The ramp starts on the first buffer's sample and ends on the second buffer's sample 1919.
    EXPECT_EQ(out[22080], sa[22080]);
    EXPECT_EQ(out[23999], sb[1919]);
    // Half-way it is the truncated mean of the two.
    const double t = 960.0 / 1919.0;
    EXPECT_EQ(out[22080 + 960], static_cast<int>((1 - t) * sa[22080 + 960] + t * sb[960]));
}

TEST(MergePcmCrossfade, ShortPartsAndEmptyOverlapJoinPlainly) {
    WavAssembler wav;
    const std::string long_a = constant_pcm(3000, 1000);
    const std::string short_b = constant_pcm(1919, -1000);
    const std::string long_c = constant_pcm(3000, 500);
    // A later part shorter than the overlap is appended unmixed; the join after it mixes again
    // because the accumulated audio is long enough.
    const std::string out =
        wav.merge_pcm_crossfade(std::vector<std::string>{long_a, short_b, long_c});
    EXPECT_EQ(out.size(), (3000 + 1919 + 3000 - 1920) * 2u);
    EXPECT_EQ(out.substr(0, 6000 + 1919 * 2 - 3840),
              (long_a + short_b).substr(0, 6000 + 3838 - 3840));
    // A short first part is appended plainly, then the next join mixes.
    const std::string out2 =
        wav.merge_pcm_crossfade(std::vector<std::string>{short_b, long_a, long_c});
    EXPECT_EQ(out2.size(), (1919 + 3000 + 3000 - 1920) * 2u);
    // crossfade_ms 0 means no overlap at all.
    EXPECT_EQ(wav.merge_pcm_crossfade(std::vector<std::string>{long_a, long_c}, 0),
              long_a + long_c);
    // Another width falls back to concatenation; one part comes back as it is.
    WavAssembler wide(WavConfig{24000, 1, 3});
    EXPECT_EQ(wide.merge_pcm_crossfade(std::vector<std::string>{long_a, long_c}), long_a + long_c);
    EXPECT_EQ(wav.merge_pcm_crossfade(std::vector<std::string>{short_b}), short_b);
    EXPECT_EQ(wav.merge_pcm_crossfade(std::vector<std::string>{}), "");
}

TEST(MergePcmCrossfade, MatchesThePlainMergeOnRandomInput) {
    std::mt19937 rng(20261215);
    const int rates[] = {8000, 16000, 22050, 24000};
    for (int round = 0; round < 300; ++round) {
        const WavConfig cfg{rates[rng() % 4], static_cast<int>(1 + rng() % 2), 2};
        const int crossfade_ms = static_cast<int>(rng() % 120) - 5;
        std::vector<std::string> parts(rng() % 9);
        for (auto& part : parts) {
            // Lengths around the overlap, odd byte counts included.
            const std::size_t samples = rng() % 6000;
            part = random_pcm(rng, samples);
            if (rng() % 5 == 0) {
                part += static_cast<char>(rng() % 256);
            }
        }
        const WavAssembler wav(cfg);
        ASSERT_EQ(wav.merge_pcm_crossfade(parts, crossfade_ms),
                  reference_crossfade(parts, cfg, crossfade_ms))
            << "round " << round << " rate " << cfg.sample_rate << " channels " << cfg.channels
            << " crossfade " << crossfade_ms;
    }
}

TEST(AudioMerger, DropsEmptyBuffersThenValidates) {
    AudioMerger merger{WavAssembler{}};
    const std::string a = constant_pcm(2000, 100);
    const std::string odd = constant_pcm(2000, 100) + "x";
    EXPECT_EQ(merger.merge_chunks(std::vector<std::string>{}), "");
    EXPECT_EQ(merger.merge_chunks(std::vector<std::string>{"", ""}), "");
    // One non-empty buffer comes back unchanged, even with a bad length or crossfade.
    EXPECT_EQ(merger.merge_chunks(std::vector<std::string>{"", odd}, -5), odd);
    EXPECT_EQ(merger.merge_chunks(std::vector<std::string>{a, "", a}, 80, false), a + a);
    EXPECT_EQ(merger.merge_chunks(std::vector<std::string>{a, a}, 0), a + a);
    EXPECT_EQ(merger.merge_pcm(std::vector<std::string>{a, a}).size(), (4000u - 1920u) * 2u);

    struct Case {
        AudioMerger merger;
        std::vector<std::string> parts;
        int crossfade_ms;
        std::string message;
    };
    const std::vector<Case> cases = {
        {merger, {a, a}, -1, "crossfade_ms must be >= 0"},
        {AudioMerger{WavAssembler{WavConfig{24000, 1, 0}}}, {a, a}, 80, "sample_width must be > 0"},
        {merger, {a, "", odd}, 80, "Chunk #2 has invalid PCM length 4001 for sample_width 2"},
        {AudioMerger{WavAssembler{WavConfig{24000, 1, 3}}},
         {"abc", "abcd"},
         80,
         "Chunk #2 has invalid PCM length 4 for sample_width 3"},
    };
    for (const auto& c : cases) {
        try {
            c.merger.merge_chunks(c.parts, c.crossfade_ms);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const InvalidArgumentError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace quillsong
