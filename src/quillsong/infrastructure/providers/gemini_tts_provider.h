#pragma once

// GeminiTTSProvider: the Gemini speech client offered under the abstract provider contract.
//
// It is a GeminiTTSClient first: its synthesize_pcm is the client's retrying one (three attempts
// on the two empty-answer errors). Its synthesize_chunk is a single attempt with its own response
// messages ("Gemini provider ..."), under the same cancellation rule as the client (the request
// on the calling thread, the probe asked about every 0.1 s while it runs). It also writes chunk WAV
// files through a WavAssembler of its own and describes them with an AudioAsset.
//
// Threads: as GeminiTTSClient.

#include "quillsong/infrastructure/audio/wav_writer.h"
#include "quillsong/infrastructure/providers/base_tts_provider.h"
#include "quillsong/infrastructure/providers/gemini_tts_client.h"

#include <filesystem>
#include <optional>
#include <string>

namespace quillsong {

class GeminiTTSProvider : public GeminiTTSClient, public BaseTTSProvider {
  public:
    static constexpr const char* ADAPTER_VERSION = "1.0";
    static constexpr const char* PROVIDER_NAME = "gemini";

    // As the client (missing key: the missing-key RuntimeError), then the WavAssembler over cfg.
    explicit GeminiTTSProvider(config::TTSConfig cfg);
    GeminiTTSProvider(config::TTSConfig cfg, GeminiTTSClientOptions options);

    // The client's retrying synthesis.
    std::string synthesize_pcm(const std::string& prompt,
                               const CancelProbe& cancelled = {}) override;

    // The request for a prompt; an absent or empty model or voice falls back to cfg's.
    GeminiGenerateRequest map_internal_prompt_to_provider_payload(
        const std::string& text_or_prompt, const std::optional<std::string>& model = std::nullopt,
        const std::optional<std::string>& voice_name = std::nullopt) const;

    // The audio of the first part of the first candidate, with the provider's messages.
    std::string handle_provider_response(
        const std::optional<GeminiGenerateResponse>& response) const;

    // One request on the calling thread.
    std::optional<GeminiGenerateResponse> _invoke_provider(
        const GeminiGenerateRequest& payload) const;

    // One attempt, no retry.
    std::string synthesize_chunk(const std::string& text_or_prompt,
                                 const CancelProbe& cancelled = {}) override;

    // Writes the bytes as a WAV file (atomic replace) and describes it. The record's checks run
    // after the file has been written, so a chunk_index below 1 fails with the file in place.
    AudioAsset write_raw_audio(const std::string& raw_audio,
                               const std::filesystem::path& output_path,
                               std::optional<int> chunk_index = std::nullopt) const;

    // synthesize_chunk, then write_raw_audio.
    AudioAsset synthesize_chunk_asset(const std::string& text_or_prompt,
                                      const std::filesystem::path& output_path,
                                      std::optional<int> chunk_index = std::nullopt,
                                      const CancelProbe& cancelled = {});

    std::string get_provider_name() const override { return PROVIDER_NAME; }
    std::string get_provider_version() const override { return ADAPTER_VERSION; }

  private:
    WavAssembler wav_;
};

}  // namespace quillsong
