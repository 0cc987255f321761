#pragma once

// What a run will cost before it is sent: every chunk's first request, its prompt tokens from its
// text and the audio tokens of the speech it should give back (the spoken-length check's expected
// duration at 25 audio tokens a second), priced by the run's price table. Retries (repairs,
// voice corrections) are not in it: they depend on the answers. The same figures price one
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

struct RunCostEstimate {
    std::string model;
    long long requests = 0;
    long long prompt_tokens = 0;
    long long audio_tokens = 0;
    double audio_seconds = 0.0;  // the expected duration of the whole text
    double cost_usd = 0.0;
    bool priced = false;    // the model has a price; without one cost_usd is 0
    bool estimate = false;  // the model's price is itself an estimate
    std::string prices_date;

    // {"model", "requests", "prompt_tokens", "audio_tokens", "audio_seconds", "cost_usd",
    //  "priced", "price_is_estimate", "prices_date", "note"}.
    Json to_json() const;
    // "12 requests, about 14:05 of speech (21,125 audio tokens), about $0.39".
    std::string summary() const;
};

// The estimate of a run whose chunks' first requests are `requests`, spoken in `language` ("km",
// "en" or "mixed", the spoken-length check's priors).
RunCostEstimate estimate_speech_cost(const std::string& model,
                                     const std::vector<SpeechRequest>& requests,
                                     std::string_view language,
                                     const presets::models::PriceTable& prices);

}  // namespace quillsong
