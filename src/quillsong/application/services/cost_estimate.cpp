/*
 * Predicts the tokens, audio length and price of a set of speech requests from their text alone,
 * before any is sent. Each request is reduced to the words to be spoken, those give an expected
 * duration, and text length and duration together give its token usage. Usages are summed
 * separately for speaking and for listening back, since each model has its own price, and the
 * result is then rendered as JSON or as one sentence.
 */
#include "quillsong/application/services/cost_estimate.h"

#include <cmath>

#include "quillsong/application/services/spoken_length_check.h"
#include "quillsong/application/services/usage_ledger.h"
#include "quillsong/application/services/run_progress.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/providers/gemini_listening.h"

namespace quillsong {

namespace {

constexpr std::string_view kTranscriptMark = "TRANSCRIPT:";

}  // namespace

// The last mark wins, so "Read calmly. TRANSCRIPT: Hello" yields "Hello". Text without a mark is
// taken to be spoken whole and is returned untrimmed.
std::string spoken_text_of(const SpeechRequest& request) {
    const std::size_t mark = request.text.rfind(kTranscriptMark);
    if (mark == std::string::npos) {
        return request.text;
    }
    return utf8::trim(std::string_view(request.text).substr(mark + kTranscriptMark.size()));
}

long long estimated_text_tokens(std::string_view text) {
    // Four code points count as one token, rounded up: 0 gives 0, 1 gives 1 and 9 gives 3.
    return static_cast<long long>((utf8::length(text) + 3) / 4);
}

TokenUsage estimated_speech_usage(const SpeechRequest& request, double seconds) {
    TokenUsage usage;
    usage.requests = 1;
    // The whole request text is counted, directions included, because all of it is sent. Text and
    // style round up separately, so 5 and 5 characters make 2 + 2 tokens.
    usage.prompt_tokens =
        estimated_text_tokens(request.text) + estimated_text_tokens(request.style);
    usage.audio_output_tokens =
        std::llround(std::max(0.0, seconds) * presets::models::kAudioTokensPerSecond);
    usage.output_tokens = usage.audio_output_tokens;
    usage.total_tokens = usage.prompt_tokens + usage.output_tokens;
    return usage;
}

TokenUsage estimated_transcription_usage(std::string_view spoken, double seconds,
                                         std::string_view language) {
    TokenUsage usage;
    usage.requests = 1;
    usage.audio_prompt_tokens = std::llround(std::max(0.0, seconds) * kHeardAudioTokensPerSecond);
    // The audio tokens are already part of prompt_tokens here; adding both fields would count them
    // twice.
    usage.prompt_tokens =
        estimated_text_tokens(listening_prompt(language)) + usage.audio_prompt_tokens;
    // The transcript is assumed to be as long as the words spoken.
    usage.output_tokens = estimated_text_tokens(spoken);
    usage.total_tokens = usage.prompt_tokens + usage.output_tokens;
    return usage;
}

RunCostEstimate estimate_speech_cost(const std::string& model,
                                     const std::vector<SpeechRequest>& requests,
                                     std::string_view language,
                                     const presets::models::PriceTable& prices,
                                     const std::string& listening_model) {
    RunCostEstimate out;
    out.model = model;
    out.prices_date = prices.date;
    const SpokenLengthCheck length(language);
    // A model missing from the table gives null: tokens and seconds are still estimated, the
    // speech cost stays 0.0, and `priced` tells that apart from a real zero.
    const presets::models::ModelPrice* price = prices.find(model);
    out.priced = price != nullptr;
    out.estimate = price != nullptr && price->estimate;
    TokenUsage sum;
    TokenUsage heard;
    for (const SpeechRequest& request : requests) {
        const std::string spoken = spoken_text_of(request);
        // Duration comes from the spoken words only; directions cost prompt tokens but add no
        // audio.
        const double seconds = length.expected_seconds(spoken);
        out.audio_seconds += seconds;
        sum += estimated_speech_usage(request, seconds);
        if (!listening_model.empty()) {
            heard += estimated_transcription_usage(spoken, seconds, language);
        }
    }
    out.requests = sum.requests;
    out.prompt_tokens = sum.prompt_tokens;
    out.audio_tokens = sum.audio_output_tokens;
    out.cost_usd = price != nullptr ? presets::models::cost_usd(*price, sum) : 0.0;
    if (!listening_model.empty()) {
        out.listening_model = listening_model;
        out.transcriptions = heard.requests;
        const presets::models::ModelPrice* listener = prices.find(listening_model);
        out.listening_priced = listener != nullptr;
        out.listening_cost_usd =
            listener != nullptr ? presets::models::cost_usd(*listener, heard) : 0.0;
        // The total includes listening, while the token fields above cover speech alone.
        out.cost_usd += out.listening_cost_usd;
    }
    return out;
}

// Only the output is rounded, seconds to tenths and dollars to millionths, so 12.34 seconds shows
// as 12.3; the fields keep full precision.
Json RunCostEstimate::to_json() const {
    Json out{{"model", model},
             {"requests", requests},
             {"prompt_tokens", prompt_tokens},
             {"audio_tokens", audio_tokens},
             {"audio_seconds", std::round(audio_seconds * 10.0) / 10.0},
             {"cost_usd", std::round(cost_usd * 1e6) / 1e6},
             {"priced", priced},
             {"price_is_estimate", estimate},
             {"prices_date", prices_date},
             {"note", listening_model.empty()
                          ? "first takes only; repairs and voice corrections add to it. "
                            "Prices are estimates."
                          : "first takes and their transcriptions; repairs and voice "
                            "corrections add to it. Prices are estimates."}};
    // The key is absent when no listening model was named. Its cost is a share of the top-level
    // "cost_usd", not an addition to it.
    if (!listening_model.empty()) {
        out["listening"] = Json{{"model", listening_model},
                                {"transcriptions", transcriptions},
                                {"cost_usd", std::round(listening_cost_usd * 1e6) / 1e6},
                                {"priced", listening_priced}};
    }
    return out;
}

std::string RunCostEstimate::summary() const {
    std::string out = std::to_string(requests) + (requests == 1 ? " request" : " requests") +
                      ", about " + clock_text(audio_seconds) + " of speech (" +
                      grouped_count(audio_tokens) + " audio tokens)";
    if (transcriptions > 0) {
        out += " and " + std::to_string(transcriptions) +
               (transcriptions == 1 ? " transcription" : " transcriptions");
    }
    out += ", ";
    // `priced` speaks for the speech model only.
    out += priced ? "about " + usd_text(cost_usd) : "no price for " + model;
    return out;
}

}  // namespace quillsong
