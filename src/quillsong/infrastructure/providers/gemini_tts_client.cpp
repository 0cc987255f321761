/*
 * Sends speech and transcription requests to Gemini and turns the answers into takes. For speech,
 * synthesize runs the attempt loop around _call_tts, which builds the request, sends it, adds its
 * usage to a running total and has speech_take_from_answer check the answer and unwrap its audio.
 * GeminiAnswerError is the signal between these layers: it marks an attempt worth repeating, while
 * other exceptions leave the loop at once. Transcription makes a single call on a separate REST
 * client. After construction these methods only read the members; attempt counts and totals live
 * in locals.
 */
#include "quillsong/infrastructure/providers/gemini_tts_client.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "quillsong/infrastructure/providers/gemini_listening.h"
#include "quillsong/presets/models.h"

namespace quillsong {

namespace {

// Little-endian, as WAV stores its numbers: C0 5D 00 00 gives 0x5DC0, which is 24000. The cast
// through unsigned char keeps a byte of 0x80 or more from being sign-extended over the higher
// bytes. The caller must make sure that four bytes exist at this offset.
std::uint32_t read_u32(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24);
}

std::uint16_t read_u16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

}  // namespace

std::string speech_audio_to_pcm(std::string audio, const config::TTSConfig& cfg) {
    // A RIFF header takes 12 bytes: the tag, a size and "WAVE". Anything else counts as raw PCM
    // and passes without a check against cfg, since bare samples carry no format to compare.
    if (audio.size() < 12 || audio.compare(0, 4, "RIFF") != 0 || audio.compare(8, 4, "WAVE") != 0) {
        return audio;
    }
    // Walk the chunks: "fmt " describes the samples, "data" holds them.
    std::optional<std::string> pcm;
    bool have_format = false;
    std::uint16_t format = 0;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
    std::size_t at = 12;
    // Each chunk starts with a four-byte id and a four-byte size, so the loop needs eight readable
    // bytes to go on. The format chunk has to come before the data chunk, because the walk ends at
    // the data.
    while (at + 8 <= audio.size()) {
        const std::string id = audio.substr(at, 4);
        const std::uint32_t size = read_u32(audio, at + 4);
        const std::size_t body = at + 8;
        if (id == "fmt " && size >= 16 && body + 16 <= audio.size()) {
            format = read_u16(audio, body);
            channels = read_u16(audio, body + 2);
            rate = read_u32(audio, body + 4);
            bits = read_u16(audio, body + 14);
            // The extensible layout keeps the real format code in the first two bytes of its
            // sub-format field, 24 bytes into the chunk. Without this step, extensible PCM would
            // fail the comparison with format 1 below.
            if (format == 0xFFFE && size >= 40 && body + 26 <= audio.size()) {
                format = read_u16(audio, body + 24);  // WAVE_FORMAT_EXTENSIBLE's sub-format
            }
            have_format = true;
        } else if (id == "data") {
            // A streamed WAV may carry a placeholder size; take what is there.
            const std::size_t available = audio.size() - std::min(body, audio.size());
            // A declared size of 0xFFFFFFFF with 48000 bytes left gives 48000.
            const std::size_t length = std::min<std::size_t>(size, available);
            // The samples stay where they are: the header is cut off in place, not copied.
            audio.erase(0, std::min(body, audio.size()));
            // Cuts off any chunks that follow the samples, which would otherwise be played as
            // sound.
            audio.resize(length);
            pcm = std::move(audio);
            // The loop has to end here, because audio has been moved from and its size no longer
            // describes the file.
            break;
        }
        // Chunks are padded to an even length, and the padding byte is not part of the size. A
        // 16-byte format chunk at 12 leads to 20 + 16 = 36; a 17-byte one leads to 20 + 17 + 1 =
        // 38.
        at = body + size + (size % 2);
    }
    if (!have_format || !pcm) {
        throw RuntimeError(
            "Gemini TTS returned a WAV file without a readable format or data chunk.");
    }
    // Format 1 is integer PCM. sample_width counts bytes, so a width of 2 requires 16 bits. This
    // throws a plain RuntimeError, not a GeminiAnswerError, so synthesize does not try again after
    // a mismatch.
    if (format != 1 || static_cast<int>(rate) != cfg.sample_rate ||
        static_cast<int>(channels) != cfg.channels ||
        static_cast<int>(bits) != cfg.sample_width * 8) {
        throw RuntimeError(
            "Gemini TTS returned WAV audio in an unsupported format (" + std::to_string(rate) +
            " Hz, " + std::to_string(channels) + " channel(s), " + std::to_string(bits) +
            "-bit, format " + std::to_string(format) + "); expected " +
            std::to_string(cfg.sample_rate) + " Hz, " + std::to_string(cfg.channels) +
            " channel(s), " + std::to_string(cfg.sample_width * 8) + "-bit PCM.");
    }
    return *pcm;
}

