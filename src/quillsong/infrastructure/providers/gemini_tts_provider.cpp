/*
 * Offers the speech client's work as separate steps: build a payload, send it, extract the PCM,
 * write it as a WAV file and describe that file as an audio asset. The chunk methods chain these
 * steps over the inherited send_request and bypass the retry loop, so each call makes one attempt
 * and an unusable answer throws. synthesize_pcm instead goes through the base class and keeps its
 * retries. The TTSConfig held by the base supplies the defaults for the request, the expected
 * audio format and the values recorded in the asset.
 */
#include "quillsong/infrastructure/providers/gemini_tts_provider.h"

#include "quillsong/common/errors.h"
#include "quillsong/infrastructure/audio/pcm_utils.h"

namespace quillsong {

GeminiTTSProvider::GeminiTTSProvider(config::TTSConfig cfg)
    : GeminiTTSProvider(std::move(cfg), GeminiTTSClientOptions{}) {}

// The base is initialised first, so the WAV writer reads the stored cfg_; the parameter has
// already been moved from by then.
GeminiTTSProvider::GeminiTTSProvider(config::TTSConfig cfg, GeminiTTSClientOptions options)
    : GeminiTTSClient(std::move(cfg), std::move(options)), wav_(cfg_) {}

std::string GeminiTTSProvider::synthesize_pcm(const std::string& prompt,
                                              const CancelProbe& cancelled) {
    return GeminiTTSClient::synthesize_pcm(prompt, cancelled);
}

GeminiGenerateRequest GeminiTTSProvider::map_internal_prompt_to_provider_payload(
    const std::string& text_or_prompt, const std::optional<std::string>& model,
    const std::optional<std::string>& voice_name) const {
    // A missing and an empty override are treated alike, and both fall back to the configured
    // value. Only the text is filled in, so the payload carries no separate style, whatever the
    // model.
    return gemini_speech_request(
        model && !model->empty() ? *model : cfg_.model, SpeechRequest{.text = text_or_prompt},
        voice_name && !voice_name->empty() ? *voice_name : cfg_.voice_name);
}

std::string GeminiTTSProvider::handle_provider_response(
    const std::optional<GeminiGenerateResponse>& response) const {
    // The order matters, as each check guards the access after it. These are plain RuntimeErrors,
    // unlike the base client's answer faults, so a caller cannot tell them from other runtime
    // errors by type.
    if (!response) {
        throw RuntimeError("Gemini provider returned empty response.");
    }
    if (!response->candidates || response->candidates->empty()) {
        std::string message = "Gemini provider returned no candidates.";
        if (!response->block_reason.empty()) {
            message += " The prompt was blocked (blockReason: " + response->block_reason + ").";
        }
        throw RuntimeError(message);
    }
    const GeminiCandidate& candidate = response->candidates->front();
    if (!candidate.content) {
        throw RuntimeError("Gemini provider candidate has no content.");
    }
    if (!candidate.content->parts || candidate.content->parts->empty()) {
        throw RuntimeError("Gemini provider content has no parts.");
    }
    const GeminiPart& part = candidate.content->parts->front();
    if (!part.inline_data) {
        throw RuntimeError("Gemini provider part has no inline_data.");
    }
    if (part.inline_data->data.empty()) {
        throw RuntimeError("Gemini provider inline_data has no audio bytes.");
    }
    // The response is const here, so the audio is copied. A WAV answer loses its header at this
    // point, which write_raw_audio relies on.
    return speech_audio_to_pcm(part.inline_data->data, cfg_);
}

std::optional<GeminiGenerateResponse> GeminiTTSProvider::_invoke_provider(
    const GeminiGenerateRequest& payload) const {
    // The empty probe makes the request run on the calling thread, with no way to stop it from
    // here.
    return send_request(payload, {});
}

std::string GeminiTTSProvider::synthesize_chunk(const std::string& text_or_prompt,
                                                const CancelProbe& cancelled) {
    const GeminiGenerateRequest payload = map_internal_prompt_to_provider_payload(text_or_prompt);
    return handle_provider_response(send_request(payload, cancelled));
}

AudioAsset GeminiTTSProvider::write_raw_audio(const std::string& raw_audio,
                                              const std::filesystem::path& output_path,
                                              std::optional<int> chunk_index) const {
    // The bytes must be bare PCM in the configured format, because both the file and the duration
    // are derived from them with cfg_. At 24000 Hz, mono and 2 bytes a sample, 48000 bytes are one
    // second.
    wav_.write_wav(output_path, raw_audio);
    AudioAssetFields fields;
    fields.file_path = output_path;
    fields.duration_sec =
        estimate_duration_sec(raw_audio, cfg_.sample_rate, cfg_.channels, cfg_.sample_width);
    fields.sample_rate = cfg_.sample_rate;
    fields.audio_format = "wav";
    fields.chunk_index = chunk_index;
    fields.channels = cfg_.channels;
    fields.sample_width = cfg_.sample_width;
    return AudioAsset(std::move(fields));
}

AudioAsset GeminiTTSProvider::synthesize_chunk_asset(const std::string& text_or_prompt,
                                                     const std::filesystem::path& output_path,
                                                     std::optional<int> chunk_index,
                                                     const CancelProbe& cancelled) {
    // The probe covers the request only. A stop or a failure there throws before anything is
    // written to the output path, while a stop asked during the write goes unnoticed.
    const std::string audio = synthesize_chunk(text_or_prompt, cancelled);
    return write_raw_audio(audio, output_path, chunk_index);
}

}  // namespace quillsong
