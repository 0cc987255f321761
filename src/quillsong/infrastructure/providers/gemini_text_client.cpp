/*
 * Asks Gemini text models for plain text and reads what comes back. Both request paths, the free
 * function that is handed a key and the class that takes its key from the settings, build a text
 * prompt, call generate_content once and pass the result to read_gemini_text_answer with their own
 * failure messages, so one rule decides what counts as an answer. The class adds a cancellation
 * check on either side of its call.
 */
#include "quillsong/infrastructure/providers/gemini_text_client.h"

#include "quillsong/common/errors.h"
#include "quillsong/common/utf8.h"
#include "quillsong/config/settings.h"

#include <utility>

namespace quillsong {

std::string read_gemini_text_answer(const std::optional<GeminiGenerateResponse>& response,
                                    const GeminiAnswerMessages& messages) {
    if (!response) {
        throw RuntimeError(messages.empty_response);
    }
    // The answer's own text comes first; the candidate walk below only decides which failure to
    // report when it is blank.
    std::string text = utf8::trim(response->text());
    if (!text.empty()) {
        return text;
    }
    if (!response->candidates || response->candidates->empty()) {
        throw RuntimeError(messages.no_candidates);
    }
    // Later candidates are not consulted. Missing content or parts leaves joined empty, which ends
    // in the empty_text failure below.
    const auto& content = response->candidates->front().content;
    std::string joined;
    if (content && content->parts) {
        for (const auto& part : *content->parts) {
            if (part.text && !part.thought) {
                joined += *part.text;
            }
        }
    }
    // Trimming waits until the parts are joined, so a space at a part boundary survives: " a" and
    // " b " give "a b".
    joined = utf8::trim(joined);
    if (joined.empty()) {
        throw RuntimeError(messages.empty_text);
    }
    return joined;
}

std::string ask_gemini_text_model(const std::string& key, const std::string& model,
                                  const std::string& prompt, const char* empty_text) {
    GeminiClientOptions options;
    options.base_url = gemini_base_url_from_env();
    const GeminiRestClient client(key, options);
    GeminiGenerateRequest request = GeminiGenerateRequest::text_prompt(model, prompt);
    request.model_setting = "TEXT_MODEL";
    // The braces fill GeminiAnswerMessages by position, so their order must follow the struct's
    // fields or a failure is reported in the wrong words.
    return read_gemini_text_answer(client.generate_content(request),
                                   {"The text model returned an empty response",
                                    "The text model returned no candidates", empty_text});
}

std::string build_rewrite_prompt(std::string_view user_text) {
    std::string prompt =
        "You are a Khmer voice narration editor.\n"
        "\n"
        "Your task:\n"
        "Rewrite the user's input into natural Khmer narration suitable for text-to-speech.\n"
        "\n"
        "Rules:\n"
        "- Output Khmer narration only\n"
        "- Preserve meaning\n"
        "- Remove markdown / bullets / emojis\n"
        "- Keep English technical terms if needed\n"
        "- Use natural spoken Khmer\n"
        "- Make sentences smooth for audio narration\n"
        "\n"
        "User text:\n";
    // The user's text goes last and unaltered. When it is empty, the trim also removes the newline
    // after the heading and the prompt ends in "User text:".
    prompt.append(user_text);
    return utf8::trim(prompt);
}

GeminiTextClient::GeminiTextClient(std::string model, GeminiClientOptions options)
    : model_(std::move(model)),
      client_(std::make_shared<const GeminiRestClient>(config::settings().require_api_key(),
                                                       std::move(options))) {}

std::string GeminiTextClient::rewrite_to_tts_ready_khmer(const std::string& user_text,
                                                         const CancelProbe& cancelled) const {
    if (is_cancelled(cancelled)) {
        throw CancelledError(kIntakeCancelledMessage);
    }
    GeminiGenerateRequest request =
        GeminiGenerateRequest::text_prompt(model_, build_rewrite_prompt(user_text));
    request.model_setting = "REWRITE_MODEL";
    // The request itself is not interrupted; a stop asked meanwhile is honoured right after it.
    const auto response = client_->generate_content(request);
    // This check precedes the reading of the answer, so a stopped run reports the cancellation
    // even when the answer was blank as well.
    if (is_cancelled(cancelled)) {
        throw CancelledError(kIntakeCancelledMessage);
    }
    return read_gemini_text_answer(
        response, {"Flash-Lite returned empty response", "Flash-Lite returned no candidates",
                   "Flash-Lite produced empty rewrite"});
}

}  // namespace quillsong
