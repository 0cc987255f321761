#pragma once

// TTSProviderProtocol: the one operation a synthesis run needs from a speech provider. The repair
// loop calls it once per attempt; the run's provider factory builds one per run (by default over
// GeminiTTSClient).

#include <memory>
#include <string>
#include <utility>

#include "quillsong/common/cancel.h"

namespace quillsong {

class TTSProviderProtocol {
  public:
    virtual ~TTSProviderProtocol() = default;

    // Raw PCM16 mono audio at the run's rate for the prompt. May throw RuntimeError (failed
    // request, unusable answer) and CancelledError (the probe said stop).
    virtual std::string synthesize_pcm(const std::string& prompt, const CancelProbe& cancelled) = 0;
};

// The name the repair loop uses for the same contract.
using SynthesisProvider = TTSProviderProtocol;

// Adapts a client that has the same operation without deriving from the protocol (such as
// GeminiTTSClient), owning it.
template <typename Client>
class ClientProvider : public TTSProviderProtocol {
  public:
    explicit ClientProvider(std::unique_ptr<Client> client) : client_(std::move(client)) {}
    std::string synthesize_pcm(const std::string& prompt, const CancelProbe& cancelled) override {
        return client_->synthesize_pcm(prompt, cancelled);
    }
    Client& client() { return *client_; }

  private:
    std::unique_ptr<Client> client_;
};

}  // namespace quillsong