GeminiTTSClient::GeminiTTSClient(config::TTSConfig cfg)
    : GeminiTTSClient(std::move(cfg), GeminiTTSClientOptions{}) {}

GeminiTTSClient::GeminiTTSClient(config::TTSConfig cfg, GeminiTTSClientOptions options)
    : cfg_(std::move(cfg)), options_(std::move(options)) {
    const std::string key = config::settings().require_api_key();
    client_ = std::make_shared<const GeminiRestClient>(key, options_.api);
    // Transcriptions go to a text model with limits of its own: they do not take the speech
    // requests' places in flight (the run bounds them by its listener threads).
    GeminiClientOptions listen_api = options_.api;
    // The limiter is cleared on a copy, so options_ and the speech client keep theirs.
    listen_api.limiter = nullptr;
    listen_client_ = std::make_shared<const GeminiRestClient>(key, listen_api);
    listen_model_ = !options_.listen_model.empty()
                        ? options_.listen_model
                        : listen_model_for(config::settings().listen_model);
}

HeardTake GeminiTTSClient::transcribe(std::string_view pcm, std::string_view language,
                                      const CancelProbe& cancelled) const {
    if (is_cancelled(cancelled)) {
        throw CancelledError(kTTSCancelledMessage);
    }
    const GeminiGenerateRequest request =
        gemini_listening_request(listen_model_, pcm, cfg_.sample_rate, language);
    // The outer try covers both the call and the reading of its answer, so a GeminiAnswerError
    // from either becomes a take with a failure text. There is no second attempt here, unlike in
    // synthesize.
    try {
        std::optional<GeminiGenerateResponse> answer;
        try {
            answer = listen_client_->generate_content(request, cancelled);
        } catch (const CancelledError&) {
            throw CancelledError(kTTSCancelledMessage);
        }
        return heard_take_from_answer(answer, listen_model_);
    } catch (const GeminiAnswerError& error) {
        return HeardTake{.model = listen_model_, .failure = error.what()};
    }
}

GeminiGenerateRequest gemini_speech_request(const std::string& model, const SpeechRequest& request,
                                            const std::string& voice_name,
                                            const std::string& language_code) {
    const presets::models::SpeechModel entry = presets::models::speech_model(model);
    // All three conditions must hold; otherwise the request keeps its single text part and one
    // voice. The check for turns also guarantees that the parts list built below is not empty.
    const bool two_speakers =
        entry.two_speakers && request.speakers.size() == 2 && !request.turns.empty();
    GeminiGenerateRequest out = GeminiGenerateRequest::text_prompt(model, request.text);
    if (two_speakers) {
        // One text part per turn, naming its speaker.
        std::vector<GeminiPart> parts;
        for (const auto& [speaker, text] : request.turns) {
            GeminiPart part = GeminiPart::from_text(text);
            part.speaker = speaker;
            parts.push_back(std::move(part));
        }
        // The turns replace the part made from request.text, so that text is not sent in a
        // two-speaker request.
        out.contents.front().parts = std::move(parts);
    }
    // This has to follow the replacement of the parts, or the style would be lost with the old
    // part. Only the first part carries it, even when there are several turns.
    if (entry.generation == presets::models::SpeechGeneration::VERBATIM && !request.style.empty()) {
        out.contents.front().parts->front().speech_style = request.style;
    }
    // A voice named by the request wins over the configured one. The language code stays empty for
    // models whose entry does not take it.
    GeminiSpeechConfig speech{request.voice.empty() ? voice_name : request.voice, entry.voice_field,
                              entry.language_code ? language_code : std::string()};
    if (two_speakers) {
        speech.speakers = request.speakers;
    }
    out.config = GeminiGenerationConfig{{"AUDIO"}, speech};
    return out;
}

SpeechTake GeminiTTSClient::synthesize(const SpeechRequest& request, const CancelProbe& cancelled) {
    TokenUsage spent;  // every attempt's, so a take's usage is what it cost
    for (int attempt = 1;; ++attempt) {
        if (is_cancelled(cancelled)) {
            throw CancelledError(kTTSCancelledMessage);
        }
        try {
            // The total is passed by pointer because a failed attempt throws and returns no take
            // that could carry its usage.
            SpeechTake take = _call_tts(request, cancelled, &spent);
            // Replaces the usage of this one answer with the total, which already includes it.
            take.usage = spent;
            return take;
        } catch (const GeminiAnswerError& error) {
            // Checked before the back-off, so no wait follows the last attempt. With the default
            // delay of 2 s the waits are 2 s and 4 s, and the third failure returns at once.
            if (attempt >= MAX_RETRIES) {
                return SpeechTake{.failure = error.what(), .usage = spent};
            }
        }
        // The back-off asks the probe too: a run stops every request in flight at once.
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(options_.retry_delay_sec * attempt));
        while (std::chrono::steady_clock::now() < until) {
            if (is_cancelled(cancelled)) {
                throw CancelledError(kTTSCancelledMessage);
            }
            // Sleeps at most 50 ms at a time so that a stop is noticed quickly. If the deadline
            // passes between the loop test and this line, the duration is negative and the sleep
            // returns immediately.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                until - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
        }
    }
}

