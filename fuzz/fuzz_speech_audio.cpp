// The audio of a speech answer: speech_audio_to_pcm with the studio's speech format (24 kHz mono
// 16-bit), given raw PCM or a WAV file as the model may send it.

#include "fuzz_outcome.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/providers/gemini_tts_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillsong;
    fuzz::run_parser([&] {
        const std::string pcm =
            speech_audio_to_pcm(fuzz::bytes_of(data, size), config::TTSConfig{});
        fuzz::require(pcm.size() <= size, "the samples come from the answer");
    });
    return 0;
}
