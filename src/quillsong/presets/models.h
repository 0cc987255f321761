#pragma once

// The Gemini models the studio knows: one table for the speech models and one for the text
// models. Everything that differs between models - how a speech request is laid out, what the
// answer holds, whether the model is still served and what replaces it - is read from here, so a
// model change is a change of this table, not of the code that builds requests.
//
// Speech models come in two generations:
// - `instructions` models read a prompt that holds direction and then the transcript ("TRANSCRIPT:"
//   as the last block); they answer raw PCM16 (audio/L16;codec=pcm;rate=24000).
// - `verbatim` models speak every word of every text part. The transcript goes alone into the
//   text part, delivery direction into the part's speech_metadata.style, the voice into
//   speechConfig.voiceConfig.voice; sampling parameters are refused; the answer is a whole WAV.
// An id that is not in the table is allowed and treated as `verbatim`, so instructions are never
// read aloud by a model we do not know; `known` is false for it and callers warn.
//
//   const SpeechModel& model = models::speech_model("gemini-3.8-flash-tts");
//   if (model.generation == SpeechGeneration::VERBATIM) { ... }
//   models::unavailable_speech_model_message("gemini-2.5-pro-preview-tts");
//
// Entries are compile-time constants; safe to read from any thread.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillsong/domain/value_objects/enum_text.h"

namespace quillsong::presets::models {

// GA: served and current. PREVIEW: served, may change or go. LEGACY: served for now, a newer
// model replaces it. RESTRICTED: served only to projects that used it before the restriction (a
// new project's key is refused). ROUTED: the id still answers, but a newer model (the
// replacement) answers in its place. SHUT_DOWN: no longer served at all. UNKNOWN: not in the
// table.
enum class ModelStatus { GA, PREVIEW, LEGACY, RESTRICTED, ROUTED, SHUT_DOWN, UNKNOWN };
enum class SpeechGeneration { VERBATIM, INSTRUCTIONS };
// How inline vocal tags are written: none, "[short pause]" or "<short pause>".
enum class TagSyntax { NONE, SQUARE, ANGLE };
enum class AnswerFormat { PCM, WAV };
// What a text model is used for; each use has its own setting.
// LISTENING is the listening check: each take transcribed and compared with its text.
enum class TextUse { REWRITE, ADAPTATION, OCR, TRANSCRIPTION, VIDEO_PROMPTS, LISTENING };

}  // namespace quillsong::presets::models

namespace quillsong {

template <>
struct EnumTags<presets::models::ModelStatus> {
    using S = presets::models::ModelStatus;
    static constexpr std::string_view name = "ModelStatus";
    static constexpr std::array<std::pair<S, std::string_view>, 7> tags{{
        {S::GA, "ga"},
        {S::PREVIEW, "preview"},
        {S::LEGACY, "legacy"},
        {S::RESTRICTED, "restricted"},
        {S::ROUTED, "routed"},
        {S::SHUT_DOWN, "shut_down"},
        {S::UNKNOWN, "unknown"},
    }};
};

template <>
struct EnumTags<presets::models::SpeechGeneration> {
    using G = presets::models::SpeechGeneration;
    static constexpr std::string_view name = "SpeechGeneration";
    static constexpr std::array<std::pair<G, std::string_view>, 2> tags{{
        {G::VERBATIM, "verbatim"},
        {G::INSTRUCTIONS, "instructions"},
    }};
};

template <>
struct EnumTags<presets::models::TagSyntax> {
    using T = presets::models::TagSyntax;
    static constexpr std::string_view name = "TagSyntax";
    static constexpr std::array<std::pair<T, std::string_view>, 3> tags{{
        {T::NONE, "none"},
        {T::SQUARE, "square"},
        {T::ANGLE, "angle"},
    }};
};

template <>
struct EnumTags<presets::models::AnswerFormat> {
    using A = presets::models::AnswerFormat;
    static constexpr std::string_view name = "AnswerFormat";
    static constexpr std::array<std::pair<A, std::string_view>, 2> tags{{
        {A::PCM, "pcm"},
        {A::WAV, "wav"},
    }};
};

template <>
struct EnumTags<presets::models::TextUse> {
    using U = presets::models::TextUse;
    static constexpr std::string_view name = "TextUse";
    static constexpr std::array<std::pair<U, std::string_view>, 6> tags{{
        {U::REWRITE, "rewrite"},
        {U::ADAPTATION, "adaptation"},
        {U::OCR, "ocr"},
        {U::TRANSCRIPTION, "transcription"},
        {U::VIDEO_PROMPTS, "video_prompts"},
        {U::LISTENING, "listening"},
    }};
};

}  // namespace quillsong

