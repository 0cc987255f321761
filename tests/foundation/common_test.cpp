/*
 * Checks the basic helpers for text, hashing, time, errors, JSON, files and processes against
 * fixed expected values. Each test stands alone and shares no state with the others, so they can
 * run in any order. The file test works in its own temporary folder. The process test starts real
 * programs, so printf and sleep have to be found on the machine.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "quillsong/common/clock_text.h"
#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/json.h"
#include "quillsong/common/process.h"
#include "quillsong/common/sha256.h"
#include "quillsong/common/utf8.h"
#include "support/test_env.h"

namespace quillsong {
namespace {

TEST(Utf8, CountsAndSlicesCodePointsNotBytes) {
    const std::string khmer = "សួស្តី";  // 6 code points, 18 bytes
    EXPECT_EQ(khmer.size(), 18u);
    EXPECT_EQ(utf8::length(khmer), 6u);
    // Counts from zero in code points: start 1, length 2 gives the second and third. The byte
    // offset of index 2 is 6, since each Khmer code point here takes three bytes.
    EXPECT_EQ(utf8::substr(khmer, 1, 2), "ួស");
    EXPECT_EQ(utf8::left(khmer, 2), "សួ");
    EXPECT_EQ(utf8::right(khmer, 2), "តី");
    EXPECT_EQ(utf8::substr(khmer, 10), "");
    EXPECT_EQ(utf8::byte_offset(khmer, 2), 6u);
    EXPECT_EQ(utf8::code_point_index(khmer, 6), 2u);
    // The round trip mixes code points of one, three and four bytes.
    EXPECT_EQ(utf8::encode(utf8::decode("a€😀ក")), "a€😀ក");
}

TEST(Utf8, RejectsMalformedBytes) {
    EXPECT_TRUE(utf8::is_valid("plain ក \xEF\xBF\xBD"));
    // In order: an overlong form, a surrogate, a sequence cut short, a byte UTF-8 never uses, and
    // a continuation byte without a lead.
    for (const std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xE1\x9E", "\xFF", "ab\x80"}) {
        EXPECT_FALSE(utf8::is_valid(bad)) << bad;
    }
}

TEST(Utf8, TrimsAndSplitsUnicodeWhitespace) {
    EXPECT_EQ(utf8::trim("\u00a0\t one two \u3000\n"), "one two");
    EXPECT_EQ(utf8::trim(" \n "), "");
    const auto words = utf8::split_whitespace("  one two   three ");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[2], "three");
    EXPECT_TRUE(utf8::split_whitespace("   ").empty());
    // Two separators in a row keep the empty piece between them, whereas splitting on whitespace
    // drops such gaps.
    EXPECT_EQ(utf8::split("a||b", "|").size(), 3u);
    EXPECT_EQ(utf8::replace_all("a-b-c", "-", "+"), "a+b+c");
}

TEST(Sha256, MatchesKnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Feeding the input in parts must give the same digest as hashing it in one go.
    Sha256 pieces;
    pieces.update("a");
    pieces.update("bc");
    EXPECT_EQ(pieces.hex_digest(), sha256_hex("abc"));
}

TEST(ClockText, UtcTimesInWholeSeconds) {
    EXPECT_EQ(utc_iso(0), "1970-01-01T00:00:00Z");
    // The fraction is dropped, never rounded up into the next second.
    EXPECT_EQ(utc_iso(1798908550.999), "2027-01-02T16:49:10Z");
    const std::string now = utc_iso_now();
    EXPECT_EQ(now.size(), 20u);
    // Only the year is compared, because the two clock readings may fall into different seconds.
    EXPECT_EQ(utc_iso(unix_now()).substr(0, 4), now.substr(0, 4));
}

TEST(Errors, TextCarriesKindName) {
    EXPECT_EQ(error_text(RuntimeError("boom")), "RuntimeError: boom");
    EXPECT_EQ(error_text(InvalidArgumentError("bad")), "InvalidArgumentError: bad");
    EXPECT_EQ(error_text(NotFoundError("x")), "NotFoundError: x");
    EXPECT_EQ(error_text(CancelledError()), "CancelledError: Cancelled by user");
    // Exceptions outside the project's own kinds share the name "Exception".
    EXPECT_EQ(error_text(std::logic_error("y")), "Exception: y");
}

TEST(Json, KeepsKeyOrderDecimalsAndUnicode) {
    Json doc;
    doc["z"] = 1.0;
    doc["a"] = "ខ្មែរ";
    // "z" stays ahead of "a" because keys keep insertion order, 1.0 keeps its decimal, and Khmer
    // is written unescaped.
    EXPECT_EQ(doc.dump(), "{\"z\":1.0,\"a\":\"ខ្មែរ\"}");
}

TEST(Files, AtomicWriteReplacesWholeFileAndLeavesNoTemporary) {
    testing::TempFolder folder;
    const auto target = folder.path() / "out.txt";
    write_file_atomic(target, "first");
    write_file_atomic(target, "second");
    EXPECT_EQ(read_file(target), "second");
    // Exactly one entry means that two writes left nothing beside the target.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                            std::filesystem::directory_iterator()),
              1);
    // A missing parent folder is not created; the write fails instead.
    EXPECT_THROW(write_file_atomic(folder.path() / "missing" / "x", "y"), RuntimeError);
    EXPECT_THROW(read_file(folder.path() / "nothing"), RuntimeError);
}

TEST(Process, RunsWithoutShellAndTimesOut) {
    const auto echo = run_process({"printf", "%s", "a;b $(x)"});
    EXPECT_TRUE(echo.started);
    EXPECT_EQ(echo.exit_code, 0);
    EXPECT_EQ(echo.out, "a;b $(x)");  // no shell saw the text
    // The limit of 200 ms is far below the five seconds of sleep, so only the timeout can end this
    // run early.
    const auto slow = run_process({"sleep", "5"}, {.timeout = std::chrono::milliseconds(200)});
    EXPECT_TRUE(slow.timed_out);
    const auto missing = run_process({"quillsong-no-such-program"});
    // A program that cannot be found is reported through the result, not by an exception.
    EXPECT_FALSE(missing.started);
}

}  // namespace
}  // namespace quillsong
