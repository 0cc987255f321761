/*
 * Runs the Gemini text calls against a fake server: the rewrite into Khmer narration, the reading
 * of an answer, and the adaptation of transcripts. A test pushes the replies it wants, makes the
 * call, then looks at the returned text or the thrown error and at the requests the server
 * recorded. Replies must be pushed before the call that is to receive them; with none pushed, the
 * fake answers by itself. The adaptation tests build on two pure functions checked here first, the
 * prompt builder and the language check.
 */
#include "intake_test_support.h"

#include "quillsong/application/services/text_adaptation_service.h"
#include "quillsong/infrastructure/providers/gemini_text_client.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace quillsong {
namespace {

using fakes::FakeReply;
using Kind = fakes::FakeReply::Kind;
using testing::failure_of;

// ---- Rewrite to Khmer narration ----

class RewriteTest : public testing::FakeGeminiTest {};

TEST_F(RewriteTest, SendsTheRewritePromptAndReturnsTheTrimmedAnswer) {
    // The blanks at both ends must go while the space between the two words stays, so trimming
    // touches the ends alone.
    server().push(FakeReply::text_answer("  \nសួស្តី ពិភពលោក\n\n"));
    const GeminiTextClient client(kFlashLiteModel);
    EXPECT_EQ(client.rewrite_to_tts_ready_khmer("# Hello *world* 👋\n\n\n"), "សួស្តី ពិភពលោក");

    const auto requests = server().generate_requests();
    // ASSERT ends the test on a wrong count; with EXPECT the lines below would index into a list
    // that may be empty.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1beta/models/gemini-3.5-flash-lite:generateContent");
    const Json body = requests[0].json();
    // Neither sampling settings nor a system instruction is sent, so the rules for the model have
    // to stand in the prompt itself, as the full text below pins down.
    EXPECT_FALSE(body.contains("generationConfig"));
    EXPECT_FALSE(body.contains("systemInstruction"));
    // The user's trailing blank lines are gone: the prompt ends with its last visible character.
    EXPECT_EQ(prompt_of(requests[0]),
              "You are a Khmer voice narration editor.\n"
              "\n"
              "Your task:\n"
              "Rewrite the user's input into natural Khmer narration suitable for "
              "text-to-speech.\n"
              "\n"
              "Rules:\n"
              "- Output Khmer narration only\n"
              "- Preserve meaning\n"
              "- Remove markdown / bullets / emojis\n"
              "- Keep English technical terms if needed\n"
              "- Use natural spoken Khmer\n"
              "- Make sentences smooth for audio narration\n"
              "\n"
              "User text:\n"
              "# Hello *world* 👋");
}

// The probe answers true the first time it is asked, so the call throws before anything reaches
// the server.
TEST_F(RewriteTest, AStopBeforeTheRequestSendsNothing) {
    const GeminiTextClient client(kFlashLiteModel);
    EXPECT_EQ(failure_of<CancelledError>(
                  [&] { client.rewrite_to_tts_ready_khmer("text", [] { return true; }); }),
              "Cancelled.");
    EXPECT_EQ(server().request_count(), 0u);
}

TEST_F(RewriteTest, AStopDuringTheRequestDropsTheAnswerWhenItArrives) {
    // The probe is read before and after the request: false, then true (the user pressed stop
    // while the request ran).
    std::atomic<int> asked{0};
    // fetch_add returns the value before the addition: the first question sees 0 > 0, false, and
    // the second 1 > 0, true. The counter is captured by reference, so copies of the probe go on
    // counting together.
    const CancelProbe probe = [&asked] { return asked.fetch_add(1) > 0; };
    const GeminiTextClient client(kFlashLiteModel);
    // No reply is pushed, so the fake answers normally, and the error can come from the probe
    // alone.
    EXPECT_EQ(failure_of<CancelledError>([&] { client.rewrite_to_tts_ready_khmer("text", probe); }),
              "Cancelled.");
    EXPECT_EQ(server().generate_requests().size(), 1u);  // the request completed
}

// Three failures are told apart: no body, no candidate (a blocked prompt counts as this) and a
// candidate without usable text. Text made of blanks falls into the last group, because what
// remains after trimming decides.
TEST_F(RewriteTest, AnswersWithoutTextFailWithTheRewriteMessages) {
    const struct {
        FakeReply reply;
        const char* message;
    } cases[] = {
        {FakeReply::of(Kind::kEmptyBody), "Flash-Lite returned empty response"},
        {FakeReply::of(Kind::kNoCandidates), "Flash-Lite returned no candidates"},
        {FakeReply::of(Kind::kBlocked), "Flash-Lite returned no candidates"},
        {FakeReply::of(Kind::kNoContent), "Flash-Lite produced empty rewrite"},
        {FakeReply::of(Kind::kNoParts), "Flash-Lite produced empty rewrite"},
        {FakeReply::text_answer(" \n\t "), "Flash-Lite produced empty rewrite"},
    };
    const GeminiTextClient client(kFlashLiteModel);
    for (const auto& c : cases) {
        // One reply is queued for one call, so replies and table rows stay in step.
        server().push(c.reply);
        EXPECT_EQ(failure_of<RuntimeError>([&] { client.rewrite_to_tts_ready_khmer("text"); }),
                  c.message);
    }
}

// The key is checked when the client is built: the lambda constructs one and sends nothing, yet
// the error is already thrown.
TEST_F(RewriteTest, WithoutAnApiKeyNoClientIsBuilt) {
    config::set_runtime_api_key("");
    EXPECT_EQ(failure_of<RuntimeError>([] { GeminiTextClient client(kFlashLiteModel); }),
              config::kMissingApiKeyMessage);
}

TEST_F(RewriteTest, ApiErrorsPassThrough) {
    server().push(FakeReply::http_error(400, "Bad request from the fake."));
    const GeminiTextClient client(kFlashLiteModel);
    // The server's message is searched for rather than compared whole, which leaves room for other
    // words around it. The error must still arrive as a GeminiApiError.
    EXPECT_NE(failure_of<GeminiApiError>([&] {
                  client.rewrite_to_tts_ready_khmer("text");
              }).find("Bad request from the fake."),
              std::string::npos);
}

// ---- The answer-reading rule ----

TEST(ReadAnswerTest, JoinsTheFirstCandidatesTextPartsAndSkipsThoughts) {
    // The order of the three texts matters: the first is used when there is no response, the last
    // when a candidate has no text left.
    const GeminiAnswerMessages messages{"none", "no candidates", "empty"};
    // The thought is passed over, \" ab\" and \"c\\n\" are joined with nothing between them, and
    // the ends are trimmed, which gives \"abc\". The second candidate adds nothing.
    const auto response = parse_gemini_response(R"({"candidates": [
        {"content": {"role": "model", "parts": [
            {"text": "thinking...", "thought": true}, {"text": " ab"}, {"text": "c\n"}]}},
        {"content": {"role": "model", "parts": [{"text": "second candidate"}]}}]})");
    EXPECT_EQ(read_gemini_text_answer(response, messages), "abc");

    // A candidate exists here but holds nothing except a thought, so the failure is \"empty\" and
    // not \"no candidates\".
    const auto only_thought = parse_gemini_response(
        R"({"candidates": [{"content": {"parts": [{"text": "x", "thought": true}]}}]})");
    EXPECT_EQ(failure_of<RuntimeError>([&] { read_gemini_text_answer(only_thought, messages); }),
              "empty");
    EXPECT_EQ(failure_of<RuntimeError>([&] { read_gemini_text_answer(std::nullopt, messages); }),
              "none");
}

