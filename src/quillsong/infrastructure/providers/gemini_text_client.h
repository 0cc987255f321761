#pragma once

// GeminiTextClient: asks a Gemini text model to rewrite whatever the user typed or imported
// (Khmer and English mixed, markdown, bullets, emojis) into clean Khmer narration that the speech
// pipeline can read aloud. The rewrite-then-speak workflow (RunWorkflow) uses it.
//
// Also the one rule every text answer of the intake services is read by
// (read_gemini_text_answer): the answer's text when it holds more than whitespace, else the texts
// of the first candidate's parts joined; each caller names its own three failure messages.
//
// The request is one generateContent call with the model and the prompt as one plain text,
// nothing else. It runs on the calling thread and is not interrupted: the probe is read before
// and after it only, so a stop during the request takes effect when the answer arrives (the
// answer is then dropped).
//
// Errors: RuntimeError (the missing-key message at construction, the answer faults below, API and
// network errors of the REST layer, unchanged); CancelledError "Cancelled.".
//
// Threads: a client is built for one workflow run; its calls are const and may run on any thread.

#include "quillsong/common/cancel.h"
#include "quillsong/infrastructure/providers/gemini_rest_client.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillsong {

// The cancellation message of the intake services.
inline constexpr const char* kIntakeCancelledMessage = "Cancelled.";

// The default text model of the narration rewrite and the video prompts (REWRITE_MODEL).
inline constexpr const char* kFlashLiteModel = "gemini-3.5-flash-lite";

// The three failures of reading a text answer, in the words of the caller.
struct GeminiAnswerMessages {
    const char* empty_response;  // no answer object at all
    const char* no_candidates;   // no usable text and no candidates
    const char* empty_text;      // no text in the first candidate's parts
};

// The answer's text, trimmed: the response's text when it holds more than whitespace, otherwise
// the first candidate's part texts joined without separator. Throws RuntimeError with one of the
// three messages when there is no text.
std::string read_gemini_text_answer(const std::optional<GeminiGenerateResponse>& response,
                                    const GeminiAnswerMessages& messages);

// One request to the text model `model` (a TEXT_MODEL use) with `key`, at the Gemini base
// address of the environment: `prompt` in, the answer's text out; `empty_text` is the message of
// an answer without text. Errors as read_gemini_text_answer and the REST layer give them.
std::string ask_gemini_text_model(const std::string& key, const std::string& model,
                                  const std::string& prompt, const char* empty_text);

// The rewrite prompt around the user's text, trimmed as a whole.
std::string build_rewrite_prompt(std::string_view user_text);

class GeminiTextClient {
  public:
    // Takes the key from the settings (require_api_key): without one, the missing-key
    // RuntimeError and no object. `options` reach the REST layer (base address, time-outs).
    explicit GeminiTextClient(std::string model, GeminiClientOptions options = {});

    // The user's text rewritten as Khmer narration, trimmed. Throws CancelledError "Cancelled."
    // when the probe says stop before or after the request; RuntimeError "Flash-Lite returned
    // empty response", "Flash-Lite returned no candidates" or "Flash-Lite produced empty rewrite"
    // for an answer without text.
    std::string rewrite_to_tts_ready_khmer(const std::string& user_text,
                                           const CancelProbe& cancelled = {}) const;

    const std::string& model() const { return model_; }

  private:
    std::string model_;
    std::shared_ptr<const GeminiRestClient> client_;
};

}  // namespace quillsong