namespace quillsong::presets::models {

// The studio's default speech model (DEFAULT_MODEL overrides it).
inline constexpr std::string_view kDefaultSpeechModel = "gemini-3.8-flash-tts";
// Longest speech_metadata.style a verbatim request carries, in characters.
inline constexpr std::size_t kMaxStyleChars = 1000;

struct SpeechModel {
    std::string_view id;
    ModelStatus status = ModelStatus::UNKNOWN;
    SpeechGeneration generation = SpeechGeneration::VERBATIM;
    std::string_view replacement;  // the model to move to; empty when none is named
    TagSyntax tags = TagSyntax::NONE;
    AnswerFormat answer = AnswerFormat::WAV;
    int input_token_limit = 8192;
    bool accepts_sampling = false;  // temperature / topP / topK in generationConfig
    // The voice as speechConfig.voiceConfig.voice (current models) rather than
    // voiceConfig.prebuiltVoiceConfig.voiceName.
    bool voice_field = true;
    // Whether the Gemini Batch API takes jobs for the model (batchGenerateContent). Set only where
    // the model's documentation lists the Batch API among its capabilities.
    bool batch_api = false;
    // Whether speechConfig.languageCode is taken (a BCP-47 code such as "km-KH"). Set where the
    // model's documentation lists the field.
    bool language_code = false;
    // Whether the Voices API's designed voices ("voice_..." ids) speak with this model.
    bool designed_voices = false;
    // Whether one request may speak two speakers: speechConfig.multiSpeakerVoiceConfig with
    // exactly two speakerVoiceConfigs, one text part per turn naming its speaker in
    // speech_metadata.speaker. Set where the model's documentation lists multi-speaker speech.
    bool two_speakers = false;
    bool known = true;  // false for an id outside the table
};

struct TextModel {
    std::string_view id;
    ModelStatus status = ModelStatus::UNKNOWN;
    // The model to choose instead: the one a ROUTED id is answered by, the successor of a
    // SHUT_DOWN or RESTRICTED one. Empty for current models.
    std::string_view replacement;
    std::vector<TextUse> default_for;  // the uses whose setting defaults to this model
    // temperature / topP / topK in generationConfig; deprecated from the 3.6 models on, so they
    // are left out of requests to models that do not take them.
    bool accepts_sampling = false;
    bool known = true;  // false for an id outside the table
};

// The speech models, newest first.
const std::vector<SpeechModel>& speech_models();
// The text models.
const std::vector<TextModel>& text_models();

// The entry of `id` (trimmed); an id outside the table gives a `verbatim` entry with
// status UNKNOWN, `known` false and no replacement (its id is not kept: see `id` of the caller).
SpeechModel speech_model(std::string_view id);

// The entry of `id` (trimmed, a "models/" prefix dropped); an id outside the table gives status
// UNKNOWN, `known` false, no sampling parameters.
TextModel text_model(std::string_view id);

// The model a use's setting defaults to ("gemini-3.8-flash" for transcription).
std::string_view default_text_model(TextUse use);

// The setting that chooses the model of a use: "REWRITE_MODEL" (rewrite, video prompts),
// "LISTEN_MODEL" (listening), "TEXT_MODEL" (adaptation, image text, transcription).
std::string_view text_model_setting(TextUse use);

// What to tell a user whose setting names `id`, or empty when the model is current: a routed id
// ("... is now answered by gemini-3.8-flash; set TEXT_MODEL=gemini-3.8-flash"), a shut-down or
// restricted one, an id outside the table.
std::string text_model_notice(std::string_view id, std::string_view setting);

// The model to suggest instead of `id`: its replacement, else the default speech model.
std::string suggested_speech_model(std::string_view id);

// "The speech model X is no longer available. Choose Y (Settings, --model, or DEFAULT_MODEL)."
std::string unavailable_speech_model_message(std::string_view id);

// The message of a text request the API refused because the model is not served to this key
// (404, or 403 PERMISSION_DENIED for a restricted one): always names the model to choose (the
// entry's replacement, else the setting's default) and the setting to change.
//   "The text model gemini-2.5-flash is not available to this project (the 2.5 models are kept
//    for projects that used them before). Choose gemini-3.8-flash (TEXT_MODEL)."
//   "The text model X is no longer available. Choose Y (SETTING)."
std::string unavailable_text_model_message(std::string_view id, std::string_view setting);

// The same for a speech model refused with 403 PERMISSION_DENIED because it is restricted.
std::string restricted_speech_model_message(std::string_view id);

// Whether a 403 PERMISSION_DENIED for this model means it is not served to the key's project.
bool is_restricted_model(std::string_view id);

}  // namespace quillsong::presets::models
