#pragma once

// What a run will cost before it is sent: every chunk's first request, its prompt tokens from its
// text and the audio tokens of the speech it should give back (the spoken-length check's expected
// duration at 25 audio tokens a second), priced by the run's price table. Retries (repairs,
// voice corrections) are not in it: they depend on the answers. When the run listens, each first
// take's transcription is. The same figures price one
// request before it goes out, for MAX_COST_USD.
//
//   RunCostEstimate estimate = estimate_speech_cost(model, first_requests, "km", prices);
//   estimate.cost_usd;   // about what the first takes cost
//
// Prompt tokens are counted as one per four characters (code points), rounded up: about what
// English text takes, and the fake's rule. Khmer takes more tokens per character, but a speech
// run's price is nearly all audio ($18 per million audio tokens against $1 per million prompt
// tokens on 3.8 Flash TTS), so the estimate moves little. Pure functions; any thread.

#include <string>
#include <string_view>
#include <vector>

#include "quillsong/common/json.h"
#include "quillsong/domain/value_objects/speech_request.h"
#include "quillsong/domain/value_objects/token_usage.h"
#include "quillsong/presets/model_prices.h"

namespace quillsong {

// The words a speech model speaks for a request: the text after the last "TRANSCRIPT:" line of
// an instruction prompt, else the whole text part.
std::string spoken_text_of(const SpeechRequest& request);

// Prompt tokens of a text for estimates (see above).
long long estimated_text_tokens(std::string_view text);

// One speech request's expected usage: its text and style as TEXT prompt tokens, `seconds` of
// speech as AUDIO answer tokens.
TokenUsage estimated_speech_usage(const SpeechRequest& request, double seconds);

// Audio prompt tokens a text model counts per second of audio it is given (Google's figure for
// Gemini's audio understanding).
inline constexpr int kHeardAudioTokensPerSecond = 32;

// The listening check's expected usage for `seconds` of speech that should say `spoken`, in
// `language`: the instruction as text prompt tokens, the take as audio prompt tokens, the
// transcript (about the spoken text) as answer tokens.
TokenUsage estimated_transcription_usage(std::string_view spoken, double seconds,
                                         std::string_view language);

struct RunCostEstimate {
    std::string model;
    long long requests = 0;  // speech requests: the first takes
    long long prompt_tokens = 0;
    long long audio_tokens = 0;
    double audio_seconds = 0.0;  // the expected duration of the whole text
    double cost_usd = 0.0;       // the first takes and, when the run listens, their transcriptions
    bool priced = false;         // the model has a price; without one cost_usd is 0
    bool estimate = false;       // the model's price is itself an estimate
    std::string prices_date;
    // The listening check's share: one transcription per first take, by `listening_model`
    // (empty: the run does not listen).
    std::string listening_model;
    long long transcriptions = 0;
    double listening_cost_usd = 0.0;
    bool listening_priced = false;

    // {"model", "requests", "prompt_tokens", "audio_tokens", "audio_seconds", "cost_usd",
    //  "priced", "price_is_estimate", "prices_date", "note"}, and when the run listens
    //  "listening": {"model", "transcriptions", "cost_usd", "priced"}.
    Json to_json() const;
    // "12 requests, about 14:05 of speech (21,125 audio tokens), about $0.39".
    std::string summary() const;
};

// The estimate of a run whose chunks' first requests are `requests`, spoken in `language` ("km",
// "en" or "mixed", the spoken-length check's priors). With a `listening_model` every first take
// is also transcribed by it, and that is in the cost.
RunCostEstimate estimate_speech_cost(const std::string& model,
                                     const std::vector<SpeechRequest>& requests,
                                     std::string_view language,
                                     const presets::models::PriceTable& prices,
                                     const std::string& listening_model = {});

}  // namespace quillsong
