#include "quillsong/presets/model_prices.h"

#include "quillsong/common/utf8.h"

#include <algorithm>

namespace quillsong::presets::models {

// Paid-tier list prices of the Gemini Developer API, standard (not Batch API) requests, per
// million tokens, from 1 January 2027. Sources: the speech models' prices are the third-party
// price lists' (the launch prices of the 3.8 speech models, $0.50 / $9.00 and $0.50 / $6.00,
// doubled on 1 January 2027 - LiteLLM's announcement of the 3.8 TTS models); the text models' are
// the Gemini API pricing page (ai.google.dev/gemini-api/docs/pricing) as transcribed by
// third-party price lists in 2026. Entries marked estimate:
// - gemini-3.1-flash-tts-preview: no price found; the 3.8 Flash TTS figures are used;
// - the audio-input price of the 3.x Flash text models: not listed; twice the text input, the
//   ratio of the models that list both (3.1 Flash-Lite: $0.25 / $0.50);
// - gemini-3.8-flash: its launch price ($0.75 / $3.75, "through December 31, 2026"); the price
//   since has not been found;
// - gemini-3.5-flash-lite: a third-party catalogue's figure (docs.sim.ai).
const PriceTable& compiled_prices() {
    static const PriceTable table{
        .date = "2027-01-01",
        .source =
            "third-party price lists of the Gemini API (speech models: LiteLLM, 3.8 TTS "
            "launch prices doubled on 2027-01-01; text models: ai.google.dev pricing page "
            "as transcribed in 2026)",
        .models =
            {
                {.model = "gemini-3.8-flash-tts", .input = 1.00, .audio_output = 18.00},
                {.model = "gemini-3.8-flash-lite-tts", .input = 1.00, .audio_output = 12.00},
                {.model = "gemini-3.1-flash-tts-preview",
                 .input = 1.00,
                 .audio_output = 18.00,
                 .estimate = true},
                {.model = "gemini-2.5-flash-preview-tts", .input = 0.50, .audio_output = 10.00},
                {.model = "gemini-2.5-pro-preview-tts", .input = 1.00, .audio_output = 20.00},
                {.model = "gemini-3.8-flash",
                 .input = 0.75,
                 .audio_input = 1.50,
                 .text_output = 3.75,
                 .estimate = true},
                {.model = "gemini-3.6-flash",
                 .input = 1.50,
                 .audio_input = 3.00,
                 .text_output = 7.50,
                 .estimate = true},
                {.model = "gemini-3.5-flash",
                 .input = 1.50,
                 .audio_input = 3.00,
                 .text_output = 9.00,
                 .estimate = true},
                {.model = "gemini-3.5-flash-lite",
                 .input = 0.30,
                 .audio_input = 0.60,
                 .text_output = 2.50,
                 .estimate = true},
                {.model = "gemini-3.1-flash-lite",
                 .input = 0.25,
                 .audio_input = 0.50,
                 .text_output = 1.50},
                {.model = "gemini-3.1-flash-lite-preview",
                 .input = 0.25,
                 .audio_input = 0.50,
                 .text_output = 1.50},
                {.model = "gemini-2.5-flash",
                 .input = 0.30,
                 .audio_input = 1.00,
                 .text_output = 2.50},
            },
    };
    return table;
}

const ModelPrice* PriceTable::find(std::string_view model) const {
    std::string wanted = utf8::trim(model);
    if (utf8::starts_with(wanted, "models/")) {
        wanted = wanted.substr(7);
    }
    for (const ModelPrice& price : models) {
        if (price.model == wanted) {
            return &price;
        }
    }
    return nullptr;
}

double cost_usd(const ModelPrice& price, const TokenUsage& usage) {
    constexpr double kMillion = 1e6;
    const auto tokens = [](long long count) { return static_cast<double>(std::max(0LL, count)); };
    // A speech model has no text price: its answer is audio, whatever the details say.
    const double other_output = price.text_output > 0.0 ? price.text_output : price.audio_output;
    const double total = tokens(usage.audio_prompt_tokens) * price.audio_input +
                         tokens(usage.prompt_tokens - usage.audio_prompt_tokens) * price.input +
                         tokens(usage.audio_output_tokens) * price.audio_output +
                         tokens(usage.output_tokens - usage.audio_output_tokens) * other_output +
                         tokens(usage.thoughts_tokens) * price.text_output;
    return total / kMillion;
}

}  // namespace quillsong::presets::models
