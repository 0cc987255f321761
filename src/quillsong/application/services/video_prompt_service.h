#pragma once

// VideoPromptService: asks a Gemini text model to turn a narration into prompts for a video or
// image generation tool. Two targets: "google_flow" (Google Flow / Veo) and "comfy_ui" (ComfyUI,
// Stable Diffusion). generate_and_save writes the answer as "prompt_<target>.txt" in a folder
// (the data folder's "prompts" sub-folder for the desktop runs).
//
//   VideoPromptService service;  // REWRITE_MODEL, by default "gemini-3.5-flash-lite"
//   auto path = service.generate_and_save(narration, "google_flow", user_data::prompts_dir());
//
// The request is one generateContent call with the model and the filled template as one plain
// text; it runs on the calling thread and is not interrupted. The probe is read before and after.
//
// Errors: InvalidArgumentError "Unknown prompt target: <target>" (before any request);
// CancelledError "Cancelled."; RuntimeError "Gemini returned empty response for video prompt",
// "Gemini returned no candidates for video prompt", "Gemini produced empty video prompt"; the
// missing-key message at construction; REST-layer and file errors unchanged. Nothing is written
// when generation fails.
//
// Threads: one service per target; the desktop runs the two targets at the same time as the
// synthesis run, on pool threads. They share nothing.

#include "quillsong/common/cancel.h"
#include "quillsong/infrastructure/providers/gemini_rest_client.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quillsong {

// The templates by target; each holds the placeholder "{text}" once, at its end.
const std::map<std::string, std::string>& PROMPT_TEMPLATES();

// The template of `target` with the narration put in place of "{text}", literally (braces in the
// narration are not interpreted). InvalidArgumentError for an unknown target.
std::string build_video_prompt(const std::string& text, const std::string& target);

class VideoPromptService {
  public:
    // `model` absent: REWRITE_MODEL (by default "gemini-3.5-flash-lite"). The key is read now
    // (require_api_key).
    explicit VideoPromptService(std::optional<std::string> model = std::nullopt,
                                GeminiClientOptions options = {});

    // The generated prompt, trimmed.
    std::string generate(const std::string& text, const std::string& target,
                         const CancelProbe& cancelled = {}) const;

    // generate, then "prompt_<target>.txt" in `output_dir` (created with its parents), written
    // atomically as UTF-8 with the platform's line endings, replacing an older file. Returns the
    // file's path.
    std::filesystem::path generate_and_save(const std::string& text, const std::string& target,
                                            const std::filesystem::path& output_dir,
                                            const CancelProbe& cancelled = {}) const;

    const std::string& model() const { return model_; }

  private:
    std::string model_;
    std::shared_ptr<const GeminiRestClient> client_;
};

}  // namespace quillsong
