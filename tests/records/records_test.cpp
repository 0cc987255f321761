#include <gtest/gtest.h>

#include "quillsong/domain/records.h"
#include "quillsong/presets/languages.h"
#include "quillsong/presets/pacing.h"
#include "quillsong/presets/profiles/profiles.h"
#include "quillsong/presets/voices.h"

namespace quillsong {
namespace {

TEST(Chunk, FillsCountsFromText) {
    const Chunk chunk({.index = 1, .text = "  one two   three "});
    EXPECT_EQ(chunk.token_count(), 3);
    EXPECT_EQ(chunk.char_count(), 18);
}

}  // namespace
}  // namespace quillsong
