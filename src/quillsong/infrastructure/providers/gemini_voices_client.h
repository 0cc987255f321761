#pragma once

// GeminiVoicesClient: the Gemini API's Voices API (/v1beta/voices), over the one HTTP exchange
// the other Gemini clients use (same base address, key header, retries and error messages).
//
// - list(filter): the key's custom voices (newest first), then the prebuilt catalogue, every page
//   read (page_size / page_token until next_page_token is empty), filtered by the API with
//   language_code, gender, accent, type and search.
// - design(request): POST with store: true and a "prompted" voice (display name, description as
//   prompted.input, optional model, gender and language code): a persistent voice whose
//   "voice_..." id speaks where a prebuilt name goes (speechConfig.voiceConfig.voice), with a
//   sample WAV (sample_audio, decoded).
// - get(id), remove(id): GET / DELETE /v1beta/voices/{id}.
//
//   GeminiVoicesClient voices(key);
//   for (const GeminiVoice& voice : voices.list({.language_code = "km"})) { ... }
//   GeminiVoice made = voices.design({.display_name = "Narrator", .description = "..."});
//
// Errors: GeminiApiError for HTTP errors (a 404 for an id names the voice), RuntimeError for
// unreadable answers or a design answer without an id, InvalidArgumentError for an id that could
// change the path, CancelledError for a stop.
//
// Threads: calls are const; one object may be used from several threads.

#include "quillsong/common/cancel.h"
#include "quillsong/infrastructure/providers/gemini_rest_client.h"

#include <memory>
#include <string>
#include <vector>

namespace quillsong {

// A voice of the Voices API: a custom one (type "prompted", id "voice_...") or a prebuilt one.
struct GeminiVoice {
    std::string id;    // what speechConfig.voiceConfig.voice takes
    std::string type;  // "prompted", "prebuilt", ...
    std::string display_name;
    std::string description;
    std::string gender;
    std::string language_code;
    std::string accent;
    std::string model;
    std::string expire_time;   // custom voices: when they go unless used (UTC text)
    std::string prompt;        // prompted.input: the description a designed voice was made from
    std::string sample_audio;  // decoded bytes of sample_audio.data (a WAV), when sent
    std::string sample_mime_type;

    bool custom() const { return type != "prebuilt"; }
};

struct GeminiVoiceFilter {
    std::string language_code;  // "km", "en", "km-KH", ...
    std::string gender;         // "female", "male", "neutral"
    std::string accent;
    std::string type;    // "prompted", "prebuilt"
    std::string search;  // free text
    int page_size = 100;
};

struct GeminiVoiceDesign {
    std::string display_name;
    std::string description;  // the persona: age, timbre, accent, delivery
    std::string model;        // the speech model to design with; empty: the API's choice
    std::string gender;
    std::string language_code;
};

class GeminiVoicesClient {
  public:
    // Throws InvalidArgumentError for an empty key or an unusable base address.
    explicit GeminiVoicesClient(std::string api_key, GeminiClientOptions options = {});

    std::vector<GeminiVoice> list(const GeminiVoiceFilter& filter = {},
                                  const CancelProbe& cancelled = {}) const;
    GeminiVoice design(const GeminiVoiceDesign& request, const CancelProbe& cancelled = {}) const;
    GeminiVoice get(const std::string& id, const CancelProbe& cancelled = {}) const;
    void remove(const std::string& id, const CancelProbe& cancelled = {}) const;

  private:
    std::shared_ptr<const gemini_detail::GeminiExchange> exchange_;
};

// A voice from the API's JSON (snake or camel case), exposed for the fake and tests.
GeminiVoice parse_gemini_voice(const std::string& body);

}  // namespace quillsong
