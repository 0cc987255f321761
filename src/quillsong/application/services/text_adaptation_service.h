#pragma once

// TextAdaptationService: turns a raw transcript (text read from an image, or transcribed audio and
// video) into clean text in the one language the user selected: Khmer ("km"), Thai ("th") or
// English ("en"). It checks by character ranges that the answer really is in that language and
// asks once more, with stricter wording, when it is not.
//
//   TextAdaptationService adaptation;
//   std::string clean = adaptation.adapt_transcribed_text(transcript, {"th"});
//
// Each request is one generateContent call to TEXT_MODEL (by default "gemini-3.8-flash") with
// the prompt as one plain text. Every request builds its own REST client with the API key current
// at that moment.
//
// Errors: RuntimeError for the missing key, for an answer without text (see the messages below;
// such an error ends the adaptation at once) and "Gemini adaptation did not produce the requested
// target language: <code>" after two answers in the wrong language; REST-layer errors unchanged.
//
// Threads: stateless; may be used from any thread. It creates no threads.

#include "quillsong/infrastructure/providers/gemini_rest_client.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong {

// The text model of adaptation, image text recognition and transcription.
inline constexpr const char* kIntakeTextModel = "gemini-3.8-flash";

// "Khmer", "Thai" or "English" for "km", "th", "en"; any other code comes back as it is.
std::string language_display_name(std::string_view code);

class TextAdaptationService {
  public:
    // `options` reach the REST layer (base address, time-outs); the defaults are the studio's.
    explicit TextAdaptationService(GeminiClientOptions options = {});

    // The transcript in the target language of `languages` (see below). Without a target the
    // text comes back unchanged and nothing is sent.
    std::string adapt_transcribed_text(const std::string& text,
                                       const std::vector<std::string>& languages = {}) const;

    // The exact selection "km", "th", "en" (all languages) gives none; otherwise the first code
    // that is "en", "km" or "th"; none when there is no such code (an empty selection too).
    static std::optional<std::string> target_language_for_transcribed_text(
        const std::vector<std::string>& languages);

    // The adaptation prompt for a target; `strict` is the wording of the second request. Throws
    // InvalidArgumentError "Unsupported target language: <code>" for a code without a template.
    static std::string build_prompt(const std::string& text, const std::string& target_lang,
                                    bool strict);

    // The language check of an answer (blank answers fail; "km" and "th" need one character of
    // their script; "en" needs a Latin letter and no Khmer or Thai character; other codes pass).
    static bool matches_target_language(std::string_view answer, std::string_view target_lang);

  private:
    std::string request(const std::string& prompt) const;

    GeminiClientOptions options_;
};

}  // namespace quillsong
