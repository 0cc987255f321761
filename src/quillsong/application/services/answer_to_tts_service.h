#pragma once

// AnswerToTTSService: the rewrite-then-speak workflow as one call. It has the text model rewrite
// the user's text into narration-ready Khmer (GeminiTextClient, "gemini-3.1-flash-lite-preview"),
// then runs a whole synthesis run on the rewritten text (SynthesizeTextUseCase).
//
//   AnswerToTTSService service(config::settings());
//   auto [khmer, result] = service.rewrite_then_speak({.user_text = text, .cancelled = probe});
//
// Defaults of the run: voice "puck", pacing "teacher_medium", profile "teacher_strict", language
// "km_teaching" (an empty or absent language runs with "auto"); pronunciation and style pass
// through as given; the command's other fields keep their defaults.
//
// Errors: the missing-key RuntimeError at construction; CancelledError "Cancelled." before and
// after the rewrite; every error of the rewrite and of the synthesis run, unchanged.
//
// Threads: built for one workflow run and used on one worker thread.

#include "quillsong/application/dto/tts_result.h"
#include "quillsong/application/usecases/synthesize_text.h"
#include "quillsong/common/cancel.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/providers/gemini_text_client.h"

#include <optional>
#include <string>
#include <utility>

namespace quillsong {

// The named arguments of rewrite_then_speak; only `user_text` is required.
struct RewriteThenSpeakArgs {
    std::string user_text;
    std::optional<std::string> voice;
    std::optional<std::string> pacing;
    std::optional<std::string> profile;
    std::optional<std::string> language = "km_teaching";
    std::optional<std::string> pronunciation;
    std::optional<std::string> style;
    CancelProbe cancelled;
};

class AnswerToTTSService {
  public:
    // `settings` must outlive the service. `provider_factory` builds the run's speech provider
    // (default: the Gemini speech client); `options` reach the text client's REST layer.
    explicit AnswerToTTSService(config::Settings& settings, ProviderFactory provider_factory = {},
                                GeminiClientOptions options = {});

    // The rewritten Khmer text and the run's result.
    std::pair<std::string, TTSResult> rewrite_then_speak(const RewriteThenSpeakArgs& args);

    // The command a run is given for a rewritten text (see the defaults above).
    static SynthesizeTextCommand command_for(const std::string& rewritten,
                                             const RewriteThenSpeakArgs& args);

  private:
    config::Settings& settings_;
    std::string text_model_;
    GeminiTextClient text_client_;
    SynthesizeTextUseCase use_case_;
};

}  // namespace quillsong
