#pragma once

// MeteredProvider: the speech provider of a run, counted. Before each request it reserves the
// request's estimated cost in the run's usage ledger (which refuses, with CostLimitError, a
// request that would take the run past MAX_COST_USD: nothing is sent); after it, the take's usage
// goes into the ledger under the request's kind and the run's speech model. Each transcription of
// the listening check goes in too, as its own kind.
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
    // `provider` and `ledger` are borrowed for the object's lifetime. `language` is the run's
    // ("km", "en", "mixed"), for the expected length of each request's speech.
    MeteredProvider(TTSProviderProtocol& provider, UsageLedger& ledger, std::string model,
                    std::string_view language);

    SpeechTake synthesize(const SpeechRequest& request, const CancelProbe& cancelled) override;
    // The listening check's transcription of a take, recorded as a TRANSCRIPTION under the text
    // model that listened.
    std::optional<HeardTake> transcribe(std::string_view pcm, std::string_view language,
                                        const CancelProbe& cancelled) override;

  private:
    TTSProviderProtocol& provider_;
    UsageLedger& ledger_;
    std::string model_;
    SpokenLengthCheck length_;  // the language prior only: read from several threads
};

// `options` with every generateContent answer's usage recorded in `ledger` under `kind`: how a
// text client (a rewrite, a video prompt, a take's transcription) is counted in its run.
GeminiClientOptions counting_usage(std::shared_ptr<UsageLedger> ledger, UsageKind kind,
                                   GeminiClientOptions options = {});

}  // namespace quillsong
