#pragma once

// The listening check's request: one take's audio sent to a Gemini text model to be written
// down word for word, so that the run can compare what was said with what was asked for.
//
// The audio goes inline as a WAV file (PCM16 mono as the speech model answered it, before any
// gain), after a prompt that asks for a verbatim transcript in the run's language: Khmer in Khmer
// script, English as spoken, mixed text in the script of each part. The answer's text is the
// transcript; an answer without a candidate, or cut off, is a take that was not heard (its
// `failure`), which the run reports instead of calling the take verified.
//
//   GeminiGenerateRequest request = gemini_listening_request(model, pcm, 24000, "km");
//   HeardTake heard = heard_take_from_answer(rest.generate_content(request), model);
//
// The text model is LISTEN_MODEL, or the model catalogue's listening model when that is not
// set (default_listen_model). The request names LISTEN_MODEL as its setting, so a model that is
// no longer served is reported with the setting to change.

#include <optional>
#include <string>
#include <string_view>

#include "quillsong/domain/value_objects/speech_request.h"
#include "quillsong/infrastructure/providers/gemini_rest_client.h"

namespace quillsong {

// The model catalogue's listening model (its default for TextUse::LISTENING).
std::string default_listen_model();
// The model that listens under a LISTEN_MODEL setting of `setting`: the setting, trimmed, or
// default_listen_model() when it is empty.
std::string listen_model_for(std::string_view setting);

// The transcription prompt for `language` ("km", "en", anything else: mixed).
std::string listening_prompt(std::string_view language);

// The request for one take: the prompt and the take as an inline "audio/wav" part.
GeminiGenerateRequest gemini_listening_request(const std::string& model, std::string_view pcm,
                                               int sample_rate, std::string_view language);

// The transcript of an answer (trimmed; empty when the model heard nothing), or the take's
// `failure` when there is no answer to read.
HeardTake heard_take_from_answer(const std::optional<GeminiGenerateResponse>& response,
                                 const std::string& model);

}  // namespace quillsong
