/*
 * Takes one store in a temporary folder through saving, replacing, use and removal, then checks
 * the date parser and a malformed list file. The steps share that store and build on each other,
 * so their order matters.
 */
#include <gtest/gtest.h>

#include "quillsong/common/errors.h"
#include "quillsong/infrastructure/storage/designed_voices.h"
#include "support/test_env.h"

#include <filesystem>
#include <string>

namespace quillsong {
namespace {

namespace fs = std::filesystem;

TEST(DesignedVoices, SavedReplacedRemovedAndTheirExpiryCounted) {
    testing::TempFolder folder;
    const DesignedVoiceStore store(folder.path() / "voices");
    EXPECT_TRUE(store.list().empty());
    store.save({.id = "voice_a", .name = "A", .expire_time = "2027-02-03T00:00:00Z"});
    store.save({.id = "voice_b", .name = "B"});
    store.save({.id = "voice_a", .name = "A2", .expire_time = "2027-02-03T00:00:00Z"});
    ASSERT_EQ(store.list().size(), 2u);
    EXPECT_EQ(store.list()[0].id, "voice_b") << "newest first; a replaced entry keeps its place";
    EXPECT_EQ(store.find("voice_a")->name, "A2");

    // From 4 January to 3 February is 27 + 3 = 30 days. A voice without an expiry time gives no
    // count, not zero.
    const double now = *parse_utc_iso("2027-01-04T00:00:00Z");
    EXPECT_EQ(days_until_expiry(*store.find("voice_a"), now), 30);
    EXPECT_FALSE(days_until_expiry(*store.find("voice_b"), now).has_value());
    // Use moves the expiry to a year after the given time, whatever it was before.
    EXPECT_TRUE(store.mark_used("voice_a", now));
    EXPECT_EQ(store.find("voice_a")->expire_time, "2028-01-04T00:00:00Z");
    EXPECT_FALSE(store.mark_used("voice_z", now));

    testing::write_text(store.sample_path_of("voice_a"), "RIFF");
    EXPECT_TRUE(store.remove("voice_a"));
    EXPECT_FALSE(fs::exists(store.sample_path_of("voice_a")));
    EXPECT_FALSE(store.remove("voice_a"));
    EXPECT_EQ(store.list().size(), 1u);

    // The quarter second is dropped, so both forms equal the whole second.
    for (const char* text : {"2027-01-04T00:00:00.250Z", "2027-01-04T00:00:00+00:00"}) {
        EXPECT_EQ(parse_utc_iso(text), now) << text;
    }
    for (const char* text : {"", "yesterday", "2027-13-01T00:00:00Z"}) {
        EXPECT_FALSE(parse_utc_iso(text).has_value()) << text;
    }
    // Valid JSON of the wrong shape throws, while a store with nothing saved yet lists as empty.
    testing::write_text(store.file(), "{}");
    EXPECT_THROW(store.list(), RuntimeError);
}

}  // namespace
}  // namespace quillsong
