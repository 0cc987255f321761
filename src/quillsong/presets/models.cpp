#include "quillsong/presets/models.h"

#include "quillsong/common/utf8.h"

namespace quillsong::presets::models {

const std::vector<SpeechModel>& speech_models() {
    static const std::vector<SpeechModel> table = {
        {.id = "gemini-3.8-flash-tts",
         .status = ModelStatus::GA,
         .generation = SpeechGeneration::VERBATIM,
         .tags = TagSyntax::ANGLE,
         .answer = AnswerFormat::WAV},
        {.id = "gemini-3.8-flash-lite-tts",
         .status = ModelStatus::GA,
         .generation = SpeechGeneration::VERBATIM,
         .tags = TagSyntax::ANGLE,
         .answer = AnswerFormat::WAV},
        // The only speech model whose documentation lists the Batch API as supported; the 3.8
        // models' pages list generateContent and streamGenerateContent only.
        {.id = "gemini-3.1-flash-tts-preview",
         .status = ModelStatus::PREVIEW,
         .generation = SpeechGeneration::INSTRUCTIONS,
         .replacement = "gemini-3.8-flash-lite-tts",
         .tags = TagSyntax::SQUARE,
         .answer = AnswerFormat::PCM,
         .accepts_sampling = true,
         .voice_field = false,
         .batch_api = true},
        {.id = "gemini-2.5-flash-preview-tts",
         .status = ModelStatus::LEGACY,
         .generation = SpeechGeneration::INSTRUCTIONS,
         .replacement = "gemini-3.8-flash-tts",
         .tags = TagSyntax::SQUARE,
         .answer = AnswerFormat::PCM,
         .accepts_sampling = true,
         .voice_field = false},
        {.id = "gemini-2.5-pro-preview-tts",
         .status = ModelStatus::LEGACY,
         .generation = SpeechGeneration::INSTRUCTIONS,
         .replacement = "gemini-3.8-flash-tts",
         .tags = TagSyntax::SQUARE,
         .answer = AnswerFormat::PCM,
         .accepts_sampling = true,
         .voice_field = false},
    };
    return table;
}

const std::vector<TextModel>& text_models() {
    static const std::vector<TextModel> table = {
        {.id = "gemini-2.5-flash",
         .status = ModelStatus::GA,
         .default_for = {TextUse::ADAPTATION, TextUse::OCR, TextUse::TRANSCRIPTION}},
        {.id = "gemini-3.1-flash-lite-preview",
         .status = ModelStatus::PREVIEW,
         .default_for = {TextUse::REWRITE, TextUse::VIDEO_PROMPTS}},
    };
    return table;
}

SpeechModel speech_model(std::string_view id) {
    const std::string wanted = utf8::trim(id);
    for (const SpeechModel& model : speech_models()) {
        if (model.id == wanted) {
            return model;
        }
    }
    return SpeechModel{.known = false};
}

std::string suggested_speech_model(std::string_view id) {
    const SpeechModel model = speech_model(id);
    return std::string(model.replacement.empty() ? kDefaultSpeechModel : model.replacement);
}

std::string unavailable_speech_model_message(std::string_view id) {
    const std::string trimmed = utf8::trim(id);
    std::string suggestion = suggested_speech_model(trimmed);
    if (suggestion == trimmed) {
        // The default itself is gone: name the other current model.
        for (const SpeechModel& model : speech_models()) {
            if (model.status == ModelStatus::GA && model.id != trimmed) {
                suggestion = std::string(model.id);
                break;
            }
        }
    }
    return "The speech model " + trimmed + " is no longer available. Choose " + suggestion +
           " (Settings, --model, or DEFAULT_MODEL).";
}

std::string unavailable_text_model_message(std::string_view id, std::string_view setting) {
    const std::string trimmed = utf8::trim(id);
    for (const TextModel& model : text_models()) {
        if (model.id == trimmed && !model.replacement.empty()) {
            return "The text model " + trimmed + " is no longer available. Choose " +
                   std::string(model.replacement) + " (" + std::string(setting) + ").";
        }
    }
    return "The text model " + trimmed + " is no longer available. Choose another model with " +
           std::string(setting) + ".";
}

}  // namespace quillsong::presets::models
