/*
 * Pins the rules that decide when a spoken take is tried again, how many attempts a role gets and
 * what is added to the next prompt. No audio or network is involved: plain measures become a
 * ChunkResult for the policy, and failure reasons go straight to plan_repair, whose action
 * apply_prompt_repair turns into prompt text. PromptMemory is the only state carried between
 * calls, and the order in which it is filled affects the plan.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quillsong/application/services/prompt_memory.h"
#include "quillsong/application/services/retry_policy.h"
#include "quillsong/domain/entities/chunk_result.h"

namespace quillsong {
namespace {

// A result that passes every rule unless a field is changed.
struct Measures {
    double duration = 2.0;
    double loudness = 1600.0;
    double silence_ratio = 0.1;
    bool has_clipping = false;
    double zero_crossing_rate = 0.1;
    double speech_presence_prob = 0.9;
};

// The rules work on the measures, so no audio bytes are supplied. The peak follows the clipping
// flag, full scale 32767 or 5000, so that the two never contradict each other.
ChunkResult result_with(const Measures& m) {
    return ChunkResult(1, std::make_shared<const std::string>(), m.duration, m.loudness,
                       m.silence_ratio, m.has_clipping, m.has_clipping ? 32767 : 5000, 400.0,
                       m.zero_crossing_rate, 0.5, m.speech_presence_prob);
}

using R = RetryReason;

TEST(RetryPolicyRules, FireInRuleOrder) {
    struct Case {
        Measures measures;
        std::vector<RetryReason> expected;
    };
    // Each row changes only the fields it names. The expected reasons stand in the order of the
    // rules, so the first failing row lists clipping before low energy whatever the order of its
    // fields.
    const std::vector<Case> cases = {
        {{}, {}},
        {{.duration = 0.4, .loudness = 150, .has_clipping = true},
         {R::TOO_SHORT, R::CLIPPING, R::LOW_ENERGY}},
        {{.duration = 0.5}, {}},  // limits are exclusive
        {{.silence_ratio = 0.41}, {R::TOO_SILENT}},
        {{.silence_ratio = 0.4}, {}},
        {{.loudness = 199.9}, {R::LOW_ENERGY}},
        {{.speech_presence_prob = 0.29}, {R::NO_SPEECH}},
        {{.zero_crossing_rate = 0.36}, {R::NOISY}},
        {{.duration = 0.0, .loudness = 0.0, .silence_ratio = 1.0, .speech_presence_prob = 0.0},
         {R::TOO_SHORT, R::TOO_SILENT, R::LOW_ENERGY, R::NO_SPEECH}},
    };
    const RetryPolicy policy;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(policy.should_retry(result_with(cases[i].measures)), cases[i].expected)
            << "case " << i;
    }
}

TEST(RetryPolicyRules, AttemptLimitsByRole) {
    const RetryPolicy policy;
    EXPECT_EQ(policy.effective_max_attempts(), 3);
    // The opening, emphasis and closing roles get one attempt more than the base of three; the
    // other roles tested here stay at the base.
    EXPECT_EQ(policy.effective_max_attempts(ChunkRole::INTRO), 4);
    EXPECT_EQ(policy.effective_max_attempts(ChunkRole::EMPHASIS), 4);
    EXPECT_EQ(policy.effective_max_attempts(ChunkRole::OUTRO), 4);
    EXPECT_EQ(policy.effective_max_attempts(ChunkRole::TRANSITION), 3);
    EXPECT_EQ(policy.effective_max_attempts(ChunkRole::EXPLANATION), 3);
    EXPECT_EQ(to_text(RetryReason::LOW_ENERGY), "low_energy");
}

TEST(RepairPlanning, TextsAndOverridesByAttempt) {
    // Each text starts with a space, so texts can be joined to each other and to a prompt without
    // a separator.
    const std::string silent = " Increase speaking energy and project your voice clearly.";
    const std::string clipping = " Use a softer, gentler tone. Avoid shouting.";
    struct Case {
        int attempt;
        std::vector<RetryReason> reasons;
        std::string suffix;
        ProsodyOverrides overrides;
    };
    // Attempts 0 and 1 add nothing, attempt 2 adds texts, and from attempt 3 overrides come too.
    // Where reasons clash the later one wins: too silent alone asks for high energy and louder
    // volume, but clipping after it turns these into medium and softer. Too short and noisy have
    // texts but no overrides.
    const std::vector<Case> cases = {
        {1, {R::TOO_SILENT}, "", {}},
        {0, {}, "", {}},
        {2, {R::TOO_SILENT, R::CLIPPING}, silent + clipping, {}},
        {3,
         {R::TOO_SILENT, R::CLIPPING},
         silent + clipping,
         {{"energy", "medium"}, {"volume", "softer"}}},
        {2, {}, " Speak clearly and naturally.", {}},
        {3,
         {R::TOO_SHORT, R::NOISY},
         " Speak the full text without omitting any words. Speak clearly with minimal "
         "background noise.",
         {}},
        {4,
         {R::LOW_ENERGY, R::NO_SPEECH},
         " Speak with more energy and clarity. Speak clearly and naturally. Do not remain silent.",
         {{"energy", "high"}, {"pace", "steady"}, {"pause", "none"}}},
    };
    for (const auto& c : cases) {
        const RepairAction action = plan_repair(c.attempt, c.reasons);
        EXPECT_EQ(action.attempt, c.attempt);
        EXPECT_EQ(action.prompt_suffix, c.suffix) << c.attempt;
        EXPECT_EQ(action.prosody_overrides, c.overrides) << c.attempt;
        EXPECT_EQ(action.reasons, c.reasons);
    }
}

TEST(RepairPlanning, MemorySkipsTriedTextsAndReusesSuccessfulOnes) {
    PromptMemory memory;
    // An earlier chunk's last prompt carried exactly the too-short text (recorded trimmed).
    memory.record(1, 2, "Speak the full text without omitting any words.", false);
    // The only text for this reason has been tried without success, so it is skipped and the
    // general fallback takes its place.
    EXPECT_EQ(plan_repair(2, {R::TOO_SHORT}, &memory).prompt_suffix,
              " Speak clearly and naturally.");

    // From attempt 3 on, the first successful adjustment not already chosen is appended once.
    memory.record(2, 2, "Keep it calm.", true);
    memory.record(3, 2, "Speak with more energy and clarity.", true);
    // Two successful adjustments are stored, but only the earlier one is appended.
    EXPECT_EQ(plan_repair(3, {R::NOISY}, &memory).prompt_suffix,
              " Speak clearly with minimal background noise. Keep it calm.");
    EXPECT_EQ(plan_repair(2, {R::NOISY}, &memory).prompt_suffix,
              " Speak clearly with minimal background noise.");

    // "Keep it calm." was not tried as a repair text but is in the successful list; at attempt 3
    // with only the fallback chosen it follows the fallback.
    PromptMemory second;
    second.record(1, 3, "Speak clearly and naturally.", true);
    const RepairAction action = plan_repair(3, {}, &second);
    // The fallback equals the successful adjustment (trimmed), so nothing is added twice.
    EXPECT_EQ(action.prompt_suffix, " Speak clearly and naturally.");
}

TEST(RepairPlanning, RetryPromptLayout) {
    // The tags come after the texts, one bracket for each override, with single spaces between
    // them.
    RepairAction action = plan_repair(3, {R::TOO_SILENT});
    EXPECT_EQ(apply_prompt_repair("PROMPT hint", action),
              "PROMPT hint Increase speaking energy and project your voice clearly. "
              "[energy=high] [volume=louder]");
    EXPECT_EQ(apply_prompt_repair("P", plan_repair(2, {R::TOO_SHORT})),
              "P Speak the full text without omitting any words.");
    // The first attempt's action is empty, so the prompt comes back unchanged even though a reason
    // is given.
    EXPECT_EQ(apply_prompt_repair("P", plan_repair(1, {R::TOO_SHORT})), "P");
}

}  // namespace
}  // namespace quillsong
