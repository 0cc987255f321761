#pragma once

// TTSProviderProtocol: the one operation a synthesis run needs from a speech provider. The repair
// loop calls it once per attempt; the run's provider factory builds one per run (by default over
// GeminiTTSClient).

#include <memory>
#include <string>
#include <utility>

#include "quillsong/common/cancel.h"
#include "quillsong/domain/value_objects/speech_request.h"

namespace quillsong {

class TTSProviderProtocol {
  public:
    virtual ~TTSProviderProtocol() = default;

    // One take of the request: PCM16 mono audio at the run's rate, or a take whose `failure` says
    // why the answers held no usable audio. Throws RuntimeError for errors that end the run (the
    // model is not served, the request is refused, quota, key) and CancelledError.
    virtual SpeechTake synthesize(const SpeechRequest& request, const CancelProbe& cancelled) = 0;
};

// The name the repair loop uses for the same contract.
using SynthesisProvider = TTSProviderProtocol;

// Adapts a client that has the same operation without deriving from the protocol (such as
// GeminiTTSClient), owning it.
template <typename Client>
class ClientProvider : public TTSProviderProtocol {
  public:
    explicit ClientProvider(std::unique_ptr<Client> client) : client_(std::move(client)) {}
    SpeechTake synthesize(const SpeechRequest& request, const CancelProbe& cancelled) override {
        return client_->synthesize(request, cancelled);
    }
    Client& client() { return *client_; }

  private:
    std::unique_ptr<Client> client_;
};

}  // namespace quillsong
