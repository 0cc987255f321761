#pragma once

// MeteredProvider: the speech provider of a run, counted. Before each request it reserves the
// request's estimated cost in the run's usage ledger (which refuses, with CostLimitError, a
// request that would take the run past MAX_COST_USD: nothing is sent); after it, the take's usage
// goes into the ledger under the request's kind and the run's speech model. When the run listens,
// the reservation holds the take's transcription too (at the listening model's price, for the
// speech's expected length), so a speech request goes out only when it and its transcription fit
// under the cap: a take that was paid for is never dropped because its transcription would not
// fit. Each transcription then goes into the ledger as its own kind.
//
// It sits below the first-take prefetcher, so first takes sent ahead of the loop are counted and
// capped as they go out, never later.
//
// Threads: synthesize may be called from several threads at once, as the wrapped provider allows;
// the ledger takes care of itself.

#include <memory>
#include <string>

#include "quillsong/application/services/spoken_length_check.h"
#include "quillsong/application/services/tts_provider.h"
#include "quillsong/application/services/usage_ledger.h"
#include "quillsong/infrastructure/providers/gemini_rest_client.h"

namespace quillsong {

class MeteredProvider : public TTSProviderProtocol {
  public:
    // `provider` and `ledger` are borrowed for the object's lifetime. `model` speaks,
    // `listen_model` transcribes (empty: a run that does not listen). `language` is the run's
    // ("km", "en", "mixed"), for the expected length of each request's speech.
    MeteredProvider(TTSProviderProtocol& provider, UsageLedger& ledger, std::string model,
                    std::string listen_model, std::string_view language);

    SpeechTake synthesize(const SpeechRequest& request, const CancelProbe& cancelled) override;
    // The listening check's transcription of a take, recorded as a TRANSCRIPTION under the text
    // model that listened.
    std::optional<HeardTake> transcribe(std::string_view pcm, std::string_view language,
                                        const CancelProbe& cancelled) override;

  private:
    TTSProviderProtocol& provider_;
    UsageLedger& ledger_;
    std::string model_;
    std::string listen_model_;
    std::string language_;
    SpokenLengthCheck length_;  // the language prior only: read from several threads
};

// `options` with every generateContent answer's usage recorded in `ledger` under `kind`: how a
// text client (a rewrite, a video prompt, a take's transcription) is counted in its run.
GeminiClientOptions counting_usage(std::shared_ptr<UsageLedger> ledger, UsageKind kind,
                                   GeminiClientOptions options = {});

}  // namespace quillsong
