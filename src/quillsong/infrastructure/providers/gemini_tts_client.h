#pragma once

// GeminiTTSClient: turns one finished prompt into raw audio by one request to a Gemini speech
// model. The only place where the system talks to the speech model.
//
// A client holds its TTSConfig and one Gemini API client bound to the API key that was current
// when it was built (config::settings().require_api_key()); a key entered later reaches the next
// run's client. One object serves every request of one run.
//
// synthesize_pcm(prompt, cancelled) makes up to MAX_RETRIES attempts. Only the two empty-answer
// errors ("Gemini TTS returned no candidates." and "Gemini TTS candidate has no content.") are
// tried again, after RETRY_DELAY x attempt seconds; every other error, and the cancellation error
// "TTS synthesis cancelled by user", reaches the caller unchanged.
//
// The answer's audio: the first inline-data part of the first candidate. The current speech
// models send raw PCM16 mono 24 kHz, which is returned unchanged; newer ones send a whole WAV
// file, whose data chunk is returned instead (after checking its format against the TTSConfig).
//
// Threads: called on the worker thread of a run. Without a probe the request runs on the calling
// thread. With a probe each request runs on a thread of its own while the caller asks the probe
// every poll slice (0.3 s); on a stop the caller returns at once with the cancellation error and
// the abandoned request is aborted and finishes on its own thread, which shares ownership of the
// Gemini API client. One client never runs two of its own calls at once.

#include "quillsong/common/cancel.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/providers/gemini_rest_client.h"

#include <memory>
#include <optional>
#include <string>

namespace quillsong {

inline constexpr const char* kTTSCancelledMessage = "TTS synthesis cancelled by user";

// Knobs of a client besides its TTSConfig; the defaults are the studio's. Tests shorten the
// waits here instead of changing the constants.
struct GeminiTTSClientOptions {
    double retry_delay_sec = 2.0;  // RETRY_DELAY
    double poll_slice_sec = 0.3;   // POLL_SLICE
    GeminiClientOptions api;       // base address, time-outs, the REST layer's own retries
};

class GeminiTTSClient {
  public:
    static constexpr int MAX_RETRIES = 3;       // attempts per synthesize_pcm, the first included
    static constexpr double RETRY_DELAY = 2.0;  // seconds; the wait after attempt n is n times it
    static constexpr double POLL_SLICE = 0.3;   // seconds between two looks at the probe

    // Takes the API key from the settings; without one, the missing-key RuntimeError.
    explicit GeminiTTSClient(config::TTSConfig cfg);
    GeminiTTSClient(config::TTSConfig cfg, GeminiTTSClientOptions options);
    virtual ~GeminiTTSClient() = default;

    GeminiTTSClient(const GeminiTTSClient&) = delete;
    GeminiTTSClient& operator=(const GeminiTTSClient&) = delete;

    // Up to three attempts (see above). Returns PCM16 mono bytes in the configured format.
    // Throws RuntimeError (answer faults, API errors) or CancelledError.
    virtual std::string synthesize_pcm(const std::string& prompt,
                                       const CancelProbe& cancelled = {});

    const config::TTSConfig& cfg() const { return cfg_; }

  protected:
    // One request and the check of its answer.
    std::string _call_tts(const std::string& prompt, const CancelProbe& cancelled);

    // Sends one speech request; with a probe on a thread of its own, polled every slice.
    std::optional<GeminiGenerateResponse> send_request(const GeminiGenerateRequest& request,
                                                       const CancelProbe& cancelled) const;

    config::TTSConfig cfg_;
    GeminiTTSClientOptions options_;
    std::shared_ptr<const GeminiRestClient> client_;
};

// The audio bytes of a speech answer as PCM: raw PCM passes unchanged; a WAV file ("RIFF" ...
// "WAVE") gives the samples of its data chunk, and fails with a RuntimeError when it is not PCM
// in the configured rate, channel count and sample width.
std::string speech_audio_to_pcm(std::string audio, const config::TTSConfig& cfg);

}  // namespace quillsong
