/*
 * Checks the path of speech audio from a base64 answer to raw PCM, and the fake server that stands
 * in for the real service. Base64 text is decoded, speech_audio_to_pcm then passes raw samples on
 * or unpacks a WAV file, and samples_of and rms_of turn the bytes into numbers that can be
 * measured. Audio here is 16-bit mono at 24000 Hz, so one second is 48000 bytes, and the sizes
 * expected below follow from that. The last test sends the fake's replies through the real client.
 */
#include <gtest/gtest.h>

#include "quillsong/common/errors.h"
#include "quillsong/config/settings.h"
#include "quillsong/infrastructure/providers/base64.h"
#include "quillsong/infrastructure/providers/gemini_rest_client.h"
#include "quillsong/infrastructure/providers/gemini_tts_client.h"
#include "quillsong/tools/fake_gemini_server.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillsong {
namespace {

// Joins each pair of bytes with the low byte first: 0x34 0x12 becomes 0x1234, and 0xFF 0xFF
// becomes -1. An odd last byte is dropped by the division.
std::vector<std::int16_t> samples_of(const std::string& pcm) {
    std::vector<std::int16_t> out(pcm.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Without the casts to unsigned char, a low byte from 0x80 up could be sign-extended and
        // overwrite the high byte with ones.
        out[i] = static_cast<std::int16_t>(static_cast<unsigned char>(pcm[2 * i]) |
                                           (static_cast<unsigned char>(pcm[2 * i + 1]) << 8));
    }
    return out;
}

double rms_of(const std::string& pcm) {
    double sum = 0;
    const auto samples = samples_of(pcm);
    for (const auto s : samples) {
        // Squared as double, because sums over seconds of audio would overflow an int.
        sum += static_cast<double>(s) * s;
    }
    // Empty input gives 0 instead of a division by zero.
    return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

TEST(Base64, EncodesStandardPadded) {
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foo"), "Zm9v");
    // These 24 bits split into the values 62, 63, 62, 63, the two characters in which the standard
    // and the URL-safe alphabet differ.
    EXPECT_EQ(base64_encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
}

TEST(Base64, DecodesBothAlphabetsWithOrWithoutPadding) {
    // The length is given because the bytes contain a zero, at which a plain C string would end.
    const std::string bytes("\xfb\xff\xbf\x00\x01", 5);
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"+/+/AAE=", bytes},       // standard, padded
        {"+/+/AAE", bytes},        // standard, unpadded
        {"-_-_AAE", bytes},        // URL-safe, unpadded
        {"-_-_AAE=", bytes},       // URL-safe, padded
        {"-_+/\nAAE=", bytes},     // mixed, with a line break
        {"Zg", std::string("f")},  // one byte without padding
        {"", std::string()},       // nothing
        {"Z", std::nullopt},       // a dangling character
        {"Zg=a", std::nullopt},    // data after padding
        {"Zm9v!", std::nullopt},   // a foreign character
        {"Zg===", std::nullopt},   // too much padding
    };
    // A failed decode gives nullopt, which differs from the empty string that empty input decodes
    // to.
    for (const auto& c : cases) {
        EXPECT_EQ(base64_decode(c.text), c.expected) << c.text;
    }
}

TEST(SpeechAudio, RawPcmPassesUnchanged) {
    const std::string pcm = fakes::fake_tone_pcm(440, 0.1);
    EXPECT_EQ(speech_audio_to_pcm(pcm, config::TTSConfig{}), pcm);
    EXPECT_EQ(speech_audio_to_pcm("RIFF", config::TTSConfig{}), "RIFF");  // too short for a WAV
}

TEST(SpeechAudio, WavAnswerGivesItsDataChunk) {
    const std::string pcm = fakes::fake_tone_pcm(440, 0.1);
    EXPECT_EQ(speech_audio_to_pcm(fakes::fake_wav_file(pcm, 24000), config::TTSConfig{}), pcm);

    // A LIST chunk of odd size (padded) before the data, and a streamed placeholder data size.
    std::string wav = fakes::fake_wav_file(pcm, 24000);
    // The chunk is 4 bytes of name, 4 of size (3, low byte first), 3 of content and 1 of padding.
    // The explicit length of 12 keeps the zero bytes.
    const std::string list(
        "LIST\x03\x00\x00\x00"
        "abc\x00",
        12);
    // Offset 36 is the end of the 12-byte RIFF header and the 24-byte format chunk, so the new
    // chunk lands just before the data chunk.
    wav.insert(36, list);
    // The data chunk now starts at 48 and its size field at 52. The value 0xFFFFFFFF is larger
    // than the file, so the reader must take what is there, and it must skip the padding byte to
    // find the chunk at all.
    wav.replace(36 + list.size() + 4, 4, std::string("\xff\xff\xff\xff", 4));
    EXPECT_EQ(speech_audio_to_pcm(wav, config::TTSConfig{}), pcm);
}

TEST(SpeechAudio, WavInAnotherFormatFailsClearly) {
    const std::string pcm = fakes::fake_tone_pcm(440, 0.1);
    try {
        speech_audio_to_pcm(fakes::fake_wav_file(pcm, 44100), config::TTSConfig{});
        FAIL() << "expected an error";
    } catch (const RuntimeError& error) {
        // The message has to name both the rate received and the rate expected, so that the
        // mismatch can be understood from the error alone.
        EXPECT_NE(std::string(error.what()).find("44100 Hz"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("expected 24000 Hz"), std::string::npos);
    }
    // The first 36 bytes hold the RIFF header and the format chunk only, so this is a WAV with no
    // data chunk, which must throw and not give empty audio.
    std::string no_data = fakes::fake_wav_file(pcm, 24000).substr(0, 36);
    EXPECT_THROW(speech_audio_to_pcm(no_data, config::TTSConfig{}), RuntimeError);
}

TEST(FakeAudio, SpeechFollowsTheTranscriptAndStaysInRange) {
    const std::string transcript(140, 'a');  // about ten seconds
    const std::string pcm = fakes::fake_speech_pcm(transcript, "Puck");
    const double seconds = static_cast<double>(pcm.size()) / 48000.0;
    // 140 characters in about ten seconds means the fake speaks roughly 14 characters a second.
    EXPECT_NEAR(seconds, 10.0, 0.2);
    EXPECT_NEAR(rms_of(pcm), 1600.0, 20.0);
    int peak = 0;
    for (const auto s : samples_of(pcm)) {
        peak = std::max(peak, std::abs(static_cast<int>(s)));
    }
    // The peak stays below the 16-bit limit of 32767, so normal speech can't be mistaken for
    // clipped audio.
    EXPECT_LT(peak, 32000);
    EXPECT_EQ(pcm, fakes::fake_speech_pcm(transcript, "Puck"));  // deterministic
    EXPECT_NE(pcm, fakes::fake_speech_pcm(transcript, "Kore"));  // differs by voice
}

TEST(FakeAudio, TranscriptIsTheTextAfterTheLastMarkerLine) {
    EXPECT_EQ(fakes::fake_transcript_of("VOICE_PROFILE:\nx\nTRANSCRIPT:\nHello.\n"), "Hello.\n");
    EXPECT_EQ(fakes::fake_transcript_of("Just text"), "Just text");
    EXPECT_EQ(fakes::fake_transcript_of("TRANSCRIPT:\nA\nTRANSCRIPT:\nB"), "B");
}

}  // namespace
}  // namespace quillsong

