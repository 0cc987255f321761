#pragma once

// TTSProviderProtocol: the one operation a synthesis run needs from a speech provider. The repair
// loop calls it once per attempt; the run's provider factory builds one per run (by default over
// GeminiTTSClient).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

    // The listening check: what a text model heard in `pcm` (a take this provider made) for a
    // run in `language` ("km", "en", "mixed"). nullopt: this provider cannot listen, and the
    // run's takes are not verified by listening. Throws as synthesize does.
    virtual std::optional<HeardTake> transcribe(std::string_view pcm, std::string_view language,
                                                const CancelProbe& cancelled) {
        (void)pcm;
        (void)language;
        (void)cancelled;
        return std::nullopt;
    }

    // Whether synthesize would answer `request` from an answer this provider already holds
    // (one paid for before the run, such as a Gemini Batch API job's) without sending anything.
    virtual bool holds_answer(const SpeechRequest& request) const {
        (void)request;
        return false;
    }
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
    // The client's own transcription, when it has one.
    std::optional<HeardTake> transcribe(std::string_view pcm, std::string_view language,
                                        const CancelProbe& cancelled) override {
        if constexpr (requires { client_->transcribe(pcm, language, cancelled); }) {
            return client_->transcribe(pcm, language, cancelled);
        } else {
            return TTSProviderProtocol::transcribe(pcm, language, cancelled);
        }
    }
    Client& client() { return *client_; }

  private:
    std::unique_ptr<Client> client_;
};

}  // namespace quillsong
