/*
 * Checks the domain records: what their constructors fill in, what they refuse and in which order,
 * and how they turn into text, hashes or ids. A record is built from a plain fields struct,
 * validated once, and then read through accessors; a changed version is made by copying the fields
 * and constructing again, which leaves the first object as it was. Refusals are compared by
 * message through one helper, where an empty string stands for acceptance. Fingerprints and run
 * ids are compared with exact layouts, since a change of separator or order would give different
 * values for the same data.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <regex>
#include <set>

#include "quillsong/common/sha256.h"
#include "quillsong/domain/records.h"

namespace quillsong {
namespace {

// Runs `build` and returns the InvalidArgumentError message ("" when nothing was thrown).
std::string invalid_message(const std::function<void()>& build) {
    // Only InvalidArgumentError is caught. Another exception type passes through to the test
    // framework and fails the test, so it cannot be mistaken for a refusal or for acceptance.
    try {
        build();
    } catch (const InvalidArgumentError& error) {
        return error.what();
    }
    return "";
}

// Missing counts are worked out from the text as given, without trimming it. "  one two   three "
// has three words between runs of blanks but 18 characters with the blanks counted. Text of blanks
// alone therefore has no tokens and still has 4 characters.
TEST(Chunk, FillsMissingCountsFromTheText) {
    struct Case {
        std::string text;
        int tokens;
        int chars;
    };
    const Case cases[] = {
        {"  one two   three ", 3, 18},
        {"", 0, 0},
        {" \t\n ", 0, 4},
        {"សួស្តី AI", 2, 9},  // code points, not bytes
    };
    for (const auto& c : cases) {
        const Chunk chunk({.index = 1, .text = c.text});
        EXPECT_EQ(chunk.token_count(), c.tokens) << c.text;
        EXPECT_EQ(chunk.char_count(), c.chars) << c.text;
        EXPECT_EQ(chunk.semantic_boundary_type(), SemanticBoundaryType::UNKNOWN);
    }
}

// A given count is kept even when it disagrees with the text: counting "one two" would give 2 and
// 7, not 7 and 0. The zero matters most, because it must be told apart from a count that was not
// given.
TEST(Chunk, KeepsGivenCountsAndCopiesForUpdates) {
    const Chunk chunk({.index = 2, .text = "one two", .token_count = 7, .char_count = 0});
    EXPECT_EQ(chunk.token_count(), 7);
    EXPECT_EQ(chunk.char_count(), 0);

    // Editing works on a copy of the fields, and the new Chunk goes through the constructor and
    // its checks again. The first chunk must stay without a carry-over context.
    ChunkFields changed = chunk.fields();
    changed.carry_over_context = "two";
    const Chunk next(changed);
    EXPECT_EQ(next.carry_over_context(), "two");
    EXPECT_FALSE(chunk.carry_over_context().has_value());
}

// Indexes start at 1. Leaving the index out is refused with the same message as 0, so forgetting
// it cannot pass unnoticed.
TEST(Chunk, RejectsIndexBelowOne) {
    for (int index : {0, -1}) {
        EXPECT_EQ(invalid_message([&] { Chunk({.index = index, .text = "x"}); }),
                  "index must be >= 1");
    }
    EXPECT_EQ(invalid_message([] { Chunk({.text = "index not given"}); }), "index must be >= 1");
}

// The deterministic profile holds the sampling and style values but not voice, pacing, profile or
// language. It is compared as compact text, so the order of the keys and the form of the numbers
// (1.0, not 1) are fixed as well.
TEST(SynthesisOptions, DefaultsAndDeterministicProfile) {
    const SynthesisOptions options;
    EXPECT_EQ(options.voice(), "puck");
    EXPECT_EQ(options.pacing(), "teacher_medium");
    EXPECT_EQ(options.profile(), "teacher_strict");
    EXPECT_EQ(options.language(), "auto");
    EXPECT_FALSE(options.pronunciation().has_value());
    EXPECT_EQ(dump_json(options.deterministic_profile(), -1),
              R"({"temperature":0.2,"speaking_rate":1.0,"pause_policy":"natural",)"
              R"("style_strength":0.6,"consistency_mode":"strict"})");
}

// Limits are inclusive, and the checks run as temperature, rate, strength, with the first failure
// reported. For example, rate 3.0 with strength -1.0 reports the rate. NaN compares false with
// everything, so a test for "below the minimum or above the maximum" would let it through; the
// check has to ask whether the value lies inside the range.
TEST(SynthesisOptions, RangeChecksInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::string temperature = "temperature must be between 0.0 and 1.0";
    const std::string rate = "speaking_rate must be between 0.5 and 2.0";
    const std::string strength = "style_strength must be between 0.0 and 1.0";
    struct Case {
        double temperature;
        double speaking_rate;
        double style_strength;
        std::string message;  // empty: accepted
    };
    const Case cases[] = {
        {0.0, 0.5, 0.0, ""},           {1.0, 2.0, 1.0, ""},           {0.2, 2.01, 0.6, rate},
        {0.2, 0.49, 0.6, rate},        {-0.1, 1.0, 5.0, temperature},  // first failing check wins
        {1.01, 1.0, 0.6, temperature}, {0.2, 1.0, 1.01, strength},    {0.2, 3.0, -1.0, rate},
        {nan, 1.0, 0.6, temperature},  {0.2, nan, 0.6, rate},
    };
    for (const auto& c : cases) {
        // Accepted rows expect an empty message, so one comparison serves both outcomes.
        EXPECT_EQ(invalid_message([&] {
                      SynthesisOptions({.temperature = c.temperature,
                                        .speaking_rate = c.speaking_rate,
                                        .style_strength = c.style_strength});
                  }),
                  c.message)
            << c.temperature << " " << c.speaking_rate << " " << c.style_strength;
    }
}

// Tags are matched exactly and in lower case. from_text throws and names both the text and the
// enum type, while try_from_text gives an empty optional for callers that want to decide
// themselves.
TEST(EnumTags, RoundTripAndRefuseForeignText) {
    // Walking the member list includes a policy added later, so one without a matching tag in both
    // directions fails here.
    for (auto policy : all_members<PausePolicy>()) {
        EXPECT_EQ(from_text<PausePolicy>(to_text(policy)), policy);
    }
    EXPECT_EQ(to_text(SemanticBoundaryType::HARD_CUT), "hard_cut");
    EXPECT_EQ(to_text(ConsistencyMode::HARD_LOCK), "hard_lock");
    EXPECT_EQ(to_text(SynthesisJobStatus::CANCELLED), "cancelled");
    EXPECT_EQ(to_text(NarrationTone::TEACHER), "teacher");
    EXPECT_EQ(to_text(GenderStyle::FEMALE), "female");
    EXPECT_EQ(invalid_message([] { from_text<PausePolicy>("Natural"); }),
              "'Natural' is not a valid PausePolicy");
    EXPECT_FALSE(try_from_text<ConsistencyMode>("locked").has_value());
}

// with_status returns a new job and leaves the old one pending. Leaving out the preset and the
// status gives "default" and PENDING.
TEST(SynthesisJob, WithStatusCopiesEverythingElse) {
    const auto now = std::chrono::system_clock::now();
    const SynthesisJob job({.run_id = "tts_x",
                            .source_text = "hello",
                            .created_at = now,
                            .chunk_list = {Chunk({.index = 1, .text = "hello"})},
                            .synthesis_parameters = SynthesisOptions({.voice = "Charon"})});
    EXPECT_EQ(job.text(), "hello");
    EXPECT_EQ(job.selected_preset(), "default");
    EXPECT_EQ(job.options().voice(), "Charon");
    EXPECT_EQ(job.status(), SynthesisJobStatus::PENDING);

    const SynthesisJob done = job.with_status(SynthesisJobStatus::COMPLETED);
    EXPECT_EQ(done.status(), SynthesisJobStatus::COMPLETED);
    EXPECT_EQ(job.status(), SynthesisJobStatus::PENDING);
    // The expected value is the original's fields with just the status replaced. Comparing whole
    // structs reveals a field lost in the copy, including the creation time, chunk list and
    // options, without naming each one.
    SynthesisJobFields expected = job.fields();
    expected.status = SynthesisJobStatus::COMPLETED;
    EXPECT_EQ(done.fields(), expected);
}

// Values made of blanks count as missing. With both missing, the model is reported, since it is
// checked first.
TEST(VoiceIdentity, RequiresModelThenVoice) {
    EXPECT_EQ(invalid_message([] { VoiceIdentity({.model = "  ", .voice_name = " "}); }),
              "model is required");
    EXPECT_EQ(invalid_message([] { VoiceIdentity({.model = "m", .voice_name = "\t"}); }),
              "voice_name is required");
}

// The name fills the id only when the id is absent and the name is not empty. Both spellings then
// give the same lock fingerprint, so callers that know just the name get the same lock. When both
// are given, the id wins.
TEST(VoiceIdentity, ProfileNameStandsInForMissingProfileId) {
    const VoiceIdentity by_name({.model = "m", .voice_name = "Puck", .profile_name = "teacher"});
    const VoiceIdentity by_id({.model = "m", .voice_name = "Puck", .profile_id = "teacher"});
    EXPECT_EQ(by_name.profile_id(), "teacher");
    EXPECT_EQ(by_name.lock_fingerprint(), by_id.lock_fingerprint());

    const VoiceIdentity empty_name({.model = "m", .voice_name = "Puck", .profile_name = ""});
    EXPECT_FALSE(empty_name.profile_id().has_value());
    const VoiceIdentity both(
        {.model = "m", .voice_name = "Puck", .profile_id = "id", .profile_name = "name"});
    EXPECT_EQ(both.profile_id(), "id");
}

// The hash input joins nine values with bars and the items of each list with semicolons, so {"t1",
// "t2"} becomes t1;t2. The order of list items counts. Renaming the profile has no effect here
// because an id is present; without one, the name would stand in as the id and enter the hash.
TEST(VoiceIdentity, LockFingerprintCoversNineValuesButNotProfileName) {
    const VoiceIdentityFields base{.model = "gemini-tts",
                                   .voice_name = "Charon",
                                   .profile_id = "teacher_strict",
                                   .profile_name = "Teacher",
                                   .profile_version = "2.0",
                                   .profile_hash = "abc",
                                   .fingerprint_seed = "seed",
                                   .timbre_lock_hints = {"t1", "t2"},
                                   .tone_constraints = {"calm"},
                                   .style_constraints = {"a", "b"}};
    const std::string fingerprint = VoiceIdentity(base).lock_fingerprint();
    EXPECT_EQ(fingerprint,
              sha256_hex("gemini-tts|Charon|teacher_strict|2.0|abc|seed|t1;t2|calm|a;b"));
    EXPECT_EQ(fingerprint.size(), 64u);

    VoiceIdentityFields renamed = base;
    renamed.profile_name = "Another name";
    EXPECT_EQ(VoiceIdentity(renamed).lock_fingerprint(), fingerprint);

    VoiceIdentityFields reordered = base;
    reordered.style_constraints = {"b", "a"};
    EXPECT_NE(VoiceIdentity(reordered).lock_fingerprint(), fingerprint);

    VoiceIdentityFields rehashed = base;
    rehashed.profile_hash = "abd";
    EXPECT_NE(VoiceIdentity(rehashed).lock_fingerprint(), fingerprint);

    // Absent values and empty lists become empty text but keep their place: nine values always
    // need eight bars, one between m and v and seven after v.
    EXPECT_EQ(VoiceIdentity({.model = "m", .voice_name = "v"}).lock_fingerprint(),
              sha256_hex("m|v|||||||"));
}

// Each non-empty list gives one line, in the order timbre, tone, style, with its items joined by "
// | ". Empty lists leave no heading behind, there is no line break at the end, and an identity
// without constraints gives an empty string.
TEST(VoiceIdentity, ConstraintsText) {
    const VoiceIdentity tone({.model = "m", .voice_name = "v", .tone_constraints = {"a", "b"}});
    EXPECT_EQ(tone.constraints_text(), "TONE_CONSTRAINTS: a | b");

    const VoiceIdentity all({.model = "m",
                             .voice_name = "v",
                             .timbre_lock_hints = {"deep"},
                             .tone_constraints = {"calm"},
                             .style_constraints = {"x", "y", "z"}});
    EXPECT_EQ(all.constraints_text(),
              "TIMBRE_LOCK_HINTS: deep\nTONE_CONSTRAINTS: calm\nSTYLE_CONSTRAINTS: x | y | z");

    EXPECT_EQ(VoiceIdentity({.model = "m", .voice_name = "v"}).constraints_text(), "");
}

// Both ends must lie within 0 to 100 inclusive, and the minimum may equal the maximum. {100, 0}
// passes the bounds and fails on order alone, which is why it gets the other message.
TEST(EmotionalRange, Bounds) {
    const std::string range = "emotional range must be within 0..100";
    const std::string order = "emotional range minimum must be <= maximum";
    struct Case {
        int minimum;
        int maximum;
        std::string message;
    };
    const Case cases[] = {
        {20, 40, ""},      {0, 100, ""},    {40, 40, ""},     {50, 40, order},
        {101, 101, range}, {-1, 10, range}, {10, 101, range}, {100, 0, order},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(invalid_message([&] { EmotionalRange(c.minimum, c.maximum); }), c.message)
            << c.minimum << ".." << c.maximum;
    }
    EXPECT_EQ(EmotionalRange().minimum(), 20);
    EXPECT_EQ(EmotionalRange().maximum(), 40);
}

// The voice id falls back to the voice name when it is not given, and a given id is kept even if
// it differs.
TEST(VoiceProfile, DefaultsVoiceIdAndChecksPace) {
    const VoiceProfile profile(
        {.name = "teacher_strict", .version = "2.0", .voice_name = "Charon", .instructions = "i"});
    EXPECT_EQ(profile.voice_id(), "Charon");
    EXPECT_EQ(profile.language_profile().primary_language, "km");
    EXPECT_EQ(profile.language_profile().accent, "neutral");
    EXPECT_EQ(profile.emotional_range(), EmotionalRange(20, 40));

    const VoiceProfile given({.name = "n",
                              .version = "1",
                              .voice_name = "Puck",
                              .instructions = "i",
                              .voice_id = "custom"});
    EXPECT_EQ(given.voice_id(), "custom");

    // NaN is among the refused values: "pace <= 0" is false for it, so the constructor has to
    // require that the pace is greater than zero.
    for (double pace : {0.0, -1.0, std::nan("")}) {
        EXPECT_EQ(invalid_message([&] {
                      VoiceProfile({.name = "n",
                                    .version = "1",
                                    .voice_name = "v",
                                    .instructions = "i",
                                    .default_pace = pace});
                  }),
                  "default_pace must be > 0")
            << pace;
    }
}

// Required texts are checked as input, preset, output, and blanks count as missing. The first row
// has all three missing and must report the input. Later rows repair one field at a time to reach
// the next check.
TEST(SynthesisRequest, ChecksInOrder) {
    struct Case {
        std::string input;
        std::string preset;
        std::string output;
        std::string message;
    };
    const Case cases[] = {
        {" ", " ", "", "input_text is required"},
        {"text", "\t", "final.wav", "preset_name is required"},
        {"text", "teacher_strict", "  ", "output_filename is required"},
        {"text", "teacher_strict", "final.wav", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            invalid_message([&] {
                SynthesisRequest(
                    {.input_text = c.input, .preset_name = c.preset, .output_filename = c.output});
            }),
            c.message);
    }
    // Overrides are looked up by name, so a JSON array is refused. A null is different: it is
    // accepted and becomes an empty object.
    EXPECT_EQ(invalid_message([] {
                  SynthesisRequest({.input_text = "t", .optional_overrides = Json::array({1})});
              }),
              "optional_overrides must be a mapping");
}

// Presence decides, not the value. The key "style" is present with null, so the lookup returns
// that null and ignores the fallback; "pacing" is absent, so it gives the fallback, or null when
// none is passed.
TEST(SynthesisRequest, Overrides) {
    const SynthesisRequest request(
        {.input_text = "t", .optional_overrides = {{"voice", "charon"}, {"style", nullptr}}});
    EXPECT_EQ(request.text(), "t");
    EXPECT_EQ(request.preset_name(), "khmer_narrator");
    EXPECT_EQ(request.output_filename(), "final.wav");
    EXPECT_EQ(request.get_override("voice"), "charon");
    EXPECT_TRUE(request.has_override("style"));
    EXPECT_TRUE(request.get_override("style", "fallback").is_null());
    EXPECT_EQ(request.get_override("pacing", "fallback"), "fallback");
    EXPECT_TRUE(request.get_override("pacing").is_null());

    const SynthesisRequest null_overrides({.input_text = "t", .optional_overrides = nullptr});
    EXPECT_TRUE(null_overrides.optional_overrides().is_object());
}

// Metrics are loosely shaped JSON, so each value is read only if its parents are objects and its
// type fits. A profile block that is plain text, or an empty name, gives "unknown". The integer 3
// is accepted as 3.0, but the text "12" is not converted and leaves the duration empty.
TEST(SynthesisResult, FromTtsResult) {
    struct Case {
        Json metrics;
        std::string profile;
        std::optional<double> duration;
    };
    const Case cases[] = {
        {{{"voice_consistency", {{"profile_name", "teacher_strict"}}},
          {"runtime", {{"duration_sec", 12.5}}}},
         "teacher_strict",
         12.5},
        {{{"voice_consistency", {{"profile_name", ""}}}, {"runtime", {{"duration_sec", 3}}}},
         "unknown",
         3.0},
        {{{"voice_consistency", "teacher"}, {"runtime", {{"duration_sec", "12"}}}},
         "unknown",
         std::nullopt},
        // The synthesis run records "audio_duration_sec", which is not read here.
        {{{"runtime", {{"audio_duration_sec", 9.0}}}}, "unknown", std::nullopt},
        {nullptr, "unknown", std::nullopt},
    };
    for (const auto& c : cases) {
        const TTSResult tts{.chunks = 4,
                            .final_path = "/data/audio/run/final.wav",
                            .trace_path = "/data/traces/tts_20261213T174500Z_0a1b2c3d.json",
                            .metrics = c.metrics};
        const SynthesisResult result = SynthesisResult::from_tts_result(tts);
        EXPECT_TRUE(result.success());
        EXPECT_FALSE(result.failed());
        EXPECT_EQ(result.final_path(), tts.final_path);
        EXPECT_EQ(result.chunks(), 4);
        EXPECT_EQ(result.voice_profile_used(), c.profile) << c.metrics.dump();
        EXPECT_EQ(result.duration(), c.duration) << c.metrics.dump();
        EXPECT_TRUE(result.warnings().empty());
        // The trace id is taken from the trace path by dropping the folders and the .json ending;
        // it is not a field of the TTS result.
        EXPECT_EQ(result.trace_id(), "tts_20261213T174500Z_0a1b2c3d");
        EXPECT_EQ(result.trace_path(), tts.trace_path);
        // Null metrics are stored as an empty object, so readers can look up keys without testing
        // for null first.
        EXPECT_EQ(result.metrics(), c.metrics.is_null() ? Json::object() : c.metrics);
    }
}

// An id is prefix, UTC time and eight hex digits. With "tts" that makes 3 + 1 + 16 + 1 + 8 = 29
// characters, and the random part starts at position 21.
TEST(RunId, FormatAndRandomPart) {
    const std::regex pattern("tts_[0-9]{8}T[0-9]{6}Z_[0-9a-f]{8}");
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string id = new_run_id();
        EXPECT_EQ(id.size(), 29u);
        EXPECT_TRUE(std::regex_match(id, pattern)) << id;
        seen.insert(id.substr(21));
    }
    // Ids made within the same second differ in their random part alone, so that part is collected
    // separately. Asking for more than one distinct value shows it varies without ruling out a
    // chance repeat.
    EXPECT_GT(seen.size(), 1u);

    EXPECT_TRUE(
        std::regex_match(new_run_id("job"), std::regex("job_[0-9]{8}T[0-9]{6}Z_[0-9a-f]{8}")));

    // 13 December 2026, 17:45:00 UTC.
    const auto when = std::chrono::sys_days{std::chrono::year{2026} / 12 / 13} +
                      std::chrono::hours{17} + std::chrono::minutes{45};
    // The comparison stops before the random part. Passing the time in makes the rest predictable.
    EXPECT_EQ(new_run_id_at("tts", when).substr(0, 21), "tts_20261213T174500Z_");
    // Single-digit month, day, hour, minute and second show the zero padding, which keeps the
    // length fixed and lets ids with one prefix sort by time.
    const auto early = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} +
                       std::chrono::hours{3} + std::chrono::minutes{4} + std::chrono::seconds{5};
    EXPECT_EQ(new_run_id_at("tts", early).substr(0, 21), "tts_20260102T030405Z_");
}

}  // namespace
}  // namespace quillsong