namespace quillsong {
namespace {

using fakes::FakeReply;
using Kind = fakes::FakeReply::Kind;

// The audio faults the fake injects, fetched over loopback and measured.
TEST(FakeAudio, InjectedAudioFaultsHaveTheirCharacter) {
    fakes::FakeGeminiServer server;
    GeminiClientOptions options;
    options.base_url = server.base_url();
    const GeminiRestClient client("fault-key", options);
    const std::string transcript(70, 'a');  // about five seconds
    // Queues one reply and then makes one request, so each call receives the reply it was given.
    // The order matters: the reply must be waiting when the request arrives. The text and voice
    // are the same each time, so differences in the audio come from the reply alone.
    const auto fetch = [&](FakeReply reply) {
        server.push(std::move(reply));
        const auto response = client.generate_content(GeminiGenerateRequest::speech(
            "gemini-2.5-flash-preview-tts", "TRANSCRIPT:\n" + transcript + "\n", "Puck"));
        return response->candidates->at(0).content->parts->at(0).inline_data->data;
    };
    // The share of samples at either end of the 16-bit range. It needs at least one sample, as it
    // divides by their number.
    const auto clipped_share = [](const std::string& pcm) {
        const auto samples = samples_of(pcm);
        const auto clipped = std::count_if(samples.begin(), samples.end(), [](std::int16_t s) {
            return s == 32767 || s == -32768;
        });
        return static_cast<double>(clipped) / static_cast<double>(samples.size());
    };
    // The quietest 50 ms window: a pause in speech, the floor of steady noise.
    const auto floor_rms = [](const std::string& pcm) {
        double lowest = 1e9;
        // 2400 bytes are 1200 samples, or 50 ms. A shorter rest at the end is left out, and audio
        // shorter than one window would return the starting value 1e9.
        for (std::size_t at = 0; at + 2400 <= pcm.size(); at += 2400) {
            lowest = std::min(lowest, rms_of(pcm.substr(at, 2400)));
        }
        return lowest;
    };

    const std::string normal = fetch(FakeReply::speech());
    EXPECT_EQ(clipped_share(normal), 0.0);
    // Normal speech has pauses, so its quietest window is almost silent. The noisy reply below
    // never drops that low, which is what tells the two apart.
    EXPECT_LT(floor_rms(normal), 50.0);

    const std::string silence = fetch(FakeReply::silence(2.0));
    // 2 seconds at 48000 bytes each give 96000 bytes, all of them zero.
    EXPECT_EQ(silence, std::string(96000, '\0'));
    EXPECT_GT(clipped_share(fetch(FakeReply::of(Kind::kClipped))), 0.01);
    EXPECT_GT(floor_rms(fetch(FakeReply::of(Kind::kNoisy))), 500.0);
    // 9600 bytes are 0.2 seconds, against about five for the same transcript spoken normally.
    EXPECT_EQ(fetch(FakeReply::of(Kind::kTooShort)).size(), 9600u);
    // Normal speech measures about 1600, so this is well over three times its level.
    EXPECT_GT(rms_of(fetch(FakeReply::of(Kind::kTooLoud))), 6000.0);
    const std::string tone = fetch(FakeReply::tone(440, 1.5));
    EXPECT_EQ(tone.size(), 72000u);
    EXPECT_NEAR(rms_of(tone), 1600.0, 5.0);
    const std::string wav = fetch(FakeReply::riff_wav());
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The header takes 44 bytes: 12 for RIFF, 24 for the format and 8 for the head of the data
    // chunk. What follows equals the normal reply byte for byte, since transcript and voice are
    // the same.
    EXPECT_EQ(wav.substr(44), normal);
}

}  // namespace
}  // namespace quillsong
