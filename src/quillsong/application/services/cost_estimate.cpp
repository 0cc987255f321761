#include "quillsong/application/services/cost_estimate.h"

#include <cmath>

#include "quillsong/application/services/spoken_length_check.h"
#include "quillsong/application/services/usage_ledger.h"
#include "quillsong/application/services/run_progress.h"
#include "quillsong/common/utf8.h"

namespace quillsong {

namespace {

constexpr std::string_view kTranscriptMark = "TRANSCRIPT:";

}  // namespace

std::string spoken_text_of(const SpeechRequest& request) {
    const std::size_t mark = request.text.rfind(kTranscriptMark);
    if (mark == std::string::npos) {
        return request.text;
    }
    return utf8::trim(std::string_view(request.text).substr(mark + kTranscriptMark.size()));
}

long long estimated_text_tokens(std::string_view text) {
    return static_cast<long long>((utf8::length(text) + 3) / 4);
}

TokenUsage estimated_speech_usage(const SpeechRequest& request, double seconds) {
    TokenUsage usage;
    usage.requests = 1;
    usage.prompt_tokens =
        estimated_text_tokens(request.text) + estimated_text_tokens(request.style);
    usage.audio_output_tokens =
        std::llround(std::max(0.0, seconds) * presets::models::kAudioTokensPerSecond);
    usage.output_tokens = usage.audio_output_tokens;
    usage.total_tokens = usage.prompt_tokens + usage.output_tokens;
    return usage;
}

RunCostEstimate estimate_speech_cost(const std::string& model,
                                     const std::vector<SpeechRequest>& requests,
                                     std::string_view language,
                                     const presets::models::PriceTable& prices) {
    RunCostEstimate out;
    out.model = model;
    out.prices_date = prices.date;
    const SpokenLengthCheck length(language);
    const presets::models::ModelPrice* price = prices.find(model);
    out.priced = price != nullptr;
    out.estimate = price != nullptr && price->estimate;
    TokenUsage sum;
    for (const SpeechRequest& request : requests) {
        const double seconds = length.expected_seconds(spoken_text_of(request));
        out.audio_seconds += seconds;
        sum += estimated_speech_usage(request, seconds);
    }
    out.requests = sum.requests;
    out.prompt_tokens = sum.prompt_tokens;
    out.audio_tokens = sum.audio_output_tokens;
    out.cost_usd = price != nullptr ? presets::models::cost_usd(*price, sum) : 0.0;
    return out;
}

Json RunCostEstimate::to_json() const {
    return Json{{"model", model},
                {"requests", requests},
                {"prompt_tokens", prompt_tokens},
                {"audio_tokens", audio_tokens},
                {"audio_seconds", std::round(audio_seconds * 10.0) / 10.0},
                {"cost_usd", std::round(cost_usd * 1e6) / 1e6},
                {"priced", priced},
                {"price_is_estimate", estimate},
                {"prices_date", prices_date},
                {"note",
                 "first takes only; repairs and voice corrections add to it. Prices are "
                 "estimates."}};
}

std::string RunCostEstimate::summary() const {
    std::string out = std::to_string(requests) + (requests == 1 ? " request" : " requests") +
                      ", about " + clock_text(audio_seconds) + " of speech (" +
                      grouped_count(audio_tokens) + " audio tokens), ";
    out += priced ? "about " + usd_text(cost_usd) : "no price for " + model;
    return out;
}

}  // namespace quillsong
