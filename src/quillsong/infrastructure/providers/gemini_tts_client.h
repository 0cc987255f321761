#pragma once

// GeminiTTSClient: turns one finished prompt into raw audio by one request to a Gemini speech
// model. The only place where the system talks to the speech model.
//
// A client holds its TTSConfig and one Gemini API client bound to the API key that was current
// when it was built (config::settings().require_api_key()); a key entered later reaches the next
// run's client. One object serves every request of one run.
//
// synthesize(request, cancelled) makes up to MAX_RETRIES attempts. Answers without usable audio -
// no candidates, a blocked prompt, no content, no parts, no inline data, empty data, an empty,
// unreadable or cut-off body, a request that stalled (GeminiAnswerError) - are tried again after
// RETRY_DELAY x attempt seconds; when the last attempt also fails the take comes back with its
// `failure` text instead of audio, so the caller can decide about the chunk. Errors the API states
// (a model that is no longer served, a rejected request, quota, key) and the cancellation error
// "TTS synthesis cancelled by user" reach the caller unchanged at once.
// synthesize_pcm(prompt) is the same for an instruction prompt, throwing the failure instead.
//
// The request's layout comes from the model catalogue (gemini_speech_request). The answer's audio:
// the first inline-data part of the first candidate. Older speech models send raw PCM16 mono
// 24 kHz, which is returned unchanged; current ones send a whole WAV file, whose data chunk is
// returned instead (after checking its format against the TTSConfig).
//
// Threads: a run calls synthesize() from several threads at once (one per request in flight);
// each call runs its request on the calling thread over a connection of its own, and the HTTP
// layer asks the probe about every 0.1 s while it runs, aborting the transfer on a stop. The
// options' limiter (when set) keeps the calls within the run's concurrency and rate limits.

#include "quillsong/common/cancel.h"
#include "quillsong/config/settings.h"
#include "quillsong/domain/value_objects/speech_request.h"
#include "quillsong/infrastructure/providers/gemini_rest_client.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillsong {

inline constexpr const char* kTTSCancelledMessage = "TTS synthesis cancelled by user";

// Knobs of a client besides its TTSConfig; the defaults are the studio's. Tests shorten the
// waits here instead of changing the constants.
struct GeminiTTSClientOptions {
    double retry_delay_sec = 2.0;  // RETRY_DELAY
    double poll_slice_sec = 0.3;   // POLL_SLICE (kept for callers; the HTTP layer polls faster)
    GeminiClientOptions api;       // base address, time-outs, the REST layer's own retries
    // The text model of the listening check; empty: LISTEN_MODEL, else the model catalogue's
    // transcription model.
    std::string listen_model;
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

    // Up to three attempts (see above). Throws RuntimeError (API errors) or CancelledError; answer
    // faults that outlast the attempts come back as the take's `failure`.
    SpeechTake synthesize(const SpeechRequest& request, const CancelProbe& cancelled = {});

    // synthesize() of an instruction prompt; returns PCM16 mono bytes in the configured format
    // and throws the take's failure as a RuntimeError.
    virtual std::string synthesize_pcm(const std::string& prompt,
                                       const CancelProbe& cancelled = {});

    // The listening check of one take: `pcm` as synthesize() returned it goes to the listening
    // model (gemini_listening_request) on a REST client of its own without the speech
    // requests' limiter: a transcription never holds a speech request's place in flight. Answer
    // faults (no candidate, cut off, unreadable, stalled) come back as the take's `failure`; API
    // errors (quota, a model that is not served) and the cancellation error propagate.
    HeardTake transcribe(std::string_view pcm, std::string_view language,
                         const CancelProbe& cancelled = {}) const;
    const std::string& listen_model() const { return listen_model_; }

    const config::TTSConfig& cfg() const { return cfg_; }

  protected:
    // One request and the check of its answer; answer faults throw GeminiAnswerError.
    SpeechTake _call_tts(const SpeechRequest& request, const CancelProbe& cancelled);
    // The same, adding the request (and its answer's usage, when one could be read) to `spent`.
    SpeechTake _call_tts(const SpeechRequest& request, const CancelProbe& cancelled,
                         TokenUsage* spent);

    // Sends one speech request on the calling thread; a stop aborts it within about 0.1 s.
    std::optional<GeminiGenerateResponse> send_request(const GeminiGenerateRequest& request,
                                                       const CancelProbe& cancelled) const;

    config::TTSConfig cfg_;
    GeminiTTSClientOptions options_;
    std::shared_ptr<const GeminiRestClient> client_;
    std::shared_ptr<const GeminiRestClient> listen_client_;  // without the speech limiter
    std::string listen_model_;
};

// The generateContent request for `request` on `model`, laid out as the model catalogue says:
// instruction models get the text part alone and the voice as prebuiltVoiceConfig.voiceName;
// verbatim models (and unknown ids) get speech_metadata.style on the text part (when a style is
// given) and the voice as voiceConfig.voice. No sampling parameters are ever sent.
// A `language_code` goes into speechConfig.languageCode when the model's entry takes it.
GeminiGenerateRequest gemini_speech_request(const std::string& model, const SpeechRequest& request,
                                            const std::string& voice_name,
                                            const std::string& language_code = {});

// The take of one speech answer, checked as every answer of synthesize is: GeminiAnswerError
// (a RuntimeError) with the messages above for an answer without usable audio; the audio as
// speech_audio_to_pcm gives it, with the answer's usage. For answers that came another way (the
// Batch API).
SpeechTake speech_take_from_answer(std::optional<GeminiGenerateResponse> response,
                                   const config::TTSConfig& cfg);

// The audio bytes of a speech answer as PCM: raw PCM passes unchanged; a WAV file ("RIFF" ...
// "WAVE") gives the samples of its data chunk, and fails with a RuntimeError when it is not PCM
// in the configured rate, channel count and sample width.
std::string speech_audio_to_pcm(std::string audio, const config::TTSConfig& cfg);

}  // namespace quillsong
