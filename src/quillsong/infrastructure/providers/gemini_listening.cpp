/*
 * Builds the request that has a text model transcribe one speech take, and turns the model's
 * answer into a HeardTake. On the way out, raw PCM samples are wrapped in a WAV header and
 * attached behind a prompt chosen by language. On the way back, heard_take_from_answer fills in
 * either a transcript or a failure text. The functions share no state; the caller sends the
 * request between the two steps and passes the same model name to both.
 */
#include "quillsong/infrastructure/providers/gemini_listening.h"

#include <cstdint>

#include "quillsong/common/utf8.h"
#include "quillsong/presets/models.h"

namespace quillsong {
namespace {

// Writes the lowest byte first, as WAV requires, whatever the machine's own byte order: 24000
// (0x5DC0) becomes C0 5D 00 00.
void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

void put_u16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

// A canonical WAV file around PCM16 mono samples.
std::string wav_of(std::string_view pcm, int sample_rate) {
    // The header takes 44 bytes. One second at 24000 Hz is 48000 bytes of samples, giving a RIFF
    // size of 48036, a byte rate of 48000 and a data size of 48000.
    std::string wav;
    wav.reserve(44 + pcm.size());
    wav.append("RIFF");
    // The RIFF size leaves out the first 8 bytes, the tag and this field itself, hence 36 and not
    // 44.
    put_u32(wav, static_cast<std::uint32_t>(36 + pcm.size()));
    wav.append("WAVEfmt ");
    // The format chunk is 16 bytes long: format 1 (PCM), one channel, sample rate, bytes per
    // second, bytes per sample frame, bits per sample. Order and widths are fixed, and the 2 and
    // 16 below must change together with the sample format.
    put_u32(wav, 16);
    put_u16(wav, 1);
    put_u16(wav, 1);
    put_u32(wav, static_cast<std::uint32_t>(sample_rate));
    put_u32(wav, static_cast<std::uint32_t>(sample_rate * 2));
    put_u16(wav, 2);
    put_u16(wav, 16);
    wav.append("data");
    put_u32(wav, static_cast<std::uint32_t>(pcm.size()));
    wav.append(pcm);
    return wav;
}

}  // namespace

std::string default_listen_model() {
    return std::string(presets::models::default_text_model(presets::models::TextUse::LISTENING));
}

std::string listen_model_for(std::string_view setting) {
    const std::string trimmed = utf8::trim(setting);
    return trimmed.empty() ? default_listen_model() : trimmed;
}

std::string listening_prompt(std::string_view language) {
    const std::string common =
        "Write down every word spoken in this audio exactly as it is spoken, word for word, in "
        "the order spoken. Do not correct, summarise, translate or complete anything: a word "
        "spoken twice is written twice, a word left out is not written. Write numbers as they "
        "are spoken. Answer with the transcript only, without any comment, label or "
        "timestamp.";
    // The match is exact, so a tag such as "km-KH" gets the mixed-language prompt at the end.
    if (language == "km") {
        return common +
               " The speech is Khmer: write it in Khmer script, and any English word in Latin "
               "letters.\n"
               "\u179f\u17bc\u1798\u179f\u179a\u179f\u17c1\u179a\u1796\u17b6\u1780\u17d2\u1799"
               "\u178a\u17c2\u179b\u1794\u17b6\u1793\u1793\u17b7\u1799\u17b6\u1799 "
               "\u1787\u17b6\u17a2\u1780\u17d2\u179f\u179a\u1781\u17d2\u1798\u17c2\u179a "
               "\u1796\u17b6\u1780\u17d2\u1799\u178a\u17c4\u1799\u1796\u17b6\u1780\u17d2\u1799"
               "\u17d4";
    }
    if (language == "en") {
        return common + " The speech is English: write it in English as spoken.";
    }
    return common +
           " The speech mixes Khmer and English: write Khmer in Khmer script and English in "
           "Latin letters.";
}

GeminiGenerateRequest gemini_listening_request(const std::string& model, std::string_view pcm,
                                               int sample_rate, std::string_view language) {
    GeminiGenerateRequest request =
        GeminiGenerateRequest::text_prompt(model, listening_prompt(language));
    // Relies on text_prompt having made one content whose parts are present; the audio then
    // follows the prompt in that same turn.
    request.contents.front().parts->push_back(
        GeminiPart::from_inline_data("audio/wav", wav_of(pcm, sample_rate)));
    request.model_setting = "LISTEN_MODEL";
    return request;
}

HeardTake heard_take_from_answer(const std::optional<GeminiGenerateResponse>& response,
                                 const std::string& model) {
    HeardTake heard{.model = model};
    if (!response) {
        heard.failure = "The listening model returned an empty response.";
        return heard;
    }
    // Taken before the checks below, so a blocked or cut-off answer still reports the tokens it
    // used.
    heard.usage = token_usage(response->usage);
    if (!response->candidates || response->candidates->empty()) {
        heard.failure = "The listening model returned no candidates.";
        if (!response->block_reason.empty()) {
            heard.failure +=
                " The request was blocked (blockReason: " + response->block_reason + ").";
        }
        return heard;
    }
    const std::string& finish = response->candidates->front().finish_reason;
    // A missing finish reason counts as complete. Any other than "STOP", for example "MAX_TOKENS",
    // drops the partial text, since its missing words would look like words the speaker left out.
    if (!finish.empty() && finish != "STOP") {
        heard.failure = "The listening model's answer stopped early (finishReason " + finish + ").";
        return heard;
    }
    heard.transcript = utf8::trim(response->text());
    return heard;
}

}  // namespace quillsong
