#pragma once

// "Design voices for the cast": gives every character of a cast a designed voice of its own.
//
// For each character whose voice is not a designed one yet (empty, or a prebuilt name), one
// stored voice is designed with the Voices API from the character's description and gender and
// the story's language; the voice is kept in the designed-voice store (with its sample WAV in the
// store's folder) and its "voice_..." id becomes the character's voice in the cast. Characters
// that already speak with a designed voice keep it. The narrator is left as it is.
//
//   const GeminiVoicesClient voices(key);
//   const CastVoiceDesigner designer(voices, DesignedVoiceStore());
//   const std::string language = story_language_code(story_text);
//   for (const CastVoiceDesign& done : designer.design(cast, language, model)) { ... }
//
// The cast is changed one character at a time, and `on_each` is called after each character
// (designed or kept) with the cast as it stands, so a caller can write the cast file at once: a
// stop or a failure part way loses none of the voices already made.
//
// Errors: the Voices API's errors unchanged (GeminiApiError, RuntimeError, CancelledError), the
// store's file errors; the service does not catch. Threads: any one thread per call; the client
// and the store are only read or called, never kept beyond the call.

#include "quillsong/application/services/cast_service.h"
#include "quillsong/common/cancel.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillsong {
class GeminiVoicesClient;
class DesignedVoiceStore;
}  // namespace quillsong

namespace quillsong::application {

// What happened to one character's voice.
struct CastVoiceDesign {
    std::string character;
    std::string voice;        // the character's designed voice id ("voice_...")
    bool designed = false;    // true: made now; false: the character had a designed voice
    std::string sample_path;  // the kept sample WAV of a voice made now (may be empty)
};

// Whether `voice` is a designed voice's id rather than a prebuilt name.
bool is_designed_voice(std::string_view voice);

// The BCP-47 code of a story's language from its letters ("km-KH" for Khmer, "en-US" for
// English); empty for a mixed text, whose voices the API designs for no one language.
std::string story_language_code(std::string_view text);

// The language code of the cast's quoted lines (story_language_code of their texts): what its
// characters' voices speak.
std::string cast_language_code(const Cast& cast);

// The persona a character's voice is designed from: the character's name, gender and
// description, and the language the voice speaks ("km-KH", "en-US" or empty).
std::string character_voice_prompt(const CastCharacter& character, std::string_view language_code);

class CastVoiceDesigner {
  public:
    CastVoiceDesigner(const GeminiVoicesClient& voices, const DesignedVoiceStore& store);

    // Designs the missing voices of `cast` (see above), speaking `language_code` ("km-KH",
    // "en-US"; empty: the API's choice), with the speech model `model` (empty: the API's
    // choice). One entry per character, in the cast's order.
    std::vector<CastVoiceDesign> design(
        Cast& cast, const std::string& language_code, const std::string& model,
        const CancelProbe& cancelled = {},
        const std::function<void(const CastVoiceDesign&, const Cast&)>& on_each = {}) const;

  private:
    const GeminiVoicesClient& voices_;
    const DesignedVoiceStore& store_;
};

}  // namespace quillsong::application
