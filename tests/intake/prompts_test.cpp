/*
 * Checks the way from a narration to a saved video prompt: the text sent to Gemini, the file
 * written and the cases where nothing may be written. The template test calls the builder
 * directly, while the others run the service against a fake server. Where the answer matters, a
 * test queues a reply before the call and afterwards looks at the file and at the recorded
 * requests, so both ends of the exchange are covered.
 */
#include "intake_test_support.h"

#include "quillsong/application/services/video_prompt_service.h"

#include <atomic>
#include <filesystem>
#include <string>

namespace quillsong {
namespace {

namespace fs = std::filesystem;
using fakes::FakeReply;
using Kind = fakes::FakeReply::Kind;
using testing::failure_of;
using testing::read_text;

// ---- Video prompts ----

TEST(VideoPromptTemplateTest, FillsTheTemplatesLiterally) {
    // The narration holds braces and even "{text}", which must come out as typed; a builder that
    // formatted the result or filled it a second time would change them. The full prompt is
    // compared, so any change of wording in a template has to be made here too.
    EXPECT_EQ(build_video_prompt("សួស្តី {x} {text} {{", "google_flow"),
              "You are a video prompt engineer for Google Flow (Veo).\n"
              "\n"
              "Your task:\n"
              "Given a Khmer narration script, generate a cinematic video prompt in English\n"
              "that can be used with Google Flow / Veo to create a matching video.\n"
              "\n"
              "Rules:\n"
              "- Output in English only\n"
              "- Describe visual scenes that match the narration content\n"
              "- Include camera movements (pan, zoom, tracking shot, etc.)\n"
              "- Include lighting and mood descriptions\n"
              "- Include scene transitions\n"
              "- Each scene should correspond to a section of the narration\n"
              "- Format: one scene per paragraph, numbered\n"
              "\n"
              "Narration script:\n"
              "សួស្តី {x} {text} {{");
    EXPECT_EQ(build_video_prompt("N", "comfy_ui"),
              "You are a video/image prompt engineer for ComfyUI (Stable Diffusion).\n"
              "\n"
              "Your task:\n"
              "Given a Khmer narration script, generate image/video generation prompts in English\n"
              "that can be used with ComfyUI to create matching visuals.\n"
              "\n"
              "Rules:\n"
              "- Output in English only\n"
              "- Use comma-separated style tags (e.g., cinematic, 4k, detailed, soft lighting)\n"
              "- Include subject description, environment, mood, color palette\n"
              "- Include negative prompt section prefixed with \"Negative:\"\n"
              "- Each scene should correspond to a section of the narration\n"
              "- Format: numbered scenes, each with positive prompt and negative prompt\n"
              "\n"
              "Narration script:\n"
              "N");
    // Both templates are compared in full above; adding a third fails here until the count is
    // raised.
    EXPECT_EQ(PROMPT_TEMPLATES().size(), 2u);
}

// GoogleTest builds a new fixture object for each test, so every test has its own folder. The
// checks that the folder is empty rely on that.
class VideoPromptTest : public testing::FakeGeminiTest {
  protected:
    testing::TempFolder folder_;
};

TEST_F(VideoPromptTest, SavesThePromptAndOverwritesItOnTheNextRun) {
    const VideoPromptService service;
    EXPECT_EQ(service.model(), "gemini-3.5-flash-lite");
    const fs::path output = folder_.path() / "data" / "prompts";  // does not exist yet
    // The reply has blanks and line breaks around it: the edges are trimmed, while the break
    // between the scenes stays.
    server().push(FakeReply::text_answer("\n 1. Scene one\n2. Scene two \n"));
    const fs::path path = service.generate_and_save("ការនិទាន", "google_flow", output);
    EXPECT_EQ(path, output / "prompt_google_flow.txt");
    EXPECT_EQ(read_text(path), "1. Scene one\n2. Scene two");

    // The second answer is shorter than the first, so comparing the whole file also shows that
    // nothing of the old text is left at its end.
    server().push(FakeReply::text_answer("Second run"));
    EXPECT_EQ(service.generate_and_save("ការនិទាន", "google_flow", output), path);
    EXPECT_EQ(read_text(path), "Second run");

    const auto requests = server().generate_requests();
    // Two runs must make two requests, as an existing file does not spare the call. ASSERT ends
    // the test here if the count is wrong, before the list is indexed.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/v1beta/models/gemini-3.5-flash-lite:generateContent");
    EXPECT_EQ(prompt_of(requests[0]), build_video_prompt("ការនិទាន", "google_flow"));
    EXPECT_FALSE(requests[0].json().contains("generationConfig"));
}

TEST_F(VideoPromptTest, AnUnknownTargetFailsBeforeAnyRequest) {
    const VideoPromptService service("gemini-2.5-flash");
    // The target is checked before the model is asked, so a wrong name costs no request and leaves
    // no file.
    EXPECT_EQ(failure_of<InvalidArgumentError>(
                  [&] { service.generate_and_save("x", "video", folder_.path()); }),
              "Unknown prompt target: video");
    EXPECT_EQ(server().request_count(), 0u);
    EXPECT_TRUE(fs::is_empty(folder_.path()));
}

TEST_F(VideoPromptTest, AStopDuringTheRequestWritesNoFile) {
    std::atomic<int> asked{0};
    // The first question sees 0 and answers no, and every later one answers yes. The request
    // therefore goes out, and the stop is noticed only after that.
    const CancelProbe probe = [&asked] { return asked.fetch_add(1) > 0; };
    const VideoPromptService service;
    EXPECT_EQ(failure_of<CancelledError>(
                  [&] { service.generate_and_save("x", "comfy_ui", folder_.path(), probe); }),
              "Cancelled.");
    // One recorded request proves that the stop came after sending; without this line a run
    // stopped at the very start would pass as well.
    EXPECT_EQ(server().generate_requests().size(), 1u);
    EXPECT_FALSE(fs::exists(folder_.path() / "prompt_comfy_ui.txt"));
}

TEST_F(VideoPromptTest, AnswersWithoutTextFailAndWriteNothing) {
    // An empty body and a missing list of candidates have messages of their own, while a candidate
    // without content and one without parts share the third.
    const struct {
        FakeReply reply;
        const char* message;
    } cases[] = {
        {FakeReply::of(Kind::kEmptyBody), "Gemini returned empty response for video prompt"},
        {FakeReply::of(Kind::kNoCandidates), "Gemini returned no candidates for video prompt"},
        {FakeReply::of(Kind::kNoContent), "Gemini produced empty video prompt"},
        {FakeReply::of(Kind::kNoParts), "Gemini produced empty video prompt"},
    };
    const VideoPromptService service;
    for (const auto& c : cases) {
        // One reply is queued right before each call, so every case meets its own answer. Only
        // RuntimeError is caught, and another type would escape and fail the test.
        server().push(c.reply);
        EXPECT_EQ(failure_of<RuntimeError>(
                      [&] { service.generate_and_save("x", "comfy_ui", folder_.path()); }),
                  c.message);
    }
    // Checked once after all four failures, since a file left by any of them would still be there.
    EXPECT_TRUE(fs::is_empty(folder_.path()));
}

}  // namespace
}  // namespace quillsong