// ---- Adaptation of transcripts ----

TEST(AdaptationTargetTest, PicksTheTargetFromTheSelection) {
    using Codes = std::vector<std::string>;
    // The order of the codes matters. The same three languages as en, km, th give en, so the first
    // row depends on its exact order km, th, en. Elsewhere the first supported code wins, and an
    // unsupported one is stepped over: fr, en gives en.
    const struct {
        Codes selection;
        std::optional<std::string> target;
    } cases[] = {
        {{"km", "th", "en"}, std::nullopt},  // all languages: no adaptation
        {{"th", "km"}, "th"},
        {{"en", "km", "th"}, "en"},
        {{"km", "en", "th"}, "km"},
        {{"km"}, "km"},
        {{"fr", "en"}, "en"},
        {{"fr"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TextAdaptationService::target_language_for_transcribed_text(c.selection),
                  c.target);
    }
}

TEST(AdaptationCheckTest, ChecksTheAnswerByCharacterRanges) {
    // English is strict: it needs a Latin letter and tolerates no Khmer or Thai character. Khmer
    // is lenient, since its prompt allows English names and terms: one Khmer character is enough.
    // So \"Hello ក world\" fails for en and passes for km. A target without a rule of its own,
    // such as fr, accepts the non-empty answer and refuses the empty one.
    const struct {
        const char* answer;
        const char* target;
        bool passes;
    } cases[] = {
        {"Hello world", "en", true},
        {"Hello ក world", "en", false},  // one Khmer character
        {"Hello ก world", "en", false},  // one Thai character
        {"12345 !", "en", false},        // no Latin letter
        {"Hello ក world", "km", true},   // one Khmer character among English words
        {"Hello world", "km", false},
        {"สวัสดี", "th", true},
        {"សួស្តី", "th", false},
        {"   \n", "km", false},
        {"", "fr", false},
        {"anything", "fr", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TextAdaptationService::matches_target_language(c.answer, c.target), c.passes)
            << c.answer << " / " << c.target;
    }
}

TEST(AdaptationPromptTest, BuildsThePromptOfEachTarget) {
    // The transcript goes in untouched, with its outer blanks and line break, unlike the rewrite
    // prompt, which drops trailing blank lines.
    EXPECT_EQ(TextAdaptationService::build_prompt("  raw words \n", "km", false),
              "You are a professional transcription post-editor.\n"
              "Task: produce natural Khmer text from the transcript.\n"
              "Rules:\n"
              "- Output Khmer text only\n"
              "- Preserve original meaning\n"
              "- Keep names/brands/technical terms in English when needed\n"
              "- Remove filler words and obvious ASR noise\n"
              "- Do not add commentary\n"
              "\n"
              "- If the source is not already in the target language, translate it into the "
              "target language\n"
              "\n"
              "Transcript:\n"
              "  raw words \n");
    // Strict mode adds the word \"fully\" and two closing rules. The missing line about keeping
    // names in English belongs to the target, not to the mode: an English text has no use for it.
    EXPECT_EQ(TextAdaptationService::build_prompt("x", "en", true),
              "You are a professional transcription post-editor.\n"
              "Task: produce natural English text from the transcript.\n"
              "Rules:\n"
              "- Output English text only\n"
              "- Preserve original meaning\n"
              "- Remove filler words and obvious ASR noise\n"
              "- Do not add commentary\n"
              "\n"
              "- If the source is not already in the target language, translate it fully into "
              "the target language\n"
              "- Do not keep the source language in the output\n"
              "- If you fail to output the target language, the answer is incorrect\n"
              "\n"
              "Transcript:\n"
              "x");
    const std::string thai = TextAdaptationService::build_prompt("x", "th", false);
    EXPECT_NE(thai.find("Task: produce natural Thai text from the transcript.\n"),
              std::string::npos);
    EXPECT_NE(thai.find("- Output Thai text only\n"), std::string::npos);
    // The prompt builder refuses fr, although the language check above lets the same target pass.
    EXPECT_EQ(failure_of<InvalidArgumentError>(
                  [] { TextAdaptationService::build_prompt("x", "fr", false); }),
              "Unsupported target language: fr");
}

class AdaptationTest : public testing::FakeGeminiTest {};

// Both selections give no target, one as the full list and one as the empty list. The transcript
// then comes back unchanged, outer blanks included, because trimming applies to answers.
TEST_F(AdaptationTest, WithoutATargetNothingIsSent) {
    const TextAdaptationService service;
    for (const auto& selection :
         {std::vector<std::string>{"km", "th", "en"}, std::vector<std::string>{}}) {
        EXPECT_EQ(service.adapt_transcribed_text(" raw transcript\n", selection),
                  " raw transcript\n");
    }
    EXPECT_EQ(server().request_count(), 0u);
}

TEST_F(AdaptationTest, AWrongLanguageAnswerIsAskedOnceMoreStrictly) {
    // Replies are handed out in the order they were pushed: the rejected answer first, then the
    // one that passes.
    server().push(FakeReply::text_answer("Hello ក world"));  // English asked, Khmer in it
    server().push(FakeReply::text_answer("  Hello world  "));
    const TextAdaptationService service;
    // The target is en, the first code of the selection. The Khmer character makes the first
    // answer fail the check, and the second is returned trimmed.
    EXPECT_EQ(service.adapt_transcribed_text("សួស្តី ពិភពលោក", {"en", "km"}), "Hello world");

    const auto requests = server().generate_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/v1beta/models/gemini-3.8-flash:generateContent");
    EXPECT_EQ(prompt_of(requests[0]),
              TextAdaptationService::build_prompt("សួស្តី ពិភពលោក", "en", false));
    // The second prompt is built again from the original transcript, so the rejected answer never
    // enters it.
    EXPECT_EQ(prompt_of(requests[1]),
              TextAdaptationService::build_prompt("សួស្តី ពិភពលោក", "en", true));
}

TEST_F(AdaptationTest, TwoWrongLanguageAnswersFail) {
    // The 2 queues the same reply twice, one for the normal request and one for the strict one.
    server().push(FakeReply::text_answer("Hello ក world"), 2);
    const TextAdaptationService service;
    EXPECT_EQ(failure_of<RuntimeError>([&] { service.adapt_transcribed_text("x", {"en"}); }),
              "Gemini adaptation did not produce the requested target language: en");
    // Two requests are the limit; a third would have met the fake's own answer and hidden the
    // failure.
    EXPECT_EQ(server().generate_requests().size(), 2u);
}

// Nothing is pushed, so the fake answers according to the target asked for. Three calls make three
// requests, which shows that none of these answers caused a second try.
TEST_F(AdaptationTest, TheFakesDefaultAnswerPassesForEveryTarget) {
    const TextAdaptationService service;
    EXPECT_EQ(service.adapt_transcribed_text("x", {"th"}), "นี่คือข้อความภาษาไทยที่ปรับปรุงแล้ว");
    EXPECT_EQ(service.adapt_transcribed_text("x", {"km"}), "នេះជាអត្ថបទដែលបានកែសម្រួលជាភាសាខ្មែរ។");
    EXPECT_EQ(service.adapt_transcribed_text("x", {"en"}),
              "This is the cleaned-up English transcript.");
    EXPECT_EQ(server().generate_requests().size(), 3u);
}

// A second try is meant for an answer in the wrong language. An answer without text throws at
// once, with messages of its own rather than those of the rewrite.
TEST_F(AdaptationTest, AnAnswerWithoutTextEndsTheAdaptationAtOnce) {
    const struct {
        FakeReply reply;
        const char* message;
    } cases[] = {
        {FakeReply::of(Kind::kEmptyBody),
         "Gemini returned empty rewrite response for transcribed text."},
        {FakeReply::of(Kind::kNoCandidates),
         "Gemini returned no rewrite candidates for transcribed text."},
        {FakeReply::of(Kind::kNoParts),
         "Gemini produced empty rewritten text for transcribed text."},
    };
    const TextAdaptationService service;
    for (const auto& c : cases) {
        // Without this the requests of earlier rows would add up, and the count of 1 below would
        // hold for the first row alone.
        server().clear_requests();
        server().push(c.reply);
        EXPECT_EQ(failure_of<RuntimeError>([&] { service.adapt_transcribed_text("x", {"km"}); }),
                  c.message);
        EXPECT_EQ(server().generate_requests().size(), 1u);  // no second request
    }
}

TEST_F(AdaptationTest, EachRequestUsesTheKeyCurrentAtThatMoment) {
    // The server now wants a key that the program has not been given yet, so the first call must
    // fail.
    server().set_expected_key("second-key");
    const TextAdaptationService service;
    EXPECT_NE(failure_of<GeminiApiError>([&] {
                  service.adapt_transcribed_text("x", {"km"});
              }).find("API key not valid"),
              std::string::npos);
    // The service object stays the same and just the key changes. The next call succeeds, so a
    // service must not hold on to the key it found when it was built.
    config::set_runtime_api_key("second-key");
    EXPECT_EQ(service.adapt_transcribed_text("x", {"km"}), "នេះជាអត្ថបទដែលបានកែសម្រួលជាភាសាខ្មែរ។");
}

}  // namespace
}  // namespace quillsong
