/*
 * Wraps a speech provider so that a run's estimated costs are reserved before a request and its
 * real usage is recorded after it. synthesize reserves for the speech and its later transcription
 * together, which is why transcribe only records. Text clients that do not pass through the
 * wrapper are counted by the callback that counting_usage installs.
 */
#include "quillsong/application/usecases/metered_provider.h"

#include <optional>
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
    // An answer a batch job already gave was paid for when the job ran: nothing is sent for it,
    // and only its transcription (a request of this run) is held against the cap.
    const bool held = provider_.holds_answer(request);
    double expected_usd =
        held ? 0.0 : ledger_.cost_of(model_, estimated_speech_usage(request, seconds));
    if (!listen_model_.empty()) {
        expected_usd += ledger_.cost_of(listen_model_,
                                        estimated_transcription_usage(spoken, seconds, language_));
    }
    // Declared outside the block so that the reservation lives until the function returns, past
    // the recording of the real usage. A stored answer in a run that does not listen has an
    // expected cost of 0.0 and reserves nothing; a live request reserves even when its estimate is
    // 0.0.
    std::optional<UsageLedger::Reservation> hold;
    if (!held || expected_usd > 0.0) {
        hold.emplace(ledger_.reserve(expected_usd));
    }
    SpeechTake take = provider_.synthesize(request, cancelled);
    // A take that reports a failure is recorded like any other. If the provider throws, this line
    // is not reached.
    ledger_.record(take.from_batch ? UsageKind::BATCH_FIRST_TAKE : request.kind, model_,
                   take.usage);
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
    // Replaces any on_usage callback already in the options. The callback shares ownership of the
    // ledger, so the ledger lives at least as long as the client options that hold it.
    options.on_usage = [ledger = std::move(ledger), kind](const std::string& model,
                                                          const GeminiUsage& used) {
        ledger->record(kind, model, token_usage(used));
    };
    return options;
}

}  // namespace quillsong