std::string GeminiTTSClient::synthesize_pcm(const std::string& prompt,
                                            const CancelProbe& cancelled) {
    SpeechTake take = synthesize(SpeechRequest{.text = prompt}, cancelled);
    if (!take.has_audio()) {
        throw RuntimeError(take.failure);
    }
    // The move is needed because pcm is a member of the local take; returning it plainly would
    // copy the samples.
    return std::move(take.pcm);
}

std::optional<GeminiGenerateResponse> GeminiTTSClient::send_request(
    const GeminiGenerateRequest& request, const CancelProbe& cancelled) const {
    // The HTTP layer asks the probe about every 0.1 s while the transfer runs and aborts it on a
    // stop, so the request runs on the calling thread and no thread of its own is needed.
    try {
        // Only the cancellation is reworded, so that callers see one message wherever the stop was
        // noticed. Other errors pass through, including the GeminiAnswerError that synthesize
        // retries on.
        return client_->generate_content(request, cancelled);
    } catch (const CancelledError&) {
        throw CancelledError(kTTSCancelledMessage);
    }
}

SpeechTake GeminiTTSClient::_call_tts(const SpeechRequest& speech, const CancelProbe& cancelled) {
    return _call_tts(speech, cancelled, nullptr);
}

SpeechTake GeminiTTSClient::_call_tts(const SpeechRequest& speech, const CancelProbe& cancelled,
                                      TokenUsage* spent) {
    const auto request =
        gemini_speech_request(cfg_.model, speech, cfg_.voice_name, cfg_.language_code);
    std::optional<GeminiGenerateResponse> response;
    try {
        response = send_request(request, cancelled);
    } catch (const GeminiAnswerError&) {
        if (spent != nullptr) {
            spent->requests += 1;  // sent, and perhaps billed, though nothing readable came back
        }
        throw;
    }
    // Usage is added before the answer is checked, because the check may throw and the attempt
    // would then go uncounted. It also has to be read before response is moved away below.
    if (spent != nullptr) {
        if (response) {
            *spent += token_usage(response->usage);
        } else {
            // A missing answer has no usage to read, so the attempt is counted as one request
            // without tokens.
            spent->requests += 1;
        }
    }
    return speech_take_from_answer(std::move(response), cfg_);
}

SpeechTake speech_take_from_answer(std::optional<GeminiGenerateResponse> response,
                                   const config::TTSConfig& cfg) {
    // The checks run from the outside in, and each one makes the next dereference valid, so their
    // order matters. Each throws a GeminiAnswerError, which synthesize treats as a reason to try
    // again.
    if (!response) {
        throw GeminiAnswerError("Gemini TTS returned empty response (resp is None).");
    }
    if (!response->candidates || response->candidates->empty()) {
        std::string message = "Gemini TTS returned no candidates.";
        if (!response->block_reason.empty()) {
            message += " The prompt was blocked (blockReason: " + response->block_reason + ").";
        }
        throw GeminiAnswerError(message);
    }
    const GeminiCandidate& candidate = response->candidates->front();
    if (!candidate.content) {
        throw GeminiAnswerError("Gemini TTS candidate has no content.");
    }
    if (!candidate.content->parts || candidate.content->parts->empty()) {
        throw GeminiAnswerError("Gemini TTS content has no parts.");
    }
    // Only the first part is examined; audio in a later part would still end in the error below.
    const GeminiPart& part = candidate.content->parts->front();
    if (!part.inline_data) {
        throw GeminiAnswerError("Gemini TTS part has no inline_data.");
    }
    if (part.inline_data->data.empty()) {
        throw GeminiAnswerError("Gemini TTS inline_data has no audio data.");
    }
    // The audio is reached through response again because candidate and part are const references,
    // and moving from those would copy. Only the data string is moved out, so finish_reason and
    // usage can still be read afterwards.
    return SpeechTake{
        .pcm = speech_audio_to_pcm(
            std::move(response->candidates->front().content->parts->front().inline_data->data),
            cfg),
        .finish_reason = candidate.finish_reason,
        .usage = token_usage(response->usage),
    };
}

}  // namespace quillsong
