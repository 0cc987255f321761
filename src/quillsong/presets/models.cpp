#include "quillsong/presets/models.h"

#include "quillsong/common/utf8.h"

namespace quillsong::presets::models {

const std::vector<SpeechModel>& speech_models() {
    static const std::vector<SpeechModel> table = {
        // The 3.8 speech models take speechConfig.languageCode and the Voices API's designed
        // voices (their "Voice design" page names both models), and two speakers per request
        // (the supported-models table of the speech generation guide).
        {.id = "gemini-3.8-flash-tts",
         .status = ModelStatus::GA,
         .generation = SpeechGeneration::VERBATIM,
         .tags = TagSyntax::ANGLE,
         .answer = AnswerFormat::WAV,
         .language_code = true,
         .designed_voices = true,
         .two_speakers = true},
        {.id = "gemini-3.8-flash-lite-tts",
         .status = ModelStatus::GA,
         .generation = SpeechGeneration::VERBATIM,
         .tags = TagSyntax::ANGLE,
         .answer = AnswerFormat::WAV,
         .language_code = true,
         .designed_voices = true,
         .two_speakers = true},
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
        // Since 18 September 2026 the 2.5 models are served only to projects that used them
        // before; a new project's key gets 403 PERMISSION_DENIED (or 404).
        {.id = "gemini-2.5-flash-preview-tts",
         .status = ModelStatus::RESTRICTED,
         .generation = SpeechGeneration::INSTRUCTIONS,
         .replacement = "gemini-3.8-flash-tts",
         .tags = TagSyntax::SQUARE,
         .answer = AnswerFormat::PCM,
         .accepts_sampling = true,
         .voice_field = false},
        {.id = "gemini-2.5-pro-preview-tts",
         .status = ModelStatus::RESTRICTED,
         .generation = SpeechGeneration::INSTRUCTIONS,
         .replacement = "gemini-3.8-flash-tts",
         .tags = TagSyntax::SQUARE,
         .answer = AnswerFormat::PCM,
         .accepts_sampling = true,
         .voice_field = false},
    };
    return table;
}

// Text models as of January 2027 (Gemini API models, changelog and deprecations pages).
//
// Defaults, one per use (each use's setting names the model):
// - TEXT_MODEL (adaptation, image text, transcription) and LISTEN_MODEL (the listening check):
//   gemini-3.8-flash. Reading Khmer from images and audio is a multimodal task where every
//   wrong word reaches the narration (or, in the listening check, costs a needless speech
//   re-take, which is dearer than the text request); the strongest current Flash model.
// - REWRITE_MODEL (the narration rewrite, video prompts): gemini-3.5-flash-lite. A text-to-text
//   task the Flash-Lite line has always served; the cheapest and fastest current model (minimal
//   thinking by default), so the rewrite does not hold up the run it precedes.
// Google's advice for new projects is the same pair: "use 3.5 Flash-Lite or 3.8 Flash".
// Sampling parameters are deprecated from the 3.6 models on (accepts_sampling false).
const std::vector<TextModel>& text_models() {
    static const std::vector<TextModel> table = {
        {.id = "gemini-3.8-flash",
         .status = ModelStatus::GA,
         .default_for = {TextUse::ADAPTATION, TextUse::OCR, TextUse::TRANSCRIPTION,
                         TextUse::LISTENING}},
        {.id = "gemini-3.6-flash", .status = ModelStatus::GA},
        {.id = "gemini-3.5-flash-lite",
         .status = ModelStatus::GA,
         .default_for = {TextUse::REWRITE, TextUse::VIDEO_PROMPTS},
         .accepts_sampling = true},
        {.id = "gemini-3.1-flash-lite", .status = ModelStatus::GA, .accepts_sampling = true},
        // Still answering, but the API routes the requests to the newer model.
        {.id = "gemini-3.7-flash",
         .status = ModelStatus::ROUTED,
         .replacement = "gemini-3.8-flash"},
        {.id = "gemini-3.5-flash",
         .status = ModelStatus::ROUTED,
         .replacement = "gemini-3.6-flash"},
        // Shut down on 25 May 2026.
        {.id = "gemini-3.1-flash-lite-preview",
         .status = ModelStatus::SHUT_DOWN,
         .replacement = "gemini-3.1-flash-lite",
         .accepts_sampling = true},
        // Served since 18 September 2026 only to projects that used them before.
        {.id = "gemini-2.5-flash",
         .status = ModelStatus::RESTRICTED,
         .replacement = "gemini-3.8-flash",
         .accepts_sampling = true},
        {.id = "gemini-2.5-flash-lite",
         .status = ModelStatus::RESTRICTED,
         .replacement = "gemini-3.5-flash-lite",
         .accepts_sampling = true},
        {.id = "gemini-2.5-pro",
         .status = ModelStatus::RESTRICTED,
         .replacement = "gemini-3.8-flash",
         .accepts_sampling = true},
    };
    return table;
}

namespace {

std::string bare_id(std::string_view id) {
    std::string trimmed = utf8::trim(id);
    if (trimmed.rfind("models/", 0) == 0) {
        trimmed = trimmed.substr(7);
    }
    return trimmed;
}

// TEXT_MODEL's uses first: a setting names the default of its first use.
constexpr std::array<TextUse, 6> kUses = {TextUse::ADAPTATION,    TextUse::OCR,
                                          TextUse::TRANSCRIPTION, TextUse::REWRITE,
                                          TextUse::VIDEO_PROMPTS, TextUse::LISTENING};

std::string_view default_of_setting(std::string_view setting) {
    for (const TextUse use : kUses) {
        if (text_model_setting(use) == setting) {
            return default_text_model(use);
        }
    }
    return default_text_model(TextUse::ADAPTATION);
}

std::string choice_of(const TextModel& model, std::string_view setting) {
    return std::string(model.replacement.empty() ? default_of_setting(setting) : model.replacement);
}

}  // namespace

TextModel text_model(std::string_view id) {
    const std::string wanted = bare_id(id);
    for (const TextModel& model : text_models()) {
        if (model.id == wanted) {
            return model;
        }
    }
    return TextModel{.known = false};
}

std::string_view default_text_model(TextUse use) {
    for (const TextModel& model : text_models()) {
        for (const TextUse served : model.default_for) {
            if (served == use) {
                return model.id;
            }
        }
    }
    return text_models().front().id;
}

std::string_view text_model_setting(TextUse use) {
    switch (use) {
        case TextUse::REWRITE:
        case TextUse::VIDEO_PROMPTS:
            return "REWRITE_MODEL";
        case TextUse::LISTENING:
            return "LISTEN_MODEL";
        case TextUse::ADAPTATION:
        case TextUse::OCR:
        case TextUse::TRANSCRIPTION:
            break;
    }
    return "TEXT_MODEL";
}

std::string text_model_notice(std::string_view id, std::string_view setting) {
    const std::string trimmed = bare_id(id);
    const TextModel model = text_model(trimmed);
    const std::string set = std::string(setting) + "=" + choice_of(model, setting);
    switch (model.status) {
        case ModelStatus::GA:
        case ModelStatus::PREVIEW:
            return {};
        case ModelStatus::ROUTED:
            return std::string(setting) + " names " + trimmed +
                   ", which the Gemini API now answers with " + std::string(model.replacement) +
                   "; set " + set + ".";
        case ModelStatus::SHUT_DOWN:
            return std::string(setting) + " names " + trimmed + ", which was shut down; set " +
                   set + ".";
        case ModelStatus::RESTRICTED:
            return std::string(setting) + " names " + trimmed +
                   ", which new projects cannot use (only projects that used it before); set " +
                   set + " if requests fail.";
        case ModelStatus::LEGACY:
            return std::string(setting) + " names " + trimmed + ", an older model; set " + set +
                   ".";
        case ModelStatus::UNKNOWN:
            break;
    }
    return std::string(setting) + " names " + trimmed +
           ", a model the studio's catalogue does not know; the default is " +
           std::string(default_of_setting(setting)) + ".";
}

SpeechModel speech_model(std::string_view id) {
    const std::string wanted = utf8::trim(id);
    for (const SpeechModel& model : speech_models()) {
        // The match is exact and case-sensitive; only surrounding whitespace is forgiven.
        if (model.id == wanted) {
            return model;
        }
    }
    // The id stays empty, so a caller that needs it in a request or warning must keep its own
    // string.
    return SpeechModel{.known = false};
}

std::string suggested_speech_model(std::string_view id) {
    const SpeechModel model = speech_model(id);
    return std::string(model.replacement.empty() ? kDefaultSpeechModel : model.replacement);
}

std::string unavailable_speech_model_message(std::string_view id) {
    const std::string trimmed = utf8::trim(id);
    std::string suggestion = suggested_speech_model(trimmed);
    // This happens when the id is the default itself, since it has no replacement and falls back
    // to its own name. For "gemini-3.8-flash-tts" the loop then picks "gemini-3.8-flash-lite-tts",
    // while "gemini-2.5-pro-preview-tts" skips the loop and suggests the default.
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
    const std::string trimmed = bare_id(id);
    const TextModel model = text_model(trimmed);
    const std::string choose =
        "Choose " + choice_of(model, setting) + " (" + std::string(setting) + ").";
    if (model.status == ModelStatus::RESTRICTED) {
        return "The text model " + trimmed +
               " is not available to this project (it is kept for projects that used it "
               "before). " +
               choose;
    }
    return "The text model " + trimmed + " is no longer available. " + choose;
}

std::string restricted_speech_model_message(std::string_view id) {
    const std::string trimmed = utf8::trim(id);
    return "The speech model " + trimmed +
           " is not available to this project (it is kept for projects that used it before). "
           "Choose " +
           suggested_speech_model(trimmed) + " (Settings, --model, or DEFAULT_MODEL).";
}

bool is_restricted_model(std::string_view id) {
    return text_model(id).status == ModelStatus::RESTRICTED ||
           speech_model(bare_id(id)).status == ModelStatus::RESTRICTED;
}

}  // namespace quillsong::presets::models
