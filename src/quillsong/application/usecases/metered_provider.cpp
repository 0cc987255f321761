#include "quillsong/application/usecases/metered_provider.h"

#include <utility>

#include "quillsong/application/services/cost_estimate.h"

namespace quillsong {

MeteredProvider::MeteredProvider(TTSProviderProtocol& provider, UsageLedger& ledger,
                                 std::string model, std::string listen_model,
                                 std::string_view language)
    : provider_(provider),
      ledger_(ledger),
      model_(std::move(model)),
      listen_model_(std::move(listen_model)),
      language_(language),
      length_(language) {}

SpeechTake MeteredProvider::synthesize(const SpeechRequest& request, const CancelProbe& cancelled) {
    const std::string spoken = spoken_text_of(request);
    const double seconds = length_.expected_seconds(spoken);
    double expected_usd = ledger_.cost_of(model_, estimated_speech_usage(request, seconds));
    if (!listen_model_.empty()) {
        expected_usd += ledger_.cost_of(listen_model_,
                                        estimated_transcription_usage(spoken, seconds, language_));
    }
    const UsageLedger::Reservation hold = ledger_.reserve(expected_usd);
    SpeechTake take = provider_.synthesize(request, cancelled);
    ledger_.record(request.kind, model_, take.usage);
    return take;
}

std::optional<HeardTake> MeteredProvider::transcribe(std::string_view pcm,
                                                     std::string_view language,
                                                     const CancelProbe& cancelled) {
    std::optional<HeardTake> heard = provider_.transcribe(pcm, language, cancelled);
    if (heard) {
        ledger_.record(UsageKind::TRANSCRIPTION, heard->model, heard->usage);
    }
    return heard;
}

GeminiClientOptions counting_usage(std::shared_ptr<UsageLedger> ledger, UsageKind kind,
                                   GeminiClientOptions options) {
    options.on_usage = [ledger = std::move(ledger), kind](const std::string& model,
                                                          const GeminiUsage& used) {
        ledger->record(kind, model, token_usage(used));
    };
    return options;
}

}  // namespace quillsong
