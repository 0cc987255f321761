#pragma once

// What the Gemini models cost, the price side of the model catalogue: US dollars per million
// tokens, by what the tokens are (text prompt, audio prompt, text answer and thinking, audio
// answer), in one dated table. Runs use it to say what they cost and what they will cost; a
// PRICES_FILE setting replaces or adds entries (infrastructure/repositories/price_file.h).
//
// Figures are estimates: Google bills what it bills. Entries marked `estimate` are not
// published figures at all but taken from the nearest published model (see the table).
//
//   const PriceTable& table = compiled_prices();
//   const ModelPrice* price = table.find("gemini-3.8-flash-tts");
//   double usd = cost_usd(*price, usage);
//
// Plain values; safe to read from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillsong/domain/value_objects/token_usage.h"

namespace quillsong::presets::models {

// Audio tokens a speech model bills per second of speech it sends back.
inline constexpr int kAudioTokensPerSecond = 25;

// What a request answered by a Gemini Batch API job costs, as a share of the same request sent
// on its own: Google prices batch jobs at a 50 % discount on every model (the API's optimisation
// guide, ai.google.dev/gemini-api/docs/optimization, and the Batch Mode announcement of
// 2025-07-07).
inline constexpr double kBatchPriceShare = 0.5;

struct ModelPrice {
    std::string model;
    double input = 0.0;         // per million text, image or video prompt tokens
    double audio_input = 0.0;   // per million audio prompt tokens
    double text_output = 0.0;   // per million text answer and thinking tokens
    double audio_output = 0.0;  // per million audio answer tokens
    bool estimate = false;      // not a published figure (see the table's notes)
};

struct PriceTable {
    std::string date;    // when the figures were taken, "2027-01-01"
    std::string source;  // where they come from
    std::vector<ModelPrice> models;

    // The entry of `model` (trimmed, a leading "models/" dropped), or null.
    const ModelPrice* find(std::string_view model) const;
};

// The compiled-in table.
const PriceTable& compiled_prices();

// What `usage` costs at `price`: audio prompt tokens at `audio_input`, the other prompt tokens at
// `input`, audio answer tokens at `audio_output`, the other answer tokens at `text_output` (at
// `audio_output` for a speech model, which has no text price), thinking at `text_output`.
double cost_usd(const ModelPrice& price, const TokenUsage& usage);

}  // namespace quillsong::presets::models
