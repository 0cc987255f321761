/*
 * Rewrites a transcript into one chosen language by asking a text model and testing the script of
 * what comes back. The language selection is first reduced to a single target, and with no target
 * the input is returned without a request. Otherwise a mild prompt is sent, then a strict one if
 * the first answer fails the character check. An answer leaves here only after passing that check;
 * two failures end in an exception. The key and the model name are read from the settings on each
 * request, so the object holds nothing but client options.
 */
#include "quillsong/application/services/text_adaptation_service.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/utf8.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/providers/gemini_text_client.h"

#include <utility>

namespace quillsong {

namespace {

// The block includes digits and signs as well as letters, so "៥" alone already counts as Khmer.
bool is_khmer(char32_t c) {
    return c >= 0x1780 && c <= 0x17FF;
}

bool is_thai(char32_t c) {
    return c >= 0x0E00 && c <= 0x0E7F;
}

// Just the unaccented ASCII letters count, so an answer made of digits and punctuation has no
// Latin character.
bool is_latin(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::string language_display_name(std::string_view code) {
    if (code == "km") {
        return "Khmer";
    }
    if (code == "th") {
        return "Thai";
    }
    if (code == "en") {
        return "English";
    }
    return std::string(code);
}

TextAdaptationService::TextAdaptationService(GeminiClientOptions options)
    : options_(std::move(options)) {}

std::optional<std::string> TextAdaptationService::target_language_for_transcribed_text(
    const std::vector<std::string>& languages) {
    // Vector equality compares order too: {"en", "km", "th"} is not this list, falls through to
    // the loop and gives "en".
    if (languages == std::vector<std::string>{"km", "th", "en"}) {
        return std::nullopt;
    }
    // The order of the selection decides, and unknown codes are stepped over: {"fr", "th", "en"}
    // gives "th".
    for (const auto& code : languages) {
        if (code == "en" || code == "km" || code == "th") {
            return code;
        }
    }
    return std::nullopt;
}

std::string TextAdaptationService::build_prompt(const std::string& text,
                                                const std::string& target_lang, bool strict) {
    // language_display_name returns an unknown code unchanged, so without this test the raw code
    // would end up in the prompt as a language name.
    if (target_lang != "km" && target_lang != "th" && target_lang != "en") {
        throw InvalidArgumentError("Unsupported target language: " + target_lang);
    }
    const std::string name = language_display_name(target_lang);
    std::string prompt = "You are a professional transcription post-editor.\n";
    prompt += "Task: produce natural " + name + " text from the transcript.\n";
    prompt += "Rules:\n";
    prompt += "- Output " + name + " text only\n";
    prompt += "- Preserve original meaning\n";
    if (target_lang != "en") {
        prompt += "- Keep names/brands/technical terms in English when needed\n";
    }
    prompt += "- Remove filler words and obvious ASR noise\n";
    prompt += "- Do not add commentary\n";
    prompt += "\n";
    // The two wordings differ in this rule alone; everything before and after it is the same for
    // both requests.
    if (strict) {
        prompt +=
            "- If the source is not already in the target language, translate it fully into the "
            "target language\n"
            "- Do not keep the source language in the output\n"
            "- If you fail to output the target language, the answer is incorrect\n";
    } else {
        prompt +=
            "- If the source is not already in the target language, translate it into the "
            "target language\n";
    }
    prompt += "\n";
    prompt += "Transcript:\n";
    prompt += text;
    return prompt;
}

bool TextAdaptationService::matches_target_language(std::string_view answer,
                                                    std::string_view target_lang) {
    if (utf8::trim(answer).empty()) {
        return false;
    }
    bool khmer = false;
    bool thai = false;
    bool latin = false;
    // The scan covers the whole answer because a single Khmer or Thai character anywhere rules out
    // "en".
    for (const char32_t c : utf8::decode(answer)) {
        khmer = khmer || is_khmer(c);
        thai = thai || is_thai(c);
        latin = latin || is_latin(c);
    }
    // Presence is enough here, so Khmer text with English names in it passes, in line with the
    // prompt rule that lets such names stay.
    if (target_lang == "km") {
        return khmer;
    }
    if (target_lang == "th") {
        return thai;
    }
    if (target_lang == "en") {
        return latin && !khmer && !thai;
    }
    return true;
}

std::string TextAdaptationService::request(const std::string& prompt) const {
    // A client per request, so each one uses the key current at that moment.
    const GeminiRestClient client(config::settings().require_api_key(), options_);
    GeminiGenerateRequest text_request =
        GeminiGenerateRequest::text_prompt(config::settings().text_model, prompt);
    text_request.model_setting = "TEXT_MODEL";
    const auto response = client.generate_content(text_request);
    return read_gemini_text_answer(response,
                                   {"Gemini returned empty rewrite response for transcribed text.",
                                    "Gemini returned no rewrite candidates for transcribed text.",
                                    "Gemini produced empty rewritten text for transcribed text."});
}

std::string TextAdaptationService::adapt_transcribed_text(
    const std::string& text, const std::vector<std::string>& languages) const {
    const auto target = target_language_for_transcribed_text(languages);
    if (!target) {
        return text;
    }
    // An exception from this request leaves the method at once; the strict request follows only an
    // answer that arrived in the wrong script.
    std::string answer = request(build_prompt(text, *target, false));
    if (matches_target_language(answer, *target)) {
        return answer;
    }
    // The second prompt is built from the original transcript, not from the rejected answer, so
    // errors of the first rewrite are not carried over.
    answer = request(build_prompt(text, *target, true));
    if (matches_target_language(answer, *target)) {
        return answer;
    }
    throw RuntimeError("Gemini adaptation did not produce the requested target language: " +
                       *target);
}

}  // namespace quillsong
