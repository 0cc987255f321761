/*
 * Fills a fixed English instruction template with a narration, sends it to a Gemini text model and
 * returns the answer or stores it in a text file. The target name picks the template and later
 * becomes part of the file name. Control runs from generate_and_save through generate to
 * build_video_prompt, so an unknown target stops the call before a request is made or a folder is
 * created. The model name and the client are fixed at construction and only read afterwards.
 */
#include "quillsong/application/services/video_prompt_service.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/files.h"
#include "quillsong/common/utf8.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/providers/gemini_text_client.h"

namespace quillsong {

namespace {

constexpr const char* kPlaceholder = "{text}";

}  // namespace

// The map is a function-local static: it is built once on the first call, which C++ makes safe
// even when two threads arrive together, and the returned reference stays valid while the program
// runs. A new entry needs the placeholder in its text and a key that can be part of a file name.
const std::map<std::string, std::string>& PROMPT_TEMPLATES() {
    static const std::map<std::string, std::string> templates = {
        {"google_flow",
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
         "{text}"},
        {"comfy_ui",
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
         "{text}"},
    };
    return templates;
}

std::string build_video_prompt(const std::string& text, const std::string& target) {
    const auto& templates = PROMPT_TEMPLATES();
    const auto found = templates.find(target);
    if (found == templates.end()) {
        throw InvalidArgumentError("Unknown prompt target: " + target);
    }
    // One literal substitution: the narration is never scanned for placeholders itself.
    std::string prompt = found->second;
    // Every template must contain the placeholder: without it `at` would be npos and replace would
    // throw std::out_of_range.
    const auto at = prompt.find(kPlaceholder);
    return prompt.replace(at, std::char_traits<char>::length(kPlaceholder), text);
}

VideoPromptService::VideoPromptService(std::optional<std::string> model,
                                       GeminiClientOptions options)
    : model_(model ? *model : config::settings().rewrite_model),
      client_(std::make_shared<const GeminiRestClient>(config::settings().require_api_key(),
                                                       std::move(options))) {}

std::string VideoPromptService::generate(const std::string& text, const std::string& target,
                                         const CancelProbe& cancelled) const {
    // Checked before the prompt is built, so a run that is already cancelled costs no request.
    if (is_cancelled(cancelled)) {
        throw CancelledError(kIntakeCancelledMessage);
    }
    const std::string prompt = build_video_prompt(text, target);
    GeminiGenerateRequest request = GeminiGenerateRequest::text_prompt(model_, prompt);
    request.model_setting = "REWRITE_MODEL";
    const auto response = client_->generate_content(request);
    // A cancel that arrives during the request takes effect here: the finished answer is dropped,
    // and since this throws, generate_and_save writes no file.
    if (is_cancelled(cancelled)) {
        throw CancelledError(kIntakeCancelledMessage);
    }
    return read_gemini_text_answer(response, {"Gemini returned empty response for video prompt",
                                              "Gemini returned no candidates for video prompt",
                                              "Gemini produced empty video prompt"});
}

std::filesystem::path VideoPromptService::generate_and_save(const std::string& text,
                                                            const std::string& target,
                                                            const std::filesystem::path& output_dir,
                                                            const CancelProbe& cancelled) const {
    std::string answer = generate(text, target, cancelled);
#ifdef _WIN32
    // Existing CRLF pairs are first reduced to LF, then every LF is expanded. Without the first
    // step an answer that already holds "\r\n" would end up with "\r\r\n".
    answer = utf8::replace_all(utf8::replace_all(answer, "\r\n", "\n"), "\n", "\r\n");
#endif
    std::filesystem::create_directories(output_dir);
    // `target` is known to be a template key by now, because generate throws for anything else;
    // "comfy_ui" gives "prompt_comfy_ui.txt".
    const std::filesystem::path path = output_dir / ("prompt_" + target + ".txt");
    write_file_atomic(path, answer);
    return path;
}

}  // namespace quillsong
