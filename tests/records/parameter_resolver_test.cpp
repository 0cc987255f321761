/*
 * Checks how a synthesis request becomes the final voice, language and options. Preset values come
 * first, the request's overrides replace them, numbers are checked against their allowed ranges,
 * and in deterministic mode a policy then clamps the numbers and forces the pause and consistency
 * settings. The merge trace records which of these steps took part. Most tests are tables of
 * overrides and expected results, built on one helper whose defaults keep everything else
 * constant.
 */
#include <gtest/gtest.h>

#include <functional>

#include "quillsong/application/services/parameter_resolver.h"
#include "quillsong/common/errors.h"

namespace quillsong {
namespace {

// Builds a request in which a test changes just what it is about. The defaults matter to the
// expected values below: khmer_narrator gives 0.2, 1.0 and 0.65, deterministic mode is on, and the
// English text makes an \"auto\" language come out as en_neutral.
SynthesisRequest request_with(Json overrides, bool deterministic = true,
                              std::string preset = "khmer_narrator", std::string language = "auto",
                              std::string text = "Hello there good friend") {
    return SynthesisRequest({.input_text = std::move(text),
                             .preset_name = std::move(preset),
                             .language = std::move(language),
                             .deterministic_mode = deterministic,
                             .optional_overrides = std::move(overrides)});
}

TEST(ParameterResolver, EducationDefaultsOfTheDesktop) {
    // deterministic_mode is not set here, yet the trace at the end says \"applied\": a request is
    // deterministic unless it says otherwise.
    const SynthesisRequest request({.input_text = "សួស្តី",
                                    .preset_name = "teacher_strict",
                                    .language = "km_teaching",
                                    .optional_overrides = {{"voice", "charon"},
                                                           {"pacing", "teacher_medium"},
                                                           {"profile", "teacher_strict"},
                                                           {"pronunciation", "km_translit"}}});
    const ResolvedRunParameters run = ParameterResolver().resolve_for_run(request);
    EXPECT_EQ(run.voice_name, "Charon");
    EXPECT_EQ(run.language_key, "km_teaching");
    const SynthesisOptions& options = run.final_options;
    EXPECT_EQ(options.voice(), "Charon");
    EXPECT_EQ(options.language(), "km_teaching");
    EXPECT_EQ(options.pacing(), "teacher_medium");
    EXPECT_EQ(options.profile(), "teacher_strict");
    EXPECT_EQ(options.pronunciation(), "km_translit");
    // Neither the preset nor the overrides give a style, and the option then has no value at all
    // instead of an empty text.
    EXPECT_FALSE(options.style().has_value());
    // The three numbers are the preset's own. They already lie within the policy's limits, so
    // clamping leaves them as they are: 0.15 is under 0.35, 0.98 is between 0.85 and 1.15, and 0.7
    // is between 0.4 and 0.9.
    EXPECT_DOUBLE_EQ(options.temperature(), 0.15);
    EXPECT_DOUBLE_EQ(options.speaking_rate(), 0.98);
    EXPECT_DOUBLE_EQ(options.style_strength(), 0.7);
    EXPECT_EQ(options.pause_policy(), PausePolicy::STRICT_PUNCTUATION);
    EXPECT_EQ(options.consistency_mode(), ConsistencyMode::HARD_LOCK);
    // Comparing the dumped text also fixes the order of the keys, which is not alphabetical.
    EXPECT_EQ(dump_json(run.merge_trace, -1),
              R"({"preset":"teacher_strict","overrides_applied":"yes",)"
              R"("deterministic_policy":"applied"})");
}

TEST(ParameterResolver, PresetDefaultsByCleanedName) {
    struct Case {
        std::string preset;
        double temperature;
        double speaking_rate;
        double style_strength;
        PausePolicy pause;
        ConsistencyMode mode;
    };
    // Deterministic mode is off in this table, because the policy would cover up the preset's own
    // choices: documentary's NATURAL pauses would become STRICT_PUNCTUATION. The blanks and
    // capitals in the first name show that the lookup cleans it.
    const Case cases[] = {
        {"  Teacher_Strict ", 0.15, 0.98, 0.7, PausePolicy::STRICT_PUNCTUATION,
         ConsistencyMode::HARD_LOCK},
        {"khmer_narrator", 0.2, 1.0, 0.65, PausePolicy::STRICT_PUNCTUATION,
         ConsistencyMode::STRICT},
        {"documentary", 0.2, 1.0, 0.6, PausePolicy::NATURAL, ConsistencyMode::STRICT},
    };
    for (const auto& c : cases) {
        const auto run = ParameterResolver().resolve_for_run(
            request_with(Json::object(), /*deterministic=*/false, c.preset));
        const auto& o = run.final_options;
        EXPECT_DOUBLE_EQ(o.temperature(), c.temperature) << c.preset;
        EXPECT_DOUBLE_EQ(o.speaking_rate(), c.speaking_rate) << c.preset;
        EXPECT_DOUBLE_EQ(o.style_strength(), c.style_strength) << c.preset;
        EXPECT_EQ(o.pause_policy(), c.pause) << c.preset;
        EXPECT_EQ(o.consistency_mode(), c.mode) << c.preset;
        EXPECT_EQ(o.voice(), "Puck");
        EXPECT_EQ(o.pacing(), "teacher_medium");
        EXPECT_EQ(run.merge_trace["preset"], c.preset);  // unchanged, not cleaned
        // An empty overrides object counts as no overrides.
        EXPECT_EQ(run.merge_trace["overrides_applied"], "no");
        EXPECT_EQ(run.merge_trace["deterministic_policy"], "skipped");
    }
}

TEST(ParameterResolver, DeterministicClampsAndForces) {
    struct Case {
        Json overrides;
        // The same override appears with this switch off and on: \"minimal\" pauses survive when
        // it is off and are replaced when it is on.
        bool deterministic;
        double temperature;
        double speaking_rate;
        double style_strength;
        // A word that is not a known policy, or a null, ends as NATURAL and not as the preset's
        // STRICT_PUNCTUATION. Known words are accepted with blanks and capitals around them.
        PausePolicy pause;
        ConsistencyMode mode;
    };
    // The first four rows each push a number past a limit of the default policy: temperature 0.9
    // drops to 0.35, speaking rate 0.5 rises to 0.85 and 2.0 drops to 1.15, style strength 0.2
    // rises to 0.4 and 1.0 drops to 0.9. Numbers without an override keep the preset's value. The
    // last row shows that a number written as text, \"1.9\", is converted, and that 0.9 stays when
    // the policy is off.
    const Case cases[] = {
        {{{"temperature", 0.9}},
         true,
         0.35,
         1.0,
         0.65,
         PausePolicy::STRICT_PUNCTUATION,
         ConsistencyMode::HARD_LOCK},
        {{{"speaking_rate", 0.5}},
         true,
         0.2,
         0.85,
         0.65,
         PausePolicy::STRICT_PUNCTUATION,
         ConsistencyMode::HARD_LOCK},
        {{{"style_strength", 0.2}},
         true,
         0.2,
         1.0,
         0.4,
         PausePolicy::STRICT_PUNCTUATION,
         ConsistencyMode::HARD_LOCK},
        {{{"speaking_rate", 2.0}, {"style_strength", 1.0}},
         true,
         0.2,
         1.15,
         0.9,
         PausePolicy::STRICT_PUNCTUATION,
         ConsistencyMode::HARD_LOCK},
        {{{"pause_policy", "minimal"}},
         false,
         0.2,
         1.0,
         0.65,
         PausePolicy::MINIMAL,
         ConsistencyMode::STRICT},
        {{{"pause_policy", "minimal"}},
         true,
         0.2,
         1.0,
         0.65,
         PausePolicy::STRICT_PUNCTUATION,
         ConsistencyMode::HARD_LOCK},
        {{{"pause_policy", " Strict_Punctuation "}, {"consistency_mode", "Hard_Lock"}},
         false,
         0.2,
         1.0,
         0.65,
         PausePolicy::STRICT_PUNCTUATION,
         ConsistencyMode::HARD_LOCK},
        {{{"pause_policy", "pauses"}, {"consistency_mode", "locked"}},
         false,
         0.2,
         1.0,
         0.65,
         PausePolicy::NATURAL,
         ConsistencyMode::STRICT},
        {{{"pause_policy", nullptr}, {"consistency_mode", 3}},
         false,
         0.2,
         1.0,
         0.65,
         PausePolicy::NATURAL,
         ConsistencyMode::STRICT},
        {{{"temperature", 0.9}, {"speaking_rate", "1.9"}},
         false,
         0.9,
         1.9,
         0.65,
         PausePolicy::STRICT_PUNCTUATION,
         ConsistencyMode::STRICT},
    };
    for (const auto& c : cases) {
        const auto run =
            ParameterResolver().resolve_for_run(request_with(c.overrides, c.deterministic));
        const auto& o = run.final_options;
        // The switch is part of the label because two rows have the same overrides.
        const std::string label = c.overrides.dump() + (c.deterministic ? " on" : " off");
        EXPECT_DOUBLE_EQ(o.temperature(), c.temperature) << label;
        EXPECT_DOUBLE_EQ(o.speaking_rate(), c.speaking_rate) << label;
        EXPECT_DOUBLE_EQ(o.style_strength(), c.style_strength) << label;
        EXPECT_EQ(o.pause_policy(), c.pause) << label;
        EXPECT_EQ(o.consistency_mode(), c.mode) << label;
        EXPECT_EQ(run.merge_trace["overrides_applied"], "yes");
        EXPECT_EQ(run.merge_trace["deterministic_policy"], c.deterministic ? "applied" : "skipped");
    }
}

TEST(ParameterResolver, PolicyOfTheCallReplacesTheResolversOwn) {
    // The resolver's own policy allows 0.5, so the temperature 0.9 stops there and not at the
    // default limit of 0.35.
    const ParameterResolver resolver(DeterministicPolicy{.max_temperature = 0.5});
    const auto request = request_with({{"temperature", 0.9}});
    EXPECT_DOUBLE_EQ(resolver.resolve_for_run(request).final_options.temperature(), 0.5);
    // This policy goes with one call and takes the place of the resolver's. The forced MINIMAL and
    // STANDARD differ from the usual STRICT_PUNCTUATION and HARD_LOCK, so they must come from
    // here.
    const DeterministicPolicy tight{.max_temperature = 0.1,
                                    .force_pause_policy = PausePolicy::MINIMAL,
                                    .force_consistency_mode = ConsistencyMode::STANDARD};
    const auto run = resolver.resolve_for_run(request, tight);
    EXPECT_DOUBLE_EQ(run.final_options.temperature(), 0.1);
    EXPECT_EQ(run.final_options.pause_policy(), PausePolicy::MINIMAL);
    EXPECT_EQ(run.final_options.consistency_mode(), ConsistencyMode::STANDARD);
}

TEST(ParameterResolver, RangeChecksBeforeClampingAndConversionErrors) {
    struct Case {
        Json overrides;
        std::string message;
    };
    // The helper leaves deterministic mode on, so a speaking rate of 3.0 could have been clamped
    // to 1.15; it is refused because the range check comes first. The text \"2\" is converted and
    // then found out of range. A boolean, a null, an empty text and \"0.5x\" with its extra letter
    // are no numbers, whereas a null pause policy is tolerated.
    const Case cases[] = {
        {{{"speaking_rate", 3.0}}, "speaking_rate must be between 0.5 and 2.0"},
        {{{"temperature", -0.5}}, "temperature must be between 0.0 and 1.0"},
        {{{"style_strength", "2"}}, "style_strength must be between 0.0 and 1.0"},
        {{{"temperature", "warm"}}, R"(temperature must be a number, got "warm")"},
        {{{"temperature", nullptr}}, "temperature must be a number, got null"},
        {{{"speaking_rate", true}}, "speaking_rate must be a number, got true"},
        {{{"style_strength", "0.5x"}}, R"(style_strength must be a number, got "0.5x")"},
        {{{"style_strength", ""}}, R"(style_strength must be a number, got "")"},
    };
    for (const auto& c : cases) {
        try {
            ParameterResolver().resolve_for_run(request_with(c.overrides));
            // Reached when no error was thrown, which is a failure for these rows.
            ADD_FAILURE() << c.overrides.dump();
        } catch (const InvalidArgumentError& error) {
            EXPECT_EQ(std::string(error.what()), c.message) << c.overrides.dump();
        }
    }
}

TEST(ParameterResolver, LanguageAndVoice) {
    struct Case {
        Json overrides;
        std::string request_language;
        std::string text;
        std::string language_key;
        std::string voice_name;
    };
    // A request language of \"auto\" or \"\" is chosen from the text. An override goes before the
    // request's language, even when it is \"auto\": the fourth row drops km_teaching and detects
    // English. An unknown key such as \"klingon\" is passed on without an error. A null voice
    // falls back to Puck.
    const Case cases[] = {
        {Json::object(), "auto", "សួស្តីពិភពលោក", "km_teaching", "Puck"},
        {Json::object(), " Auto ", "សួស្តីពិភពលោក", "km_teaching", "Puck"},  // any case
        {Json::object(), "", "Hello there good friend", "en_neutral", "Puck"},
        {{{"language", "auto"}}, "km_teaching", "Hello there good friend", "en_neutral", "Puck"},
        {{{"language", "klingon"}}, "auto", "text", "klingon", "Puck"},
        {{{"voice", " AOEDE_story "}}, "auto", "Hello there good friend", "en_neutral", "Aoede"},
        {{{"voice", "Zubenelgenubi"}},
         "auto",
         "Hello there good friend",
         "en_neutral",
         "Zubenelgenubi"},
        {{{"voice", nullptr}}, "auto", "Hello there good friend", "en_neutral", "Puck"},
    };
    for (const auto& c : cases) {
        const auto run = ParameterResolver().resolve_for_run(
            request_with(c.overrides, true, "khmer_narrator", c.request_language, c.text));
        EXPECT_EQ(run.language_key, c.language_key) << c.overrides.dump() << c.request_language;
        // The key and the voice are each reported twice, beside the options and inside them, and
        // the two places must agree.
        EXPECT_EQ(run.final_options.language(), c.language_key);
        EXPECT_EQ(run.voice_name, c.voice_name) << c.overrides.dump();
        EXPECT_EQ(run.final_options.voice(), c.voice_name);
    }
}

TEST(ParameterResolver, OptionalTextsAndPresenceOfKeys) {
    // Three cases of a key that is present: null gives no value, a text is taken as it is, and an
    // empty text is kept and does not bring back the default.
    const auto run = ParameterResolver().resolve_for_run(
        request_with({{"pronunciation", nullptr}, {"style", "calm"}, {"pacing", ""}}));
    EXPECT_FALSE(run.final_options.pronunciation().has_value());
    EXPECT_EQ(run.final_options.style(), "calm");
    EXPECT_EQ(run.final_options.pacing(), "");  // present even when empty
    // The profile key is missing from the overrides, so the default applies.
    EXPECT_EQ(run.final_options.profile(), "teacher_strict");
}

// The short form takes text, voice and language without a preset or options. It follows the same
// rules: \"charon\" is put into its proper form, an empty voice becomes Puck, and \"auto\" is
// decided by the text, while a named language is kept even if the text is plain English.
TEST(ParameterResolver, SimpleResolve) {
    const ParameterResolver resolver;
    const auto khmer = resolver.resolve("សួស្តីពិភពលោក", "charon", "auto");
    EXPECT_EQ(khmer.voice_name, "Charon");
    EXPECT_EQ(khmer.language_key, "km_teaching");
    const auto kept = resolver.resolve("Hello", "", "mixed_km_en");
    EXPECT_EQ(kept.voice_name, "Puck");
    EXPECT_EQ(kept.language_key, "mixed_km_en");
}

}  // namespace
}  // namespace quillsong
