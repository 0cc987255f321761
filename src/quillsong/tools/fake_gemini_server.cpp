/*
 * Runs a local HTTP server that answers the Gemini REST calls made to it, with speech, text and
 * error replies computed from the request instead of by a model. A generateContent request is
 * logged, delayed and key-checked, then refused, answered from a queue of scripted replies or
 * given a default answer, and last gets its token usage added. Every take remembered on the way
 * out is stored by the digest of its PCM, so that when a client sends the same audio back for
 * transcription the server knows the text it must return. Files, batch jobs and designed voices
 * are kept in memory, and their progress moves with the number of polls rather than with time.
 * Handlers run on several threads and share this state under one mutex, which the helpers take
 * themselves.
 */
#include "quillsong/tools/fake_gemini_server.h"

#include "quillsong/common/sha256.h"
#include "quillsong/common/utf8.h"
#include "quillsong/infrastructure/providers/base64.h"
#include "quillsong/presets/models.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <set>
#include <stdexcept>

namespace quillsong::fakes {

namespace {

// Samples per second of the audio made here. It ties several places together: kPcmMime states it
// as text, speech_answer() writes it into WAV headers, and log_part() and add_usage() turn bytes
// into seconds with 2 * kRate.
constexpr int kRate = 24000;
constexpr double kPi = 3.14159265358979323846;
// Sets how long a text takes to say: 42 characters last 3 seconds. transcript_seconds() holds
// anything under about 8.4 characters at its minimum of 0.6 seconds.
constexpr double kCharsPerSecond = 14.0;

// ---- Deterministic audio ----

std::uint64_t fnv1a(const std::string& text, std::uint64_t hash = 1469598103934665603ull) {
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// splitmix64: small, fast and deterministic across platforms.
class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    // The state moves on by a fixed odd step and the output is a mix of it, so the n-th value
    // depends on nothing but the seed and n. An added or removed draw therefore shifts every value
    // after it.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform(double low, double high) {
        // The shift keeps the top 53 bits, as many as a double holds exactly, and 9007199254740992
        // is 2 to the 53rd, so the fraction runs from 0 up to but not including 1. That is why a
        // share of 1.0 in fake_mishear() changes every letter and 0.0 none.
        return low + (high - low) * static_cast<double>(next() >> 11) / 9007199254740992.0;
    }

  private:
    std::uint64_t state_;
};

// Scales samples of any size to the wanted loudness and packs them as 16-bit mono. The level is
// measured first and applied in a second pass: samples with an RMS of 0.5 and a target of 1600 get
// a gain of 3200. An empty input gives an empty string and pure silence stays silent, as the gain
// is then 0 rather than a division by zero.
std::string to_pcm(const std::vector<double>& samples, double target_rms) {
    double sum = 0.0;
    for (const double s : samples) {
        sum += s * s;
    }
    const double rms = samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
    const double gain = rms > 0.0 ? target_rms / rms : 0.0;
    std::string pcm(samples.size() * 2, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // A loud target can push peaks past the 16-bit range. Without the clamp the cast would
        // have no defined result for them; with it they flatten at the limits, which is what the
        // clipped reply relies on.
        const double value = std::clamp(std::round(samples[i] * gain), -32768.0, 32767.0);
        const auto sample = static_cast<std::int16_t>(value);
        // Low byte first on any host: -2 is 0xFFFE and is written as FE FF. with_room_noise()
        // reads the bytes back in the same order.
        pcm[2 * i] = static_cast<char>(sample & 0xFF);
        pcm[2 * i + 1] = static_cast<char>((sample >> 8) & 0xFF);
    }
    return pcm;
}

// Voiced syllables (a harmonic series on a slowly moving pitch) under a syllable-rate loudness
// envelope, grouped into words with short pauses and into phrases with longer ones.
std::vector<double> speech_samples(double seconds, const std::string& seed_text,
                                   const std::string& voice_name) {
    const std::uint64_t voice_hash = fnv1a(voice_name);
    // The text hash starts from the voice hash, so the same text in another voice differs in
    // rhythm and melody as well as in pitch.
    Random random(fnv1a(seed_text, voice_hash));
    // fake_changed_voice() repeats this formula and the next one to compare voices, so the three
    // must change together.
    const double base_f0 = 110.0 + static_cast<double>(voice_hash % 90);  // 110..199 Hz per voice
    // Ranges from 0.55 to 0.84. Each harmonic is this much weaker than the one before: the eighth
    // has 0.55 to the 7th, about 0.015 of the first, in the dullest voice and about 0.30 in the
    // brightest.
    const double brightness = 0.55 + static_cast<double>((voice_hash >> 8) % 30) / 100.0;
    // One period of the voice's harmonic series (eight harmonics, falling by `brightness`),
    // read with linear interpolation: far cheaper than summing sines per sample.
    constexpr std::size_t kTableSize = 4096;
    std::vector<double> table(kTableSize, 0.0);
    for (std::size_t i = 0; i < kTableSize; ++i) {
        const double angle = 2.0 * kPi * static_cast<double>(i) / kTableSize;
        double amplitude = 1.0;
        for (int k = 1; k <= 8; ++k) {
            table[i] += amplitude * std::sin(angle * k);
            amplitude *= brightness;
        }
    }
    // Never shorter than 0.1 seconds, but speech needs more than that. With a lead of 1920 samples
    // and 2400 needed ahead of a syllable, a take of 4320 samples (0.18 seconds) or less contains
    // no syllable at all.
    const auto total = static_cast<std::size_t>(std::max(0.1, seconds) * kRate);
    std::vector<double> out(total, 0.0);
    const auto lead = static_cast<std::size_t>(0.08 * kRate);
    std::size_t at = std::min(lead, total);
    double phase = 0.0;
    int syllables_in_word = 0;
    int words_in_phrase = 0;
    // Two to four syllables make a word, and three to six words a phrase.
    int word_length = 2 + static_cast<int>(random.next() % 3);
    int phrase_length = 3 + static_cast<int>(random.next() % 4);
    // A syllable starts only with more than 0.1 seconds left, so the take ends in a short silence
    // or in a syllable cut to fit. The test also keeps `at` below `total`, so `total - at` cannot
    // wrap around even after a pause has moved `at` past the end.
    while (at + kRate / 10 < total) {
        const double duration = random.uniform(0.16, 0.28);
        const auto length = std::min(total - at, static_cast<std::size_t>(duration * kRate));
        const double f0_start = base_f0 * random.uniform(0.9, 1.12);
        const double f0_end = f0_start * random.uniform(0.92, 1.06);
        const double loudness = random.uniform(0.7, 1.0);
        for (std::size_t i = 0; i < length; ++i) {
            const double t = static_cast<double>(i) / static_cast<double>(length);
            const double f0 = f0_start + (f0_end - f0_start) * t;
            // The phase is carried across samples and syllables rather than computed from `t`, so
            // a gliding pitch makes no jump in the wave. One step is far below a full turn at
            // these pitches, so a single subtraction brings it back into range.
            phase += 2.0 * kPi * f0 / kRate;
            if (phase > 2.0 * kPi) {
                phase -= 2.0 * kPi;
            }
            const double position = phase / (2.0 * kPi) * kTableSize;
            // The phase may be exactly one full turn, since only a larger one is wrapped. The
            // position is then 4096, and the remainder sends it to entry 0 instead of past the
            // table.
            const auto index = static_cast<std::size_t>(position) % kTableSize;
            const double fraction = position - std::floor(position);
            const double voiced =
                table[index] + (table[(index + 1) % kTableSize] - table[index]) * fraction;
            // A rounded-off box rather than a bare sine hump: the syllable holds its level, so
            // the quiet share of the take stays well inside the studio's silence limit.
            const double envelope = std::sqrt(std::sin(kPi * t));
            // The small random term adds a little breath to the tone, at most 4 percent of the
            // first harmonic's amplitude. It also draws once per sample, so the syllable's length
            // decides where the generator stands for the next one.
            out[at + i] = loudness * envelope * (voiced + 0.04 * random.uniform(-1.0, 1.0));
        }
        at += length;
        if (++syllables_in_word >= word_length) {
            syllables_in_word = 0;
            word_length = 2 + static_cast<int>(random.next() % 3);
            const bool phrase_end = ++words_in_phrase >= phrase_length;
            if (phrase_end) {
                words_in_phrase = 0;
                phrase_length = 3 + static_cast<int>(random.next() % 4);
            }
            // One number is drawn whichever kind of pause it is. The pause needs no writing,
            // because `out` began as zeros and only `at` moves on.
            const double pause =
                phrase_end ? random.uniform(0.25, 0.4) : random.uniform(0.05, 0.12);
            at += static_cast<std::size_t>(pause * kRate);
        }
    }
    return out;
}

// Adds white noise of `dbfs` RMS (a sum of uniforms, near Gaussian) to 16-bit PCM, drawn from
// `seed`.
std::string with_room_noise(std::string pcm, double dbfs, const std::string& seed) {
    // A start value of its own keeps these draws apart from the ones that shaped the speech, even
    // if both are seeded with the same text.
    Random random(fnv1a(seed, 0x6E6F697365ull));
    // Full scale is 32768, so -60 dBFS is a noise RMS of about 32.8 and each 20 dB less divides it
    // by ten.
    const double rms = 32768.0 * std::pow(10.0, dbfs / 20.0);
    // Works on whole samples; an odd last byte would be left as it is.
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
        const auto low = static_cast<unsigned char>(pcm[i]);
        const auto high = static_cast<unsigned char>(pcm[i + 1]);
        // The two bytes join to a value of 0 to 65535, and the cast restores the sign: FE FF gives
        // 65534, which becomes -2.
        const auto sample = static_cast<std::int16_t>(low | (high << 8));
        // Four uniforms on -1..1 have variance 4/3.
        double noise = 0.0;
        for (int k = 0; k < 4; ++k) {
            noise += random.uniform(-1.0, 1.0);
        }
        // Dividing by the root of 4/3 brings the sum of four uniforms to an RMS of 1, so `rms`
        // sets the level directly. The clamp matters where the speech is already near full scale.
        const double value =
            std::clamp(std::round(sample + noise * rms / std::sqrt(4.0 / 3.0)), -32768.0, 32767.0);
        const auto out = static_cast<std::int16_t>(value);
        pcm[i] = static_cast<char>(out & 0xFF);
        pcm[i + 1] = static_cast<char>((out >> 8) & 0xFF);
    }
    return pcm;
}

// Length, seed text and voice are separate arguments so that a take can last as long as one text
// while sounding like another, which the misread and too-short replies use.
std::string speech_pcm_for(double seconds, const std::string& seed, const std::string& voice,
                           double rms = 1600.0) {
    return to_pcm(speech_samples(seconds, seed, voice), rms);
}

// Whitespace around the text takes no time, so a trailing newline does not lengthen a take. An
// empty text still lasts 0.6 seconds.
double transcript_seconds(const std::string& transcript) {
    const auto characters = utf8::length(utf8::trim(transcript));
    return std::max(0.6, static_cast<double>(characters) / kCharsPerSecond);
}

// ---- Request helpers ----

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string error_json(int code, const std::string& status, const std::string& message,
                       const Json& details = Json::array()) {
    // The numeric code is repeated inside the body; the HTTP status is set apart by the caller,
    // and the two are expected to match.
    Json error = {{"code", code}, {"message", message}, {"status", status}};
    if (!details.empty()) {
        error["details"] = details;
    }
    return Json{{"error", error}}.dump();
}

// A 429 answer as the service words it when a free-tier quota (`quota_id`, e.g. requests per
// minute or per day) is used up, with the delay it asks for.
std::string quota_error_json(const std::string& quota_id, const std::string& retry_delay) {
    // The first entry names the quota and the second gives the wait. With
    // "GenerateRequestsPerDayPerProjectPerModel" the reported quotaId ends in "PerModel-FreeTier".
    const Json details = Json::array(
        {Json{{"@type", "type.googleapis.com/google.rpc.QuotaFailure"},
              {"violations",
               Json::array(
                   {Json{{"quotaMetric",
                          "generativelanguage.googleapis.com/generate_content_free_tier_requests"},
                         {"quotaId", quota_id + "-FreeTier"}}})}},
         Json{{"@type", "type.googleapis.com/google.rpc.RetryInfo"}, {"retryDelay", retry_delay}}});
    return error_json(429, "RESOURCE_EXHAUSTED",
                      "You exceeded your current quota, please check your plan and billing "
                      "details.",
                      details);
}

// Gives a scripted HTTP error the status word that goes with its number. 408 and 504 share one
// word, and a code outside the list, such as 502, reads UNKNOWN.
std::string status_name(int code) {
    switch (code) {
        case 400:
            return "INVALID_ARGUMENT";
        case 401:
            return "UNAUTHENTICATED";
        case 403:
            return "PERMISSION_DENIED";
        case 404:
            return "NOT_FOUND";
        case 408:
            return "DEADLINE_EXCEEDED";
        case 429:
            return "RESOURCE_EXHAUSTED";
        case 500:
            return "INTERNAL";
        case 503:
            return "UNAVAILABLE";
        case 504:
            return "DEADLINE_EXCEEDED";
        default:
            return "UNKNOWN";
    }
}

// Builds the one-candidate answer that holds audio. add_usage() later reads the dumped text of
// this answer by searching for its key names, and answer() searches for the modelVersion value, so
// the keys and "fake-gemini" must stay as those methods spell them.
Json audio_answer(const std::string& bytes, const std::string& mime_type) {
    return Json{
        {"candidates",
         Json::array({Json{
             {"content",
              Json{{"role", "model"},
                   {"parts",
                    Json::array({Json{{"inlineData", Json{{"mimeType", mime_type},
                                                          {"data", base64_encode(bytes)}}}}})}}},
             {"finishReason", "STOP"},
             {"index", 0}}})},
        {"modelVersion", "fake-gemini"},
    };
}

// The same frame as audio_answer() with a text part in place of the inline data. An audio request
// can be given this on purpose, to show the client an answer without sound.
Json text_answer_json(const std::string& text) {
    return Json{
        {"candidates",
         Json::array({Json{
             {"content", Json{{"role", "model"}, {"parts", Json::array({Json{{"text", text}}})}}},
             {"finishReason", "STOP"},
             {"index", 0}}})},
        {"modelVersion", "fake-gemini"}};
}

// The rate written here must stay equal to kRate, since a client has no other sign of the rate of
// raw PCM.
const char* kPcmMime = "audio/L16;codec=pcm;rate=24000";

// The prompt text of a generateContent body: every text part of every content, joined.
std::string prompt_text(const Json& body) {
    std::string text;
    if (!body.is_object() || !body.contains("contents") || !body["contents"].is_array()) {
        return text;
    }
    for (const auto& content : body["contents"]) {
        if (!content.is_object() || !content.contains("parts") || !content["parts"].is_array()) {
            continue;
        }
        for (const auto& part : content["parts"]) {
            if (part.is_object() && part.contains("text") && part["text"].is_string()) {
                text += part["text"].get<std::string>();
            }
        }
    }
    return text;
}

// Decides which kind of answer a request gets and which of the refusals apply to it. The value is
// compared without regard to case, and a request without response modalities is a text request.
bool wants_audio(const Json& body) {
    if (!body.is_object() || !body.contains("generationConfig")) {
        return false;
    }
    const Json& config = body["generationConfig"];
    if (!config.is_object() || !config.contains("responseModalities")) {
        return false;
    }
    // Iterating over a lone JSON string yields that string itself, so "responseModalities":
    // "AUDIO" counts as well as a list.
    for (const auto& modality : config["responseModalities"]) {
        if (modality.is_string() && lower_ascii(modality.get<std::string>()) == "audio") {
            return true;
        }
    }
    return false;
}

// Looks for the `voice` field first and then for the older nested prebuilt name. A level that is
// absent or of the wrong type throws in at() or get(), and all those cases end in "Puck", so a
// request without a voice is still spoken.
std::string voice_of(const Json& body) {
    try {
        const Json& voice_config = body.at("generationConfig").at("speechConfig").at("voiceConfig");
        if (voice_config.contains("voice")) {
            return voice_config.at("voice").get<std::string>();
        }
        return voice_config.at("prebuiltVoiceConfig").at("voiceName").get<std::string>();
    } catch (const std::exception&) {
        return "Puck";
    }
}

// The turns of a two-speaker request: (speaker, voice, text) per text part; an empty list for a
// single-voice request. `error` gets the API's refusal when the request is not a valid one.
struct SpeakerTurn {
    std::string speaker;
    std::string voice;
    std::string text;
};

// There are three outcomes: turns with no error, no turns with an error, or neither, which means a
// single-voice request. refuse() calls this for the error and answer_default() for the turns, so
// both see the same reading of the request.
std::vector<SpeakerTurn> speaker_turns(const Json& body, const std::string& model,
                                       std::string& error) {
    std::vector<SpeakerTurn> turns;
    const Json* speech = nullptr;
    if (body.contains("generationConfig") && body["generationConfig"].is_object() &&
        body["generationConfig"].contains("speechConfig") &&
        body["generationConfig"]["speechConfig"].is_object()) {
        speech = &body["generationConfig"]["speechConfig"];
    }
    if (speech == nullptr || !speech->contains("multiSpeakerVoiceConfig")) {
        return turns;
    }
    // A request with both kinds of voice setup is turned down before its speakers are looked at,
    // since there is no rule for which one wins.
    if (speech->contains("voiceConfig")) {
        error = "voice_config and multi_speaker_voice_config are mutually exclusive.";
        return turns;
    }
    // Whether a model can do two speakers comes from the model catalogue, so the answer follows
    // that table and not a list kept here.
    if (!presets::models::speech_model(model).two_speakers) {
        error = "Multi-speaker voice configuration is not supported by " + model + ".";
        return turns;
    }
    std::map<std::string, std::string> voices;
    const Json& configs = (*speech)["multiSpeakerVoiceConfig"].value("speakerVoiceConfigs", Json());
    if (!configs.is_array() || configs.size() != 2) {
        error = "multi_speaker_voice_config must have exactly 2 speaker_voice_configs.";
        return turns;
    }
    for (const Json& config : configs) {
        const std::string speaker =
            config.is_object() && config.contains("speaker") && config["speaker"].is_string()
                ? config["speaker"].get<std::string>()
                : std::string();
        // Wraps this speaker's voiceConfig in a small request body so that voice_of() can read it
        // by its usual rules. A speaker without a usable voice therefore gets "Puck" too.
        const std::string voice =
            config.is_object()
                ? voice_of(
                      Json{{"generationConfig",
                            Json{{"speechConfig",
                                  Json{{"voiceConfig", config.value("voiceConfig", Json())}}}}}})
                : std::string();
        // Both names must be usable as keys: an empty one could not be told from a text part that
        // names no speaker, and a repeated one would replace the first speaker's voice.
        if (speaker.empty() || voices.count(speaker) != 0) {
            error = "Each speaker_voice_config needs its own non-empty speaker.";
            return turns;
        }
        voices[speaker] = voice;
    }
    for (const auto& content : body["contents"]) {
        if (!content.is_object() || !content.contains("parts") || !content["parts"].is_array()) {
            continue;
        }
        for (const auto& part : content["parts"]) {
            if (!part.is_object() || !part.contains("text") || !part["text"].is_string()) {
                continue;
            }
            std::string speaker;
            if (part.contains("speech_metadata") && part["speech_metadata"].is_object() &&
                part["speech_metadata"].contains("speaker") &&
                part["speech_metadata"]["speaker"].is_string()) {
                speaker = part["speech_metadata"]["speaker"].get<std::string>();
            }
            // A part without speaker metadata is looked up as the empty name, which the check
            // above keeps out of `voices`, so it is refused like an unknown speaker.
            const auto voice = voices.find(speaker);
            if (voice == voices.end()) {
                error = "Speaker '" + speaker +
                        "' of a text part is not in multi_speaker_voice_config.";
                // Drops the turns collected so far, so a caller never gets turns together with an
                // error.
                turns.clear();
                return turns;
            }
            turns.push_back({speaker, voice->second, part["text"].get<std::string>()});
        }
    }
    return turns;
}

// A verbatim model differs in three ways here: its whole text is spoken with no transcript marker
// looked for, its audio comes as a WAV file, and it refuses sampling parameters.
bool is_verbatim(const std::string& model) {
    return presets::models::speech_model(model).generation ==
           presets::models::SpeechGeneration::VERBATIM;
}

// The sampling parameter a verbatim model refuses, or empty.
std::string sampling_parameter(const Json& body) {
    if (!body.contains("generationConfig") || !body["generationConfig"].is_object()) {
        return {};
    }
    // Both spellings of each name are looked for. If several are present the first in this list is
    // named: with topK and temperature in a request the refusal speaks of temperature.
    for (const char* name : {"temperature", "topP", "topK", "top_p", "top_k"}) {
        if (body["generationConfig"].contains(name)) {
            return name;
        }
    }
    return {};
}

// The paragraph of `story` around byte `at` (blank lines part paragraphs).
std::string paragraph_around(const std::string& story, std::size_t at) {
    const std::size_t start = story.rfind("\n\n", at);
    const std::size_t from = start == std::string::npos ? 0 : start + 2;
    const std::size_t end = story.find("\n\n", at);
    return story.substr(from, (end == std::string::npos ? story.size() : end) - from);
}

// The paragraph with its quoted lines taken out.
std::string outside_quotes(std::string paragraph, const Json& lines) {
    for (const Json& line : lines) {
        const std::string text = line.value("text", "");
        // An empty line is skipped, because find() would report it at every position.
        for (std::size_t at = paragraph.find(text); !text.empty() && at != std::string::npos;
             at = paragraph.find(text)) {
            std::string rest = paragraph.substr(at + text.size());
            paragraph.resize(at);
            // The space keeps the words on either side of the quote from running together into
            // one.
            paragraph.push_back(' ');
            paragraph.append(rest);
        }
    }
    return paragraph;
}

// The speaker a paragraph names outside its quotes: an English capitalised word beside a speech
// verb ("said Tomas", "Mara said"), or the Khmer words before a speech verb ("សុភាសួរថា").
std::string tagged_speaker(const std::string& outside) {
    static const std::vector<std::string> verbs = {"said",  "muttered",  "asked",   "replied",
                                                   "cried", "whispered", "answered"};
    std::vector<std::string> words;
    std::string word;
    // The added space closes the last word of the text, which would otherwise never reach the
    // list. Bytes outside ASCII also part words, so Khmer letters form none here.
    for (const char c : outside + " ") {
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') {
            word += c;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    // A capital letter alone is not enough: "He said" or "Then said" would name a pronoun or an
    // opening word, so those are listed as not being names.
    const auto is_name = [](const std::string& w) {
        static const std::set<std::string> not_names = {"The",  "His",  "Her",    "She", "He",
                                                        "Then", "They", "Nobody", "It"};
        return !w.empty() && std::isupper(static_cast<unsigned char>(w[0])) &&
               not_names.count(w) == 0;
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (std::find(verbs.begin(), verbs.end(), words[i]) == verbs.end()) {
            continue;
        }
        // The word after the verb is tried first, so in "Mara said Tomas" the answer is Tomas. A
        // verb with no name on either side is passed over and the search goes on.
        if (i + 1 < words.size() && is_name(words[i + 1])) {
            return words[i + 1];
        }
        if (i > 0 && is_name(words[i - 1])) {
            return words[i - 1];
        }
    }
    // The verbs are tried in list order, not in the order of the text, and each one by its first
    // occurrence only.
    for (const char* verb : {"សួរ", "ឆ្លើយ", "និយាយ", "ប្រាប់", "ស្រែក"}) {
        const std::size_t at = outside.find(verb);
        if (at == std::string::npos) {
            continue;
        }
        std::string before = outside.substr(0, at);
        // Khmer puts no spaces between words, so the name is taken as everything from the last
        // space or line break up to the verb.
        const std::size_t space = before.find_last_of(" \n");
        before = space == std::string::npos ? before : before.substr(space + 1);
        // A first byte of 0x80 or more shows that the text before the verb starts with a non-ASCII
        // character; a quotation mark or a Latin word there is not taken as a name.
        if (!before.empty() && static_cast<unsigned char>(before[0]) >= 0x80) {
            return before;
        }
    }
    return {};
}

// The fake text model's answer to a cast request: the speakers its paragraphs name beside a
// speech verb, a line without one spoken by the previous line's speaker in the same paragraph.
std::string fake_cast_answer(const std::string& prompt) {
    const std::size_t story_at = prompt.find("STORY:\n");
    // The first STORY heading and the last LINES heading are used, so a story that itself contains
    // the words of the second heading is not cut short.
    const std::size_t lines_at = prompt.rfind("\n\nLINES:\n");
    if (story_at == std::string::npos || lines_at == std::string::npos || lines_at < story_at) {
        return "{}";
    }
    // 7 and 9 are the lengths in bytes of the two headings, line breaks included.
    const std::string story = prompt.substr(story_at + 7, lines_at - story_at - 7);
    const Json lines = Json::parse(prompt.substr(lines_at + 9), nullptr, false);
    if (!lines.is_array()) {
        return "{}";
    }
    Json characters = Json::array();
    Json answer_lines = Json::array();
    std::set<std::string> named;
    std::size_t from = 0;
    for (const Json& line : lines) {
        const std::string text = line.value("text", "");
        // Each search starts where the previous line ended, so a line said twice, such as "Yes",
        // is matched to its second place in the story the second time. A line that is not found
        // leaves the position alone and goes to the narrator.
        const std::size_t at = story.find(text, from);
        std::string speaker = "narrator";
        if (at != std::string::npos) {
            from = at + text.size();
            const std::string paragraph = paragraph_around(story, at);
            const std::string outside = outside_quotes(paragraph, lines);
            // The tag is looked up for the paragraph, so two quotes around one "said Tomas" both
            // go to Tomas. A paragraph with no tag leaves its lines with the narrator.
            if (const std::string tag = tagged_speaker(outside); !tag.empty()) {
                speaker = tag;
                // A character is listed once, and the first paragraph that names the speaker
                // settles the description and gender; later paragraphs add nothing.
                if (named.insert(tag).second) {
                    // The hints are plain words near the tag, and a woman's hint wins when both
                    // kinds are present. With neither, the gender is reported as unknown.
                    const bool she = outside.find(" she ") != std::string::npos ||
                                     outside.find("នាង") != std::string::npos;
                    const bool he = outside.find(" he ") != std::string::npos ||
                                    outside.find("His ") != std::string::npos ||
                                    outside.find("លោក") != std::string::npos ||
                                    outside.find("older man") != std::string::npos;
                    std::string description = "Speaks ";
                    description += she ? "as a woman" : he ? "as a man" : "plainly";
                    description += "; named beside a speech verb.";
                    characters.push_back(Json{{"name", tag},
                                              {"description", description},
                                              {"gender", she  ? "female"
                                                         : he ? "male"
                                                              : "unknown"}});
                }
            }
        }
        // Each requested line comes back, in its own order and with its own id, even when its text
        // could not be found in the story.
        answer_lines.push_back(
            Json{{"id", line.value("id", 0)}, {"text", text}, {"speaker", speaker}});
    }
    return Json{{"characters", characters}, {"lines", answer_lines}}.dump();
}

// The fake rewrite of a story with quoted speech: the story as it is, but for its last quoted
// line, whose first word is left out - a rewrite keeps most lines and may reword one. Empty for a
// text without quotes (or whose last quote is one word).
std::string fake_story_rewrite(const std::string& text) {
    std::size_t open = std::string::npos;
    std::size_t open_size = 0;
    for (const std::string mark : {"\xE2\x80\x9C", "\xC2\xAB", "\xE2\x80\x98"}) {  // “ « ‘
        const std::size_t at = text.rfind(mark);
        if (at != std::string::npos && (open == std::string::npos || at > open)) {
            open = at;
            open_size = mark.size();
        }
    }
    // Straight quotes come in pairs: the last one but one opens.
    if (const std::size_t last = text.rfind('"'); last != std::string::npos && last > 0) {
        const std::size_t before = text.rfind('"', last - 1);
        // Compared with the curly and angled marks found before, the straight pair is used only if
        // it opens later in the text.
        if (before != std::string::npos && (open == std::string::npos || before > open)) {
            open = before;
            open_size = 1;
        }
    }
    if (open == std::string::npos) {
        return {};
    }
    std::size_t word = open + open_size;
    while (word < text.size() && text[word] == ' ') {
        ++word;
    }
    std::size_t close = std::string::npos;
    // A mark that is absent gives npos, the largest value, so the minimum keeps the nearest
    // closing mark that does exist.
    for (const std::string mark : {"\xE2\x80\x9D", "\xC2\xBB", "\xE2\x80\x99", "\""}) {
        close = std::min(close, text.find(mark, word));
    }
    const std::size_t space = text.find(' ', word);
    // If the first space comes after the closing mark, the quote is a single word, and leaving
    // that out would leave an empty quote.
    if (space == std::string::npos || close == std::string::npos || space > close) {
        return {};
    }
    return text.substr(0, word) + text.substr(space + 1);
}

// A canned text answer that fits what the prompt asks for.
std::string canned_text(const std::string& prompt) {
    const auto has = [&prompt](const char* needle) {
        return prompt.find(needle) != std::string::npos;
    };
    if (has("You assign the speakers of a story's dialogue")) {
        return fake_cast_answer(prompt);
    }
    if (has("Khmer voice narration editor")) {
        // 11 is the length of the heading with its line break. The rewrite is tried first, and the
        // fixed Khmer text is the answer when the user's text has no quote that can be changed.
        if (const std::size_t at = prompt.find("User text:\n"); at != std::string::npos) {
            if (std::string story = fake_story_rewrite(prompt.substr(at + 11)); !story.empty()) {
                return story;
            }
        }
        return "សួស្តី! នេះជាការនិទានជាភាសាខ្មែរ ដែលសរសេរឡើងវិញដោយម៉ាស៊ីនមេសាកល្បង។";
    }
    if (has("produce natural Khmer text")) {
        return "នេះជាអត្ថបទដែលបានកែសម្រួលជាភាសាខ្មែរ។";
    }
    if (has("produce natural Thai text")) {
        return "นี่คือข้อความภาษาไทยที่ปรับปรุงแล้ว";
    }
    if (has("produce natural English text")) {
        return "This is the cleaned-up English transcript.";
    }
    if (has("Google Flow")) {
        return "1. Wide establishing shot of a quiet village at sunrise, slow pan right, warm "
               "golden "
               "light.\n\n2. Medium tracking shot following a teacher into a classroom, soft "
               "daylight, calm mood, dissolve transition.";
    }
    if (has("ComfyUI")) {
        return "1. Positive: quiet village at sunrise, cinematic, 4k, detailed, soft lighting, "
               "warm "
               "palette\n   Negative: blurry, low quality, text, watermark";
    }
    if (has("Extract ALL text visible in this image")) {
        return "Text recognised in the image by the fake Gemini server.";
    }
    if (has("Transcribe ALL spoken words")) {
        return "This is the transcription made by the fake Gemini server.";
    }
    return "This is a text answer from the fake Gemini server.";
}

// ---- Listening ----

bool is_khmer_joiner(char32_t c) {
    return (c >= 0x17B6 && c <= 0x17D1) || c == 0x17D3 || c == 0x17DD;
}

// Grapheme clusters of a Khmer word: a base letter with its subscripts and signs.
std::vector<std::u32string> clusters_of(const std::u32string& word) {
    std::vector<std::u32string> out;
    for (std::size_t i = 0; i < word.size();) {
        // The first code point is taken whatever it is, so a word that begins with a stray sign
        // still makes progress and no cluster is empty.
        std::u32string cluster(1, word[i++]);
        while (i < word.size()) {
            // U+17D2 turns the next letter into a subscript, so both go into the cluster. The
            // inner check covers a word that ends in the sign.
            if (word[i] == 0x17D2) {
                cluster += word[i++];
                if (i < word.size()) {
                    cluster += word[i++];
                }
            } else if (is_khmer_joiner(word[i])) {
                cluster += word[i++];
            } else {
                break;
            }
        }
        out.push_back(std::move(cluster));
    }
    return out;
}

// One code point of the Khmer block is enough, so a word with Latin letters or quotation marks
// around Khmer still counts as Khmer.
bool has_khmer(const std::u32string& word) {
    return std::any_of(word.begin(), word.end(),
                       [](char32_t c) { return c >= 0x1780 && c <= 0x17FF; });
}

// The PCM of an inline audio part: the data chunk of a WAV file, raw bytes otherwise.
std::string pcm_of_audio(const std::string& bytes) {
    if (bytes.size() >= 12 && bytes.compare(0, 4, "RIFF") == 0 &&
        bytes.compare(8, 4, "WAVE") == 0) {
        std::size_t at = 12;
        // Walks from chunk to chunk by their stated sizes instead of assuming a 44-byte header, so
        // a file with extra chunks before the data is read correctly too.
        while (at + 8 <= bytes.size()) {
            const std::string id = bytes.substr(at, 4);
            std::uint32_t size = 0;
            for (int i = 0; i < 4; ++i) {
                size |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 4 + i]))
                        << (8 * i);
            }
            if (id == "data") {
                // substr() stops at the end of the file, so a size larger than what is there
                // yields the bytes that exist.
                return bytes.substr(at + 8, size);
            }
            // Chunks are padded to an even length: one of 5 bytes takes 8 + 5 + 1 = 14 bytes.
            at += 8 + size + (size % 2);
        }
        return {};
    }
    return bytes;
}

// The first inline audio part of a text request, decoded; nullopt when there is none.
std::optional<std::string> inline_audio(const Json& body) {
    if (!body.is_object() || !body.contains("contents") || !body["contents"].is_array()) {
        return std::nullopt;
    }
    for (const auto& content : body["contents"]) {
        if (!content.is_object() || !content.contains("parts") || !content["parts"].is_array()) {
            continue;
        }
        for (const auto& part : content["parts"]) {
            // The camel-case and the underscore spelling are both accepted, with the camel-case
            // one read if a part has both.
            const char* key = part.contains("inlineData")    ? "inlineData"
                              : part.contains("inline_data") ? "inline_data"
                                                             : nullptr;
            if (key == nullptr || !part[key].is_object()) {
                continue;
            }
            const Json& blob = part[key];
            const std::string mime = blob.value("mimeType", blob.value("mime_type", ""));
            if (mime.rfind("audio/", 0) != 0 || !blob.contains("data") ||
                !blob["data"].is_string()) {
                continue;
            }
            const std::optional<std::string> bytes = base64_decode(blob["data"].get<std::string>());
            // Audio that cannot be decoded ends the search, and the request is then answered as an
            // ordinary text request instead of a transcription.
            if (!bytes) {
                return std::nullopt;
            }
            return pcm_of_audio(*bytes);
        }
    }
    return std::nullopt;
}

// The fake's prebuilt voice catalogue: Gemini's thirty named voices in five locales (150 voices),
// each with its gender and character.
struct PrebuiltName {
    const char* name;
    const char* gender;
    // Becomes the description "Bright voice." and so on, which the search filter of the voice list
    // looks through.
    const char* character;
};
constexpr PrebuiltName kPrebuiltNames[] = {
    {"Zephyr", "female", "Bright"},
    {"Puck", "male", "Upbeat"},
    {"Charon", "male", "Informative"},
    {"Kore", "female", "Firm"},
    {"Fenrir", "male", "Excitable"},
    {"Leda", "female", "Youthful"},
    {"Orus", "male", "Firm"},
    {"Aoede", "female", "Breezy"},
    {"Callirrhoe", "female", "Easy-going"},
    {"Autonoe", "female", "Bright"},
    {"Enceladus", "male", "Breathy"},
    {"Iapetus", "male", "Clear"},
    {"Umbriel", "male", "Easy-going"},
    {"Algieba", "male", "Smooth"},
    {"Despina", "female", "Smooth"},
    {"Erinome", "female", "Clear"},
    {"Algenib", "male", "Gravelly"},
    {"Rasalgethi", "male", "Informative"},
    {"Laomedeia", "female", "Upbeat"},
    {"Achernar", "female", "Soft"},
    {"Alnilam", "male", "Firm"},
    {"Schedar", "male", "Even"},
    {"Gacrux", "female", "Mature"},
    {"Pulcherrima", "female", "Forward"},
    {"Achird", "male", "Friendly"},
    {"Zubenelgenubi", "male", "Casual"},
    {"Vindemiatrix", "female", "Gentle"},
    {"Sadachbia", "male", "Lively"},
    {"Sadaltager", "male", "Knowledgeable"},
    {"Sulafat", "female", "Warm"},
};
// The order here is the order of the catalogue: all thirty en-US voices come first, then the
// thirty of km-KH, and so on.
constexpr const char* kPrebuiltLocales[] = {"en-US", "km-KH", "en-GB", "th-TH", "fr-FR"};

const std::vector<Json>& prebuilt_voices() {
    // Built once, on first use, and not changed afterwards. The language makes the first use by
    // several threads at once wait for one build, so handlers read the list without the mutex. Ids
    // look like "Puck-en-US".
    static const std::vector<Json> voices = [] {
        std::vector<Json> out;
        for (const char* locale : kPrebuiltLocales) {
            for (const PrebuiltName& name : kPrebuiltNames) {
                out.push_back(Json{{"id", std::string(name.name) + "-" + locale},
                                   {"type", "prebuilt"},
                                   {"display_name", name.name},
                                   {"description", std::string(name.character) + " voice."},
                                   {"gender", name.gender},
                                   {"language_code", locale}});
            }
        }
        return out;
    }();
    return voices;
}

// A value that is absent, null or not a string reads as empty, so callers check one case instead
// of three.
std::string json_text(const Json& object, const char* key) {
    return object.is_object() && object.contains(key) && object[key].is_string()
               ? object[key].get<std::string>()
               : std::string();
}

// Whether a voice passes the list filters of a query (language_code by prefix, the others
// exactly, search in the name and description; all case-insensitive).
bool voice_matches(const Json& voice, const httplib::Request& request) {
    const auto lowered = [&voice](const char* key) { return lower_ascii(json_text(voice, key)); };
    // A parameter that is absent comes back empty, and an empty filter lets every voice pass.
    const auto param = [&request](const char* key) {
        return lower_ascii(request.get_param_value(key));
    };
    // "en" matches en-US and en-GB, because the code only has to begin with the wanted text.
    if (const std::string language = param("language_code");
        !language.empty() && lowered("language_code").rfind(language, 0) != 0) {
        return false;
    }
    // These are compared whole, so "male" does not also match "female". Neither the catalogue nor
    // a designed voice has an accent field, so any accent asked for gives an empty list.
    for (const char* key : {"gender", "accent", "type"}) {
        if (const std::string wanted = param(key); !wanted.empty() && lowered(key) != wanted) {
            return false;
        }
    }
    // The last filter, so its result is the answer: "bright" finds Zephyr and Autonoe by their
    // descriptions.
    if (const std::string search = param("search"); !search.empty()) {
        return lowered("display_name").find(search) != std::string::npos ||
               lowered("description").find(search) != std::string::npos;
    }
    return true;
}

}  // namespace

// Gives the voice-change reply a name whose sound is measurably different. The choice uses hashes
// alone, so the same voice always changes to the same other one.
std::string fake_changed_voice(const std::string& voice) {
    // Of a few hundred candidate names, the one whose base pitch lies farthest from the voice's
    // (the fake's voices span 110-199 Hz), with a clearly other timbre.
    const std::uint64_t original = fnv1a(voice);
    // The same base pitch, in Hz, that speech_samples() derives from the hash, without making any
    // sound.
    const auto f0 = [](std::uint64_t hash) { return 110 + static_cast<int>(hash % 90); };
    // The brightness as a whole number from 0 to 29; each step is worth 0.01 in speech_samples().
    const auto bright = [](std::uint64_t hash) { return static_cast<int>((hash >> 8) % 30); };
    std::string best;
    int best_distance = -1;
    for (int k = 1; k <= 400; ++k) {
        std::string candidate = voice + "~changed" + std::to_string(k);
        const std::uint64_t hash = fnv1a(candidate);
        const int distance = std::abs(f0(hash) - f0(original));
        // A candidate must differ in brightness by at least 10 steps, that is 0.10, before its
        // pitch counts. The strict comparison keeps the earliest of equally distant names.
        if (distance > best_distance && std::abs(bright(hash) - bright(original)) >= 10) {
            best_distance = distance;
            best = std::move(candidate);
        }
    }
    return best;
}

// Replaces about `share` of the letters, each by a different one of its own kind. Spaces, digits
// and punctuation stay, so word boundaries and the number of code points do not change. The same
// text, seed and share always give the same result.
std::string fake_mishear(const std::string& text, std::uint64_t seed, double share) {
    std::u32string chars = utf8::decode(text);
    Random random(seed ^ 0x6D69736865617221ull);
    for (char32_t& c : chars) {
        const bool latin = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool consonant = c >= 0x1780 && c <= 0x17A2;
        const bool vowel = c >= 0x17B6 && c <= 0x17C5;
        // A number is drawn only for characters that may change, because the test on the left is
        // made first; punctuation therefore does not shift the draws.
        if (!(latin || consonant || vowel) || random.uniform(0.0, 1.0) >= share) {
            continue;
        }
        // Draws again until the result differs from the letter it replaces. It needs a range of
        // more than one code point, or the loop could not end.
        const auto pick = [&random](char32_t first, char32_t count, char32_t not_this) {
            char32_t other = not_this;
            while (other == not_this) {
                other = first + static_cast<char32_t>(random.next() % count);
            }
            return other;
        };
        if (latin) {
            // Setting bit 0x20 gives the lower-case form, so "A" is never replaced by "a", which
            // would be the same letter to a reader. Replacements are always lower case.
            c = pick(U'a', 26, static_cast<char32_t>(c | 0x20));
        } else if (consonant) {
            // 35 consonants, U+1780 to U+17A2; the vowels below are the 16 signs from U+17B6 to
            // U+17C5. A consonant stays a consonant, so the word keeps its build.
            c = pick(0x1780, 0x17A3 - 0x1780, c);
        } else {
            c = pick(0x17B6, 0x17C6 - 0x17B6, c);
        }
    }
    return utf8::encode(chars);
}

// Changes the middle word and leaves the others: of five words the third, of four also the third.
// The words are joined by single spaces, so line breaks and runs of spaces in the input are lost.
// A text without words is returned as it came.
std::string fake_misread(const std::string& text) {
    std::vector<std::string> words = utf8::split_whitespace(text);
    if (words.empty()) {
        return text;
    }
    std::size_t middle = words.size() / 2;
    std::u32string word = utf8::decode(words[middle]);
    if (has_khmer(word)) {
        std::vector<std::u32string> clusters = clusters_of(word);
        const std::vector<std::u32string> others = {U"\u178a\u17c6", U"\u179a\u17b8",
                                                    U"\u1792\u17c6"};
        // Up to three clusters in the middle are replaced. A word of six has its third to fifth
        // changed; a word of three or fewer is replaced completely.
        const std::size_t start = clusters.size() > 3 ? clusters.size() / 2 - 1 : 0;
        for (std::size_t k = 0; k < 3 && start + k < clusters.size(); ++k) {
            clusters[start + k] = others[k];
        }
        std::u32string rebuilt;
        for (const auto& cluster : clusters) {
            rebuilt += cluster;
        }
        words[middle] = utf8::encode(rebuilt);
    } else {
        // Keep the word's punctuation; read its letters as another word.
        std::string& w = words[middle];
        // Everything after the last ASCII letter or digit is kept, so "river," becomes
        // "elephant,".
        std::size_t end = w.size();
        while (end > 0 && !std::isalnum(static_cast<unsigned char>(w[end - 1]))) {
            --end;
        }
        // The second word is there so that a text about an elephant is misread too.
        const std::string other =
            utf8::to_lower(w.substr(0, end)) == "elephant" ? "giraffe" : "elephant";
        w = other + w.substr(end);
    }
    return utf8::join(words, " ");
}

// ---- Public helpers ----

FakeReply FakeReply::tone(double frequency_hz, double seconds) {
    // of() sets the kind and each factory adds the fields that kind reads. What a factory leaves
    // alone keeps its default, and answer_unchecked() ignores fields that do not belong to the
    // kind.
    FakeReply reply = of(Kind::kTone);
    reply.frequency_hz = frequency_hz;
    reply.seconds = seconds;
    return reply;
}

FakeReply FakeReply::silence(double seconds) {
    FakeReply reply = of(Kind::kSilence);
    reply.seconds = seconds;
    return reply;
}

FakeReply FakeReply::of(Kind kind) {
    FakeReply reply;
    reply.kind = kind;
    // A blocked answer needs a block reason, and `text` carries it; a caller may overwrite it with
    // another one.
    if (kind == Kind::kBlocked) {
        reply.text = "PROHIBITED_CONTENT";
    }
    return reply;
}

FakeReply FakeReply::text_answer(std::string text) {
    FakeReply reply = of(Kind::kText);
    reply.text = std::move(text);
    return reply;
}

// The message may stay empty, and the answer then uses a general one. The status also selects the
// status word in the body through status_name().
FakeReply FakeReply::http_error(int status, std::string message) {
    FakeReply reply = of(Kind::kHttpError);
    reply.status = status;
    reply.text = std::move(message);
    return reply;
}

// The delay is passed on as written, for instance "40s", in the RetryInfo entry of the error body.
FakeReply FakeReply::rate_limited(std::string retry_delay) {
    FakeReply reply = of(Kind::kRateLimited);
    reply.retry_delay = std::move(retry_delay);
    return reply;
}

FakeReply FakeReply::hang(double seconds) {
    FakeReply reply = of(Kind::kHang);
    reply.seconds = seconds;
    return reply;
}

// The rate is only written into the header; the samples themselves are always made at kRate.
// Another rate therefore gives a file that claims to be faster or slower than it was made.
FakeReply FakeReply::riff_wav(int sample_rate) {
    FakeReply reply = of(Kind::kRiffWav);
    reply.sample_rate = sample_rate;
    return reply;
}

// The text is sent byte for byte with status 200, so it may be broken JSON on purpose.
FakeReply FakeReply::raw_body(std::string body) {
    FakeReply reply = of(Kind::kRawBody);
    reply.text = std::move(body);
    return reply;
}

std::string FakeRequest::header(const std::string& name) const {
    // record() stores the names in lower case, so the lookup lowers its argument to match. An
    // absent header reads as empty.
    const auto it = headers.find(lower_ascii(name));
    return it == headers.end() ? std::string() : it->second;
}

// A body that cannot be parsed gives a JSON null, on which the readers below fall back to their
// empty values instead of failing.
Json FakeRequest::json() const {
    Json doc = Json::parse(body, nullptr, false);
    return doc.is_discarded() ? Json() : doc;
}

// Cuts the instructions off a prompt, so "Read calmly.", a line "TRANSCRIPT:" and then "Hello"
// give "Hello". Without a marker the whole prompt is taken as the text.
std::string fake_transcript_of(const std::string& prompt) {
    std::size_t best = std::string::npos;
    for (const char* marker : {"TRANSCRIPT:\n", "[TRANSCRIPT_V2]\n"}) {
        const auto found = prompt.rfind(marker);
        // A marker counts only at the start of a line, so instructions that mention it in
        // mid-sentence do not cut the text there. Just its last occurrence is tried.
        if (found != std::string::npos && (found == 0 || prompt[found - 1] == '\n') &&
            (best == std::string::npos || found > best)) {
            // Points past the marker, at the first byte of the text itself.
            best = found + std::strlen(marker);
        }
    }
    return best == std::string::npos ? prompt : prompt.substr(best);
}

// The text a correct take of this request says, by the kind of request: the turns in order, the
// whole text for a verbatim model, or the part after the marker. A refusal found by
// speaker_turns() is dropped, since refuse() has already answered such a request on the server's
// path.
std::string fake_spoken_text(const Json& body, const std::string& model) {
    std::string error;
    if (const std::vector<SpeakerTurn> turns = speaker_turns(body, model, error); !turns.empty()) {
        // A two-speaker request's turns are said one after the other, not run together.
        std::string said;
        for (const SpeakerTurn& turn : turns) {
            said += (said.empty() ? "" : "\n") + turn.text;
        }
        return said;
    }
    return is_verbatim(model) ? prompt_text(body) : fake_transcript_of(prompt_text(body));
}

// "/v1beta/models/abc:generateContent" gives "abc". A path of another kind, such as a file
// request, gives an empty string.
std::string FakeRequest::model() const {
    const std::string prefix = "/v1beta/models/";
    const auto colon = path.rfind(':');
    if (path.rfind(prefix, 0) != 0 || colon == std::string::npos || colon < prefix.size()) {
        return {};
    }
    return path.substr(prefix.size(), colon - prefix.size());
}

std::string FakeRequest::language_code() const {
    const Json body = json();
    // Any level that is absent or of another type throws, and all those cases mean that no
    // language was asked for.
    try {
        return body.at("generationConfig").at("speechConfig").at("languageCode").get<std::string>();
    } catch (const std::exception&) {
        return {};
    }
}

std::string FakeRequest::voice() const {
    const Json body = json();
    // Empty means that the request has no generationConfig. With one that names no voice, the
    // answer is voice_of()'s fallback, "Puck".
    return body.is_object() && body.contains("generationConfig") ? voice_of(body) : std::string();
}

std::string FakeRequest::speech_style() const {
    // Reads the first part of the first content only; a style on a later part is not seen here.
    try {
        return json()
            .at("contents")
            .at(0)
            .at("parts")
            .at(0)
            .at("speech_metadata")
            .at("style")
            .get<std::string>();
    } catch (const std::exception&) {
        return {};
    }
}

// Turns a name into a scripted reply, for callers that have just text to go by. An unknown name
// gives nullopt, and so do kinds that are left out of the table, such as kTwoParts.
std::optional<FakeReply> FakeReply::named(const std::string& name) {
    using K = Kind;
    static const std::map<std::string, K> kinds = {
        {"speech", K::kSpeech},
        {"clipped", K::kClipped},
        {"noisy", K::kNoisy},
        {"too_short", K::kTooShort},
        {"too_loud", K::kTooLoud},
        {"riff_wav", K::kRiffWav},
        {"no_candidates", K::kNoCandidates},
        {"no_content", K::kNoContent},
        {"no_parts", K::kNoParts},
        {"no_inline_data", K::kNoInlineData},
        {"empty_data", K::kEmptyData},
        {"empty_body", K::kEmptyBody},
        {"truncated", K::kTruncated},
        {"rate_limited", K::kRateLimited},
        {"daily_quota", K::kDailyQuota},
        {"skip_text", K::kSkipText},
        {"repeat_text", K::kRepeatText},
        {"truncated_other", K::kTruncatedOther},
        {"misread", K::kMisread},
        {"read_instructions", K::kReadInstructions},
        {"voice_change", K::kVoiceChange},
        {"mishear", K::kMishear},
        {"heard", K::kHeard},
    };
    // The names from here on need a parameter besides their kind, so they cannot come from the
    // table.
    if (name == "silence") {
        return silence(3.0);
    }
    if (name == "unreadable") {
        // The object stops halfway, so a client gets status 200 with a body that its parser must
        // reject.
        return raw_body("{\"candidates\": [{\"content\": ");
    }
    if (name == "server_error") {
        return http_error(500);
    }
    if (name == "unavailable") {
        return http_error(503);
    }
    if (name == "hang") {
        return hang(30.0);
    }
    const auto it = kinds.find(name);
    if (it == kinds.end()) {
        return std::nullopt;
    }
    return of(it->second);
}

long long fake_text_tokens(const std::string& text) {
    // Adding 3 before the division rounds up: 0 characters give 0 tokens, 1 to 4 give 1, and 5
    // give 2.
    return static_cast<long long>((utf8::length(text) + 3) / 4);
}

long long fake_audio_tokens(double seconds) {
    // 3 seconds are 75 tokens. A half rounds away from zero, so 2.5 seconds, 62.5 tokens, count as
    // 63.
    return std::llround(seconds * 25.0);
}

long long fake_prompt_tokens(const Json& body) {
    // The text parts are joined before they are counted, so the rounding up happens once for all
    // of them; each style below is rounded on its own.
    long long tokens = fake_text_tokens(prompt_text(body));
    if (!body.is_object() || !body.contains("contents") || !body["contents"].is_array()) {
        return tokens;
    }
    for (const auto& content : body["contents"]) {
        if (!content.is_object() || !content.contains("parts") || !content["parts"].is_array()) {
            continue;
        }
        for (const auto& part : content["parts"]) {
            if (!part.is_object()) {
                continue;
            }
            if (part.contains("inlineData") || part.contains("fileData")) {
                // A flat charge that does not depend on the size of the data: a 10-character
                // prompt with one recording comes to 3 + 258 = 261.
                tokens += 258;
            }
            if (part.contains("speech_metadata") && part["speech_metadata"].is_object() &&
                part["speech_metadata"].contains("style") &&
                part["speech_metadata"]["style"].is_string()) {
                tokens += fake_text_tokens(part["speech_metadata"]["style"].get<std::string>());
            }
        }
    }
    return tokens;
}

std::string fake_speech_pcm(const std::string& transcript, const std::string& voice_name) {
    // The transcript serves as the seed and sets the length, so two calls with the same text and
    // voice return identical bytes. The digest lookup for transcriptions builds on this.
    return speech_pcm_for(transcript_seconds(transcript), transcript, voice_name);
}

std::string fake_tone_pcm(double frequency_hz, double seconds, double rms, int sample_rate) {
    // A negative length counts as zero and gives an empty string. One second at 24000 samples per
    // second is 48000 bytes.
    const auto count = static_cast<std::size_t>(std::max(0.0, seconds) * sample_rate);
    std::vector<double> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = std::sin(2.0 * kPi * frequency_hz * static_cast<double>(i) / sample_rate);
    }
    return to_pcm(samples, rms);
}

// Puts a fixed 44-byte header in front of mono 16-bit samples. add_usage() subtracts exactly 44
// bytes when it measures such a file, so an added chunk would change the token counts.
std::string fake_wav_file(const std::string& pcm, int sample_rate) {
    // The bytes are written one by one, low byte first, as RIFF wants it, so the result is the
    // same on any host.
    const auto put32 = [](std::string& out, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            out += static_cast<char>((value >> (8 * i)) & 0xFF);
        }
    };
    const auto put16 = [](std::string& out, std::uint16_t value) {
        out += static_cast<char>(value & 0xFF);
        out += static_cast<char>((value >> 8) & 0xFF);
    };
    std::string wav = "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 plus the samples.
    put32(wav, static_cast<std::uint32_t>(36 + pcm.size()));
    wav += "WAVEfmt ";
    // The format chunk is 16 bytes: format 1 for plain PCM, one channel, the sample rate, bytes
    // per second, bytes per frame and bits per sample.
    put32(wav, 16);
    put16(wav, 1);
    put16(wav, 1);
    put32(wav, static_cast<std::uint32_t>(sample_rate));
    // Two bytes per sample and one channel, so 24000 samples are 48000 bytes per second.
    put32(wav, static_cast<std::uint32_t>(sample_rate * 2));
    put16(wav, 2);
    put16(wav, 16);
    wav += "data";
    put32(wav, static_cast<std::uint32_t>(pcm.size()));
    return wav + pcm;
}

// ---- The server ----

struct FakeGeminiServer::Impl {
    httplib::Server server;
    std::thread thread;
    // Atomic because pause() reads it on the handler threads without taking the mutex.
    std::atomic<bool> stopping{false};
    // Written before the listening thread starts and left unchanged afterwards, so handlers read
    // it without a lock.
    std::string base_url;

    // Guards the state declared below it. It is not recursive, and record(), check_key(),
    // remember(), heard_text(), log_part(), answer() and add_usage() take it themselves, so none
    // of them may be called while it is held.
    mutable std::mutex mutex;
    FakeGeminiOptions options;
    // Used up in order, one per answer, by speech and text requests alike and by the items of a
    // batch job.
    std::deque<FakeReply> replies;
    // A queue of its own, so that a script for transcriptions does not depend on how many other
    // requests come in between.
    std::deque<FakeReply> transcription_replies;
    // The text behind each take spoken, by the SHA-256 of its PCM (the oldest forgotten first).
    std::map<std::string, std::string> spoken;
    // Holds the keys of `spoken` by age; the two are changed together so that the limit can drop
    // the right entry.
    std::deque<std::string> spoken_order;
    // The fixed seed makes each server draw the same sequence, so a share of random refusals falls
    // on the same requests of an unchanged sequence.
    std::mt19937 rate_limit_random{20261213};
    std::size_t rate_limited_sent = 0;
    std::vector<FakeRequest> log;
    std::map<std::string, FakeFile> files;
    // What the start step of an upload announced, kept until the bytes arrive.
    struct UploadSession {
        std::string display_name;
        std::string mime_type;
    };
    std::map<std::string, UploadSession> sessions;
    struct FakeBatch {
        std::string id;
        std::string model;
        std::string display_name;
        bool from_file = false;
        // Counted by get_batch(); the job's state follows from this number alone.
        int polls = 0;
        // Copied from the options when the job is created, so a later set_batch() does not change
        // how an existing job ends.
        std::string final_state;
        Json results = Json::array();  // inline results
        std::string results_file;      // file id of the results, for a file job
    };
    std::map<std::string, FakeBatch> batches;
    std::map<std::string, FakeUsage> usage_by_model;
    // Mutable because log_part() is const but has to add to it.
    mutable std::vector<FakeSpokenPart> spoken_log;
    std::map<std::string, Json> designed;     // designed voices by id
    std::vector<std::string> designed_order;  // oldest first
    // One counter for voices, uploads, files and batch jobs, read and raised under the mutex so
    // that no two get the same number.
    int next_id = 1;

    // Bounds the memory of a long run. A take that has been forgotten is no longer recognised as
    // one of the server's own.
    static constexpr std::size_t kSpokenKept = 20000;

    void remember(const std::string& pcm, const std::string& text) {
        // Hashed before the lock is taken, so other requests do not wait for the digest of a long
        // take.
        std::string digest = sha256_hex(pcm);
        std::lock_guard<std::mutex> lock(mutex);
        // The first text for a digest stays. A take spoken again adds nothing to the order list
        // either, so it keeps its old age and the list holds each digest once.
        if (spoken.emplace(digest, text).second) {
            spoken_order.push_back(std::move(digest));
            if (spoken_order.size() > kSpokenKept) {
                spoken.erase(spoken_order.front());
                spoken_order.pop_front();
            }
        }
    }

    // Finds a take by its exact bytes, so audio that was trimmed, resampled or mixed on the
    // client's side is not found. Nullopt then lets the request be treated like any other.
    std::optional<std::string> heard_text(const std::string& pcm) const {
        const std::string digest = sha256_hex(pcm);
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = spoken.find(digest);
        return it == spoken.end() ? std::nullopt : std::optional<std::string>(it->second);
    }

    // The answer to a transcription of a take this server spoke.
    void answer_transcription(const std::string& pcm, const std::string& text,
                              httplib::Response& response) {
        std::optional<FakeReply> scripted;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // One scripted entry is used per transcription. A kHeard entry matches none of the
            // branches below and so gives the true text, which lets a script place a correct
            // hearing between wrong ones.
            if (!transcription_replies.empty()) {
                scripted = transcription_replies.front();
                transcription_replies.pop_front();
            }
        }
        std::string heard = text;
        if (scripted && scripted->kind == FakeReply::Kind::kMishear) {
            // The seed comes from the audio, so the same take is misheard the same way each time,
            // while another take of the same text is misheard differently.
            heard = fake_mishear(text, fnv1a(pcm));
        } else if (scripted && scripted->kind == FakeReply::Kind::kText) {
            heard = scripted->text;
        } else if (scripted && scripted->kind == FakeReply::Kind::kHttpError) {
            response.status = scripted->status;
            response.set_content(error_json(scripted->status, status_name(scripted->status),
                                            "Transcription failed."),
                                 "application/json");
            return;
        }
        response.set_content(text_answer_json(heard).dump(), "application/json");
    }

    void record(const httplib::Request& request, const std::string& body,
                bool transcription = false) {
        // Logs a request before its key is checked, so refused ones are in the log too and the
        // time of arrival does not include the latency. The body is a separate argument because
        // uploads are read through a stream and are logged with no body for the file's bytes.
        FakeRequest entry;
        entry.transcription = transcription;
        entry.received_at = std::chrono::steady_clock::now();
        entry.method = request.method;
        entry.path = request.path;
        // `target` still has the query that `path` lacks; what follows the question mark is stored
        // without it.
        const auto question = request.target.find('?');
        if (question != std::string::npos) {
            entry.query = request.target.substr(question + 1);
        }
        for (const auto& [name, value] : request.headers) {
            // Lower-case names are what header() looks for. Of a header sent twice, one value
            // stays, the one visited last.
            entry.headers[lower_ascii(name)] = value;
        }
        entry.body = body;
        // The client's address and port stay the same for the life of a connection, so
        // connection_count() can count connections by this text.
        entry.connection = request.remote_addr + ":" + std::to_string(request.remote_port);
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(std::move(entry));
    }

    // Waits, ending early when the server stops.
    void pause(double seconds) const {
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds));
        // In steps of at most 10 ms, the last one cut to what is left, so an answer comes after
        // the latency asked for, not up to 10 ms later.
        for (auto now = std::chrono::steady_clock::now(); !stopping && now < until;
             now = std::chrono::steady_clock::now()) {
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                until - now, std::chrono::milliseconds(10)));
        }
    }

    // False (with the API's error answer set) when the key is missing or not the expected one.
    bool check_key(const httplib::Request& request, httplib::Response& response) {
        const std::string key = request.get_header_value("x-goog-api-key");
        std::string expected;
        double latency = 0.0;
        {
            // The settings are copied and the lock is released before the wait below; otherwise
            // one slow request would hold up all the others.
            std::lock_guard<std::mutex> lock(mutex);
            expected = options.expected_key;
            latency = options.latency_sec;
        }
        // The latency is served here, before the key is judged, so refused requests are delayed as
        // well. Each handler that calls this method gets the delay without doing more.
        if (latency > 0) {
            pause(latency);
        }
        // Some key must always be present. With no expected key set, any text that is not empty is
        // accepted.
        if (key.empty() || (!expected.empty() && key != expected)) {
            const Json details =
                Json::array({Json{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
                                  {"reason", "API_KEY_INVALID"},
                                  {"domain", "googleapis.com"}}});
            response.status = 400;
            response.set_content(
                error_json(400, "INVALID_ARGUMENT",
                           "API key not valid. Please pass a valid API key.", details),
                "application/json");
            return false;
        }
        return true;
    }

    // An audio answer as the model sends it: a WAV file from verbatim models, raw PCM otherwise.
    static Json speech_answer(const std::string& pcm, bool verbatim,
                              const char* finish_reason = "STOP") {
        Json answer = verbatim ? audio_answer(fake_wav_file(pcm, kRate), "audio/wav")
                               : audio_answer(pcm, kPcmMime);
        // Replaces the normal finish reason, which lets a cut-off take say that it did not end
        // properly.
        answer["candidates"][0]["finishReason"] = finish_reason;
        return answer;
    }

    // Logs one spoken part (spoken_parts() and the speech log file).
    void log_part(FakeSpokenPart part, std::size_t pcm_bytes) const {
        // Two bytes per sample: 48000 bytes are one second. The caller passes the size of the bare
        // PCM, without a WAV header.
        part.seconds = static_cast<double>(pcm_bytes) / (2.0 * kRate);
        std::lock_guard<std::mutex> lock(mutex);
        if (!options.speech_log.empty()) {
            // Opened and closed for each part, so the line is in the file when the answer goes
            // out. The mutex is held meanwhile, which keeps lines of parallel requests apart. A
            // file that cannot be opened is passed over and the part is still logged in memory.
            if (std::FILE* file = std::fopen(options.speech_log.c_str(), "a")) {
                const std::string line = Json{{"model", part.model},
                                              {"speaker", part.speaker},
                                              {"voice", part.voice},
                                              {"seconds", std::round(part.seconds * 100) / 100},
                                              {"text", part.text}}
                                             .dump() +
                                         "\n";
                std::fwrite(line.data(), 1, line.size(), file);
                std::fclose(file);
            }
        }
        spoken_log.push_back(std::move(part));
    }

    // Answers as a working model would: speech for an audio request and a fitting text for the
    // rest. Scripted kinds that only add something to a normal answer, such as a hang, come
    // through here as well.
    void answer_default(const Json& body, const std::string& model, httplib::Response& response) {
        if (wants_audio(body)) {
            std::string error;
            const std::vector<SpeakerTurn> turns = speaker_turns(body, model, error);
            const std::string spoken = fake_spoken_text(body, model);
            std::string pcm;
            // No turns means one voice for the whole text. By this point refuse() has turned away
            // the requests whose speaker setup was wrong.
            if (turns.empty()) {
                pcm = fake_speech_pcm(spoken, voice_of(body));
                log_part({model, "", voice_of(body), spoken, 0.0}, pcm.size());
            } else {
                for (const SpeakerTurn& turn : turns) {
                    // Each turn is made on its own, with its own voice and seed, and the takes are
                    // joined without a gap. Logging them one by one shows which voice said what.
                    const std::string part = fake_speech_pcm(turn.text, turn.voice);
                    log_part({model, turn.speaker, turn.voice, turn.text, 0.0}, part.size());
                    pcm += part;
                }
            }
            std::optional<double> noise;
            {
                std::lock_guard<std::mutex> lock(mutex);
                noise = options.room_noise_dbfs;
            }
            if (noise) {
                // Added to the joined take and before remember(), because the digest must belong
                // to the bytes that the client receives and may send back.
                pcm = with_room_noise(std::move(pcm), *noise, spoken);
            }
            remember(pcm, spoken);
            response.set_content(speech_answer(pcm, is_verbatim(model)).dump(), "application/json");
        } else {
            response.set_content(text_answer_json(canned_text(prompt_text(body))).dump(),
                                 "application/json");
        }
    }

    // The model's refusal of a request, as the API words it; false when the model serves it.
    // Models come from the studio's catalogue: a shut-down text model (or one in
    // `retired_models`) answers 404, a restricted one 403 PERMISSION_DENIED when the key is a
    // new project's, and models that deprecate sampling parameters refuse them with 400.
    bool refuse(const Json& body, const std::string& model, httplib::Response& response) const {
        namespace models = presets::models;
        // The checks go from the model to the request: 404 for a model that is gone, 403 for one
        // this project may not use, then 400 for the speaker setup and for sampling parameters. A
        // request wrong in several ways gets the first of these.
        bool retired = false;
        bool new_project = false;
        {
            // Copies the two answers out of the options, so the catalogue lookups and the error
            // texts are made without the lock.
            std::lock_guard<std::mutex> lock(mutex);
            retired = std::find(options.retired_models.begin(), options.retired_models.end(),
                                model) != options.retired_models.end();
            new_project = options.new_project;
        }
        const bool speech = wants_audio(body);
        const models::TextModel text = models::text_model(model);
        // The retired list counts for speech and text alike, while the catalogue's shut-down
        // status of a text model is looked at for text requests only.
        if (retired || (!speech && text.status == models::ModelStatus::SHUT_DOWN)) {
            response.status = 404;
            response.set_content(
                error_json(404, "NOT_FOUND",
                           "models/" + model +
                               " is not found for API version v1beta, or is not supported for "
                               "generateContent. Call ListModels to see the list of available "
                               "models and their supported methods."),
                "application/json");
            return true;
        }
        if (new_project && models::is_restricted_model(model)) {
            response.status = 403;
            response.set_content(
                error_json(403, "PERMISSION_DENIED",
                           "models/" + model +
                               " is not available to new projects. For any new project, use 3.5 "
                               "Flash-Lite or 3.8 Flash."),
                "application/json");
            return true;
        }
        if (speech) {
            std::string error;
            // The turns are thrown away here; the call is made for the error alone.
            speaker_turns(body, model, error);
            if (!error.empty()) {
                response.status = 400;
                response.set_content(error_json(400, "INVALID_ARGUMENT", error),
                                     "application/json");
                return true;
            }
        }
        // A text model that the catalogue does not know is let through with its sampling
        // parameters; only a known model that does not accept them refuses.
        const bool refuses_sampling =
            speech ? is_verbatim(model) : (text.known && !text.accepts_sampling);
        if (refuses_sampling) {
            if (const std::string name = sampling_parameter(body); !name.empty()) {
                response.status = 400;
                response.set_content(
                    error_json(400, "INVALID_ARGUMENT",
                               "Invalid value at 'generation_config." + name + "': " + model +
                                   " does not support sampling parameters."),
                    "application/json");
                return true;
            }
        }
        return false;
    }

    void generate(const httplib::Request& request, httplib::Response& response) {
        // A transcription of a take this server spoke is told apart before it is logged, so it
        // is never seen among the other requests.
        const Json body = Json::parse(request.body, nullptr, false);
        std::optional<std::string> pcm;
        std::optional<std::string> heard;
        // Only a text request can be a transcription. Its audio is looked up by digest, and
        // `heard` stays empty unless this server spoke it.
        if (body.is_object() && !wants_audio(body)) {
            pcm = inline_audio(body);
            if (pcm) {
                heard = heard_text(*pcm);
            }
        }
        // Comes before the key check and the body check, so the log shows bad requests too. The
        // flag keeps transcriptions of own takes out of requests() and the counts.
        record(request, request.body, heard.has_value());
        if (!check_key(request, response)) {
            return;
        }
        // A body that could not be parsed is not an object, so broken JSON ends here as well.
        if (!body.is_object() || !body.contains("contents")) {
            response.status = 400;
            response.set_content(
                error_json(400, "INVALID_ARGUMENT", "Invalid JSON payload received."),
                "application/json");
            return;
        }
        const std::string model = request.matches.size() > 1 ? request.matches[1].str() : "";
        // Skips the model checks and the main queue of scripted replies, so a transcription never
        // uses up a reply meant for the next speech request. It has to add its usage itself,
        // because answer() is not called.
        if (heard) {
            answer_transcription(*pcm, *heard, response);
            add_usage(body, model, response);
            return;
        }
        answer(body, model, response);
    }

    // The answer to one generateContent body for `model`: the scripted reply, if any, else the
    // default one. Shared by generateContent and the items of a batch job.
    void answer(const Json& body, const std::string& model, httplib::Response& response) {
        // Refusals come before the queue is touched: a refused request uses up no scripted reply
        // and adds no usage.
        if (refuse(body, model, response) || unknown_designed_voice(body, response)) {
            return;
        }
        answer_unchecked(body, model, response);
        // A routed id is answered by its replacement, as the answer's modelVersion says.
        const presets::models::TextModel text = presets::models::text_model(model);
        if (text.status == presets::models::ModelStatus::ROUTED) {
            // The dumped text is searched instead of parsed, since a scripted body may be broken
            // on purpose. It depends on dump() writing no spaces. An answer without this text is
            // left as it is.
            const std::string from = "\"modelVersion\":\"fake-gemini\"";
            if (const std::size_t at = response.body.find(from); at != std::string::npos) {
                std::string body_text = std::move(response.body);
                body_text.replace(at, from.size(),
                                  "\"modelVersion\":\"" + std::string(text.replacement) + "\"");
                response.set_content(body_text, "application/json");
            }
        }
        // Comes last, so the usage is added to the final form of the body.
        add_usage(body, model, response);
    }

    // The usage of an answer, added as usageMetadata to every 200 JSON answer that lacks it,
    // and counted in `usage_total`. Prompt: one token per 4 characters (code points) of the text
    // parts and speech style, rounded up, plus 258 per inline-data or file part. Answer: 25
    // tokens per second of audio (modality AUDIO), else one per 4 characters of text.
    void add_usage(const Json& body, const std::string& model, httplib::Response& response) {
        // -1 is the status httplib starts with when a handler has set none, and it is sent as 200.
        // An empty body and one streamed by a content provider stop here too, as the latter leaves
        // `body` empty.
        if ((response.status != 200 && response.status != -1) || response.body.empty() ||
            response.body.front() != '{' || response.body.back() != '}' ||
            response.body.find("\"usageMetadata\"") != std::string::npos) {
            return;
        }
        // Small bodies may be scripted verbatim (and broken on purpose): only JSON objects get
        // usage. Large ones are the fake's own audio answers.
        if (response.body.size() < 65536 &&
            !Json::parse(response.body, nullptr, false).is_object()) {
            return;
        }
        long long prompt = fake_prompt_tokens(body);
        long long audio_bytes = 0;
        bool has_audio = false;
        // Finds the audio by its key names rather than by parsing, which saves decoding long
        // takes. An answer with two inline parts goes round twice and both are added up.
        for (std::size_t at = response.body.find("\"inlineData\""); at != std::string::npos;
             at = response.body.find("\"inlineData\"", at + 1)) {
            const std::size_t mime = response.body.find("\"mimeType\":\"", at);
            const std::size_t data = response.body.find("\"data\":\"", at);
            if (data == std::string::npos) {
                break;
            }
            // 8 is the length of the key with its quotes, the colon and the opening quote; for
            // mimeType below it is 12.
            const std::size_t start = data + 8;
            const std::size_t end = response.body.find('"', start);
            // Four base64 characters carry three bytes, less one for each padding sign: 8
            // characters ending in two of them are 6 - 2 = 4 bytes.
            long long bytes = static_cast<long long>(end - start) / 4 * 3;
            if (end > start && response.body[end - 1] == '=') {
                bytes -= response.body[end - 2] == '=' ? 2 : 1;
            }
            if (mime != std::string::npos &&
                response.body.compare(mime + 12, 9, "audio/wav") == 0) {
                // The header of fake_wav_file() is not sound. The lower bound of 0 covers data
                // shorter than the header.
                bytes = std::max(0LL, bytes - 44);
            }
            audio_bytes += bytes;
            has_audio = true;
            at = end;
        }
        long long output = 0;
        std::string modality = "TEXT";
        if (has_audio) {
            // 144000 bytes are 3 seconds and so 75 tokens. An inline part with empty data still
            // counts as audio, with 0 tokens.
            output = fake_audio_tokens(static_cast<double>(audio_bytes) / (2.0 * kRate));
            modality = "AUDIO";
        } else {
            const Json answer = Json::parse(response.body, nullptr, false);
            if (answer.is_object() && answer.contains("candidates") &&
                answer["candidates"].is_array() && !answer["candidates"].empty()) {
                // Wraps the first candidate's content as if it were a request, so that
                // prompt_text() can collect its text. A candidate without content counts as 0
                // tokens.
                output = fake_text_tokens(prompt_text(
                    Json{{"contents",
                          Json::array({answer["candidates"][0].value("content", Json())})}}));
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The entry is made on the first answer of a model. The id is the one asked for, even
            // when a routed model reports its replacement.
            FakeUsage& usage = usage_by_model[model];
            ++usage.answers;
            usage.prompt_tokens += prompt;
            (has_audio ? usage.audio_tokens : usage.text_tokens) += output;
        }
        const Json usage = {{"promptTokenCount", prompt},
                            {"candidatesTokenCount", output},
                            {"totalTokenCount", prompt + output},
                            {"promptTokensDetails",
                             Json::array({Json{{"modality", "TEXT"}, {"tokenCount", prompt}}})},
                            {"candidatesTokensDetails",
                             Json::array({Json{{"modality", modality}, {"tokenCount", output}}})}};
        std::string text = std::move(response.body);
        const std::size_t close = text.find_last_of('}');
        // Decides on the comma: in an empty object the first character after the opening brace is
        // already the closing one. {"a":1} needs the comma, {} must not have it.
        const bool empty_object = text.find_first_not_of(" \t\r\n", 1) == close;
        text.insert(close,
                    std::string(empty_object ? "" : ",") + "\"usageMetadata\":" + usage.dump());
        response.set_content(text, "application/json");
    }

    // Takes at most one scripted reply and acts it out. The request must have passed the checks in
    // answer() already, and usage is added there afterwards.
    void answer_unchecked(const Json& body, const std::string& model, httplib::Response& response) {
        const bool verbatim = is_verbatim(model);
        std::optional<FakeReply> scripted;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The random refusal is decided first and leaves the scripted queue as it is, so the
            // scripted reply goes to a later request. With a share of 0 no number is drawn at all.
            if (options.random_rate_limited > 0.0 &&
                std::uniform_real_distribution<double>(0.0, 1.0)(rate_limit_random) <
                    options.random_rate_limited) {
                ++rate_limited_sent;
                scripted = FakeReply::rate_limited(options.random_rate_limit_delay);
            } else if (!replies.empty()) {
                scripted = replies.front();
                replies.pop_front();
            }
        }
        if (!scripted) {
            answer_default(body, model, response);
            return;
        }
        const FakeReply& reply = *scripted;
        // The text a correct take would say. The faulty kinds below start from it, so what they
        // leave out or add can be compared with it.
        const std::string transcript = fake_spoken_text(body, model);
        const std::string voice = voice_of(body);
        const auto json_answer = [&response](const Json& answer) {
            response.set_content(answer.dump(), "application/json");
        };
        // Every take remembers what it says (for a tone or noise, the text it stands for).
        const auto speak = [&](const std::string& pcm, const char* finish_reason = "STOP",
                               const std::optional<std::string>& says = std::nullopt) {
            // A take that says something other than the transcript passes its own text here, so
            // that transcribing it shows the fault. Without that, the take counts as saying the
            // transcript.
            remember(pcm, says.value_or(transcript));
            json_answer(speech_answer(pcm, verbatim, finish_reason));
        };
        const auto speak_text = [&](const std::string& text, const char* finish_reason = "STOP") {
            // The length follows the text given, so half the text also lasts about half as long.
            speak(fake_speech_pcm(text, voice), finish_reason, text);
        };
        using Kind = FakeReply::Kind;
        switch (reply.kind) {
            case Kind::kSpeech:
                answer_default(body, model, response);
                return;
            case Kind::kTone: {
                // Takes of different texts never share their audio, so the transcript of each
                // is known: a tone already spoken for another text starts at another phase
                // (nothing the studio measures changes with the phase).
                for (int step = 0;; ++step) {
                    // Each try shifts the start by 0.001 radians, which is enough to change some
                    // samples and so the digest.
                    const double phase = 0.001 * step;
                    const auto count =
                        static_cast<std::size_t>(std::max(0.0, reply.seconds) * kRate);
                    std::vector<double> samples(count);
                    for (std::size_t i = 0; i < count; ++i) {
                        samples[i] = std::sin(2.0 * kPi * reply.frequency_hz *
                                                  static_cast<double>(i) / kRate +
                                              phase);
                    }
                    std::string pcm = to_pcm(samples, 1600.0);
                    const std::optional<std::string> known = heard_text(pcm);
                    // A tone already known for the same transcript may be sent again as it is,
                    // since a transcription of it gives the right text either way.
                    if (!known || *known == transcript) {
                        speak(pcm);
                        return;
                    }
                }
            }
            case Kind::kSilence:
                // The size is counted in samples first and then doubled, so it is always a whole
                // number of 16-bit samples.
                speak(std::string(static_cast<std::size_t>(reply.seconds * kRate) * 2, '\0'));
                return;
            case Kind::kClipped:
                // 14000 against the usual 1600 is 8.75 times the level, so the peaks run into the
                // clamp in to_pcm() and are cut flat.
                speak(speech_pcm_for(transcript_seconds(transcript), transcript, voice, 14000.0));
                return;
            case Kind::kNoisy: {
                std::vector<double> samples =
                    speech_samples(transcript_seconds(transcript), transcript, voice);
                // A fixed seed: takes of different texts get the same run of noise, scaled to
                // their own level.
                Random random(7);
                double sum = 0.0;
                for (const double s : samples) {
                    sum += s * s;
                }
                // The largest of 1 and the count keeps the division defined for a take with no
                // samples.
                const double level = std::sqrt(sum / std::max<std::size_t>(1, samples.size()));
                for (double& s : samples) {
                    // Even noise between -1.2 and 1.2 has an RMS of 1.2 divided by the root of 3,
                    // about 0.69 of the speech level. It fills the pauses too, so the take has no
                    // quiet place left.
                    s += level * random.uniform(-1.2, 1.2);
                }
                speak(to_pcm(samples, 2200.0));
                return;
            }
            case Kind::kTooShort:
                // 0.2 seconds are 4800 samples. After the lead of 1920 there is room for one
                // syllable, cut to 2880 samples, so the take is short but not silent.
                speak(speech_pcm_for(0.2, transcript, voice));
                return;
            case Kind::kTooLoud:
                // 9000 is about 5.6 times the usual level.
                speak(speech_pcm_for(transcript_seconds(transcript), transcript, voice, 9000.0));
                return;
            case Kind::kRiffWav: {
                const std::string pcm = fake_speech_pcm(transcript, voice);
                // The bare PCM is remembered, not the file, because pcm_of_audio() removes the
                // header from audio that comes back.
                remember(pcm, transcript);
                json_answer(audio_answer(fake_wav_file(pcm, reply.sample_rate), "audio/wav"));
                return;
            }
            case Kind::kText:
                json_answer(text_answer_json(reply.text));
                return;
            case Kind::kNoCandidates:
                json_answer(Json{{"candidates", Json::array()}, {"modelVersion", "fake-gemini"}});
                return;
            case Kind::kBlocked:
                json_answer(Json{{"promptFeedback", Json{{"blockReason", reply.text}}},
                                 {"modelVersion", "fake-gemini"}});
                return;
            case Kind::kNoContent:
                json_answer(Json{
                    {"candidates", Json::array({Json{{"finishReason", "OTHER"}, {"index", 0}}})}});
                return;
            case Kind::kNoParts:
                json_answer(Json{
                    {"candidates", Json::array({Json{{"content", Json{{"role", "model"},
                                                                      {"parts", Json::array()}}},
                                                     {"finishReason", "STOP"}}})}});
                return;
            case Kind::kNoInlineData:
                json_answer(text_answer_json("I cannot read this aloud."));
                return;
            case Kind::kEmptyData:
                json_answer(Json{
                    {"candidates",
                     Json::array({Json{
                         {"content",
                          Json{{"role", "model"},
                               {"parts",
                                Json::array({Json{{"inlineData", Json{{"mimeType", kPcmMime},
                                                                      {"data", ""}}}}})}}}}})}});
                return;
            case Kind::kTwoParts: {
                // Raw PCM in two parts, whatever the model: half a second of one tone and a full
                // second at twice the pitch, so a client that joins them can be told from one that
                // uses only the first. Neither part is remembered.
                Json answer = audio_answer(fake_tone_pcm(reply.frequency_hz, 0.5), kPcmMime);
                answer["candidates"][0]["content"]["parts"].push_back(Json{
                    {"inlineData",
                     Json{{"mimeType", kPcmMime},
                          {"data", base64_encode(fake_tone_pcm(reply.frequency_hz * 2, 1.0))}}}});
                json_answer(answer);
                return;
            }
            case Kind::kEmptyBody:
                response.status = 200;
                response.set_content("", "application/json");
                return;
            case Kind::kHttpError: {
                // The same number goes into the HTTP status and the body, and the status word is
                // derived from it.
                response.status = reply.status;
                const std::string message =
                    reply.text.empty() ? "The fake server was told to fail." : reply.text;
                response.set_content(error_json(reply.status, status_name(reply.status), message),
                                     "application/json");
                // The header is sent only when the script sets one, since its absence is a case of
                // its own for the client.
                if (!reply.retry_after.empty()) {
                    response.set_header("Retry-After", reply.retry_after);
                }
                return;
            }
            case Kind::kRateLimited:
                response.status = 429;
                response.set_content(quota_error_json("GenerateRequestsPerMinutePerProjectPerModel",
                                                      reply.retry_delay),
                                     "application/json");
                return;
            case Kind::kDailyQuota:
                response.status = 429;
                response.set_content(
                    quota_error_json("GenerateRequestsPerDayPerProjectPerModel", "40s"),
                    "application/json");
                return;
            case Kind::kHang:
                // The wait is followed by a normal answer, so a client patient enough still gets
                // its speech. No lock is held while waiting.
                pause(reply.seconds);
                answer_default(body, model, response);
                return;
            case Kind::kTruncated: {
                // Shared because httplib calls the provider after this handler has returned, when
                // a local string would be gone.
                auto full = std::make_shared<std::string>(
                    speech_answer(fake_speech_pcm(transcript, voice), verbatim).dump());
                response.set_content_provider(
                    full->size(), "application/json",
                    [full](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                        // The full length is announced but only the first half is written.
                        // `offset` is how much has been sent, so once it reaches the half the next
                        // call ends the transfer.
                        const std::size_t half = full->size() / 2;
                        if (offset < half) {
                            sink.write(full->data() + offset, half - offset);
                            return true;
                        }
                        return false;  // breaks the connection before the promised length
                    });
                return;
            }
            case Kind::kRawBody:
                response.set_content(reply.text, "application/json");
                return;
            case Kind::kSkipText:
                // Counts characters, not bytes, so the cut never falls inside a multi-byte letter:
                // 50 characters leave the first 25.
                speak_text(utf8::left(transcript, utf8::length(transcript) / 2));
                return;
            case Kind::kRepeatText:
                speak_text(transcript + " " + transcript);
                return;
            case Kind::kTruncatedOther:
                // Two fifths of the text, so 50 characters leave 20, with a finish reason that
                // admits the early end. The skip above claims a normal one.
                speak_text(utf8::left(transcript, utf8::length(transcript) * 2 / 5), "OTHER");
                return;
            case Kind::kMisread: {
                // The same length of speech: only the words differ.
                const std::string misread = fake_misread(transcript);
                // The length comes from the right text and the sound from the misread one.
                speak(speech_pcm_for(transcript_seconds(transcript), misread, voice), "STOP",
                      misread);
                return;
            }
            case Kind::kReadInstructions: {
                // For other models the whole prompt is spoken, instructions and marker included. A
                // verbatim model has no instructions in its text, so its style is read out ahead
                // of the transcript.
                std::string spoken = prompt_text(body);
                if (verbatim) {
                    // Builds a request from the body just to use speech_style() and its way of
                    // handling an absent style.
                    const std::string style = FakeRequest{.body = body.dump()}.speech_style();
                    spoken = style.empty() ? transcript : style + " " + transcript;
                }
                speak_text(spoken);
                return;
            }
            case Kind::kVoiceChange: {
                // The right words in another voice: what is remembered is the transcript, so only
                // the sound gives this take away.
                const std::string pcm = fake_speech_pcm(transcript, fake_changed_voice(voice));
                speak(pcm);
                return;
            }
            // push() puts these kinds in the queue for transcriptions. One met here is answered as
            // normal speech.
            case Kind::kMishear:
            case Kind::kHeard:
                answer_default(body, model, response);
                return;
        }
    }

    // ---- Model list ----

    // The catalogue's models this key may use: not shut down, not retired, and the restricted
    // ones only for a project that used them before; pageSize of them a page (20 unless given).
    // A key check asks for one page.
    void models_list(const httplib::Request& request, httplib::Response& response) {
        record(request, request.body);
        if (!check_key(request, response)) {
            return;
        }
        namespace models = presets::models;
        std::vector<std::string> ids;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Reads the options, so it may be called only while the lock taken above is held.
            const auto usable = [this](std::string_view id, models::ModelStatus status) {
                return status != models::ModelStatus::SHUT_DOWN &&
                       !(options.new_project && status == models::ModelStatus::RESTRICTED) &&
                       std::find(options.retired_models.begin(), options.retired_models.end(),
                                 id) == options.retired_models.end();
            };
            // Speech models come first and text models after them, each in catalogue order; the
            // page numbers below count through this joined list.
            for (const auto& model : models::speech_models()) {
                if (usable(model.id, model.status)) {
                    ids.emplace_back(model.id);
                }
            }
            for (const auto& model : models::text_models()) {
                if (usable(model.id, model.status)) {
                    ids.emplace_back(model.id);
                }
            }
        }
        std::size_t offset = 0;
        if (const std::string token = request.get_param_value("pageToken"); !token.empty()) {
            // The token is simply the index of the next model. Text that is not a number reads as
            // 0, and an index past the end gives an empty page.
            offset = std::strtoul(token.c_str(), nullptr, 10);
        }
        std::size_t page = 20;
        if (request.has_param("pageSize")) {
            try {
                // Held between 1 and 1000. A value that stoul cannot read throws, and the default
                // of 20 is used.
                page = std::clamp<std::size_t>(std::stoul(request.get_param_value("pageSize")), 1,
                                               1000);
            } catch (const std::exception&) {
                page = 20;
            }
        }
        const std::size_t end = std::min(ids.size(), offset + page);
        Json list = Json::array();
        for (std::size_t i = offset; i < end; ++i) {
            list.push_back(Json{{"name", "models/" + ids[i]},
                                {"displayName", ids[i]},
                                {"supportedGenerationMethods", {"generateContent"}}});
        }
        Json answer = {{"models", list}};
        // A token is sent only while something is left: 45 models in pages of 20 give the tokens
        // "20" and "40", and the third page has none.
        if (end < ids.size()) {
            answer["nextPageToken"] = std::to_string(end);
        }
        response.set_content(answer.dump(), "application/json");
    }

    // ---- Voices API ----

    static Json public_voice(const Json& voice, bool with_sample) {
        Json out = voice;
        // The sample is a whole sound file in base64, so lists leave it out; the answer to the
        // design request and a request for the single voice carry it.
        if (!with_sample) {
            out.erase("sample_audio");
        }
        return out;
    }

    void voices_list(const httplib::Request& request, httplib::Response& response) {
        record(request, request.body);
        if (!check_key(request, response)) {
            return;
        }
        std::vector<Json> all;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // From newest to oldest, so a voice made a moment ago leads the list, ahead of the
            // whole catalogue.
            for (auto it = designed_order.rbegin(); it != designed_order.rend(); ++it) {
                all.push_back(public_voice(designed.at(*it), false));
            }
        }
        for (const Json& voice : prebuilt_voices()) {
            all.push_back(voice);
        }
        std::vector<Json> matching;
        for (Json& voice : all) {
            // The filters come before the paging. A page token is thus a place in the filtered
            // list, and a client has to repeat its filters for the next page.
            if (voice_matches(voice, request)) {
                matching.push_back(std::move(voice));
            }
        }
        long page_size = 50;
        if (const std::string size = request.get_param_value("page_size"); !size.empty()) {
            // Text that is not a number reads as 0 and is raised to 1; only an absent size gives
            // 50.
            page_size = std::clamp(std::strtol(size.c_str(), nullptr, 10), 1L, 1000L);
        }
        std::size_t offset = 0;
        if (const std::string token = request.get_param_value("page_token"); !token.empty()) {
            // Tokens carry the prefix "page-" here, unlike those of the model list, and one
            // without it is refused. 5 is the length of the prefix.
            if (token.rfind("page-", 0) != 0) {
                response.status = 400;
                response.set_content(error_json(400, "INVALID_ARGUMENT", "Invalid page_token."),
                                     "application/json");
                return;
            }
            offset = std::strtoul(token.c_str() + 5, nullptr, 10);
        }
        Json page = Json::array();
        const std::size_t end =
            std::min(matching.size(), offset + static_cast<std::size_t>(page_size));
        for (std::size_t i = offset; i < end; ++i) {
            page.push_back(matching[i]);
        }
        Json answer = {{"voices", page}};
        // 150 voices in pages of 50 give "page-50" and "page-100", and then no token.
        if (end < matching.size()) {
            answer["next_page_token"] = "page-" + std::to_string(end);
        }
        response.set_content(answer.dump(), "application/json");
    }

    void voices_design(const httplib::Request& request, httplib::Response& response) {
        record(request, request.body);
        if (!check_key(request, response)) {
            return;
        }
        const Json body = Json::parse(request.body, nullptr, false);
        const Json voice = body.is_object() && body.contains("voice") ? body["voice"] : Json();
        const std::string name = json_text(voice, "display_name");
        const std::string input = voice.is_object() && voice.contains("prompted")
                                      ? json_text(voice["prompted"], "input")
                                      : std::string();
        // The type must say "prompted" as well; a name and a description alone do not make a
        // request for a designed voice.
        if (name.empty() || input.empty() || json_text(voice, "type") != "prompted") {
            response.status = 400;
            response.set_content(
                error_json(400, "INVALID_ARGUMENT",
                           "A prompted voice needs display_name and prompted.input."),
                "application/json");
            return;
        }
        std::string id;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // 16 hexadecimal digits and the closing zero byte.
            char hex[17];
            // The counter is part of the hashed text, so designing the same voice twice gives two
            // ids. The "voice_" in front is what unknown_designed_voice() goes by.
            std::snprintf(hex, sizeof hex, "%016llx",
                          static_cast<unsigned long long>(
                              fnv1a(name + "|" + input + "|" + std::to_string(next_id++))));
            id = std::string("voice_") + hex;
        }
        // The sample: the voice introducing itself, about three seconds, in its own voice.
        const std::string sample =
            fake_wav_file(fake_speech_pcm("Hello, I am " + name + ", your narrator.", id), kRate);
        // One year from now. The date is only reported; a voice stays usable here until it is
        // deleted.
        const double expires =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count() +
            365.0 * 86400.0;
        Json made = {
            {"id", id},
            {"type", "prompted"},
            {"display_name", name},
            {"description", input},
            {"gender", json_text(voice, "gender")},
            {"language_code", json_text(voice, "language_code")},
            {"model", json_text(voice, "model").empty() ? std::string("gemini-3.8-flash-tts")
                                                        : json_text(voice, "model")},
            {"prompted", {{"input", input}}},
            {"expire_time", iso_time(expires)},
            {"sample_audio", {{"mime_type", "audio/wav"}, {"data", base64_encode(sample)}}}};
        {
            // A second, short lock: making the sample takes time and needs no shared state. The
            // map and the order list change together, so that each id in one is also in the other.
            std::lock_guard<std::mutex> lock(mutex);
            designed[id] = made;
            designed_order.push_back(id);
        }
        response.set_content(made.dump(), "application/json");
    }

    void voice_request(const httplib::Request& request, httplib::Response& response) {
        record(request, request.body);
        if (!check_key(request, response)) {
            return;
        }
        const std::string id = request.matches[1].str();
        std::optional<Json> found;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The lookup and the removal happen under one lock, so of two requests to delete the
            // same voice just one succeeds and the other gets 404.
            if (const auto it = designed.find(id); it != designed.end()) {
                found = it->second;
                if (request.method == "DELETE") {
                    designed.erase(it);
                    designed_order.erase(
                        std::find(designed_order.begin(), designed_order.end(), id));
                }
            }
        }
        // The catalogue is searched for reading only. A request to delete a built-in voice finds
        // nothing and gets 404.
        if (!found && request.method == "GET") {
            for (const Json& voice : prebuilt_voices()) {
                if (json_text(voice, "id") == id) {
                    found = voice;
                }
            }
        }
        if (!found) {
            response.status = 404;
            response.set_content(error_json(404, "NOT_FOUND", "voices/" + id + " is not found."),
                                 "application/json");
            return;
        }
        response.set_content(request.method == "DELETE" ? std::string("{}") : found->dump(),
                             "application/json");
    }

    // A designed id the project does not hold cannot speak.
    bool unknown_designed_voice(const Json& body, httplib::Response& response) const {
        // A request for text names no voice that would matter, so it always passes.
        if (!wants_audio(body)) {
            return false;
        }
        const std::string voice = voice_of(body);
        // Only ids in the form of designed voices are checked. Any other name is accepted, known
        // or not, since every name gives some voice through its hash.
        if (voice.rfind("voice_", 0) != 0) {
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (designed.count(voice) != 0) {
                return false;
            }
        }
        response.status = 400;
        response.set_content(error_json(400, "INVALID_ARGUMENT",
                                        "Voice " + voice + " was not found for this project."),
                             "application/json");
        return true;
    }

    // Formats the time in UTC to whole seconds; 0 gives "1970-01-01T00:00:00Z". gmtime_r writes to
    // a local buffer, so parallel requests do not disturb each other.
    static std::string iso_time(double unix_seconds) {
        const std::time_t seconds = static_cast<std::time_t>(unix_seconds);
        std::tm parts{};
        gmtime_r(&seconds, &parts);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
        return text;
    }

    // ---- Batch API ----

    static Json batch_operation(const FakeBatch& batch, const std::string& state,
                                const std::string& base) {
        Json metadata = {{"@type",
                          "type.googleapis.com/google.ai.generativelanguage.v1main."
                          "GenerateContentBatch"},
                         {"name", "batches/" + batch.id},
                         {"displayName", batch.display_name},
                         {"model", "models/" + batch.model},
                         {"state", state}};
        Json operation = {{"name", "batches/" + batch.id}, {"metadata", metadata}};
        // `done` appears only once a job has ended, with either a response or an error beside it.
        // In any other state the operation has neither, and a client must go on polling.
        if (state == "BATCH_STATE_SUCCEEDED") {
            operation["done"] = true;
            // A job from a file points to its results as another file to download; an inline job
            // carries them in the answer itself.
            if (batch.from_file) {
                operation["response"] = {{"@type",
                                          "type.googleapis.com/google.ai."
                                          "generativelanguage.v1main."
                                          "GenerateContentBatchOutput"},
                                         {"responsesFile", "files/" + batch.results_file}};
            } else {
                operation["response"] = {
                    {"@type",
                     "type.googleapis.com/google.ai.generativelanguage.v1main."
                     "GenerateContentBatchOutput"},
                    {"inlinedResponses", {{"inlinedResponses", batch.results}}}};
            }
        } else if (state == "BATCH_STATE_FAILED" || state == "BATCH_STATE_EXPIRED" ||
                   state == "BATCH_STATE_CANCELLED") {
            operation["done"] = true;
            // 13 is the number of INTERNAL in google.rpc.Code. The same code is used for failed,
            // expired and cancelled jobs, and the message tells them apart.
            operation["error"] = {{"code", 13},
                                  {"message", "The batch job ended in " + state + "."}};
        }
        (void)base;
        return operation;
    }

    // The whole job is worked through while it is being created. The states reported later are
    // only acted out by counting polls, so a job's results do not depend on settings changed after
    // this call, apart from how long it seems to take.
    void create_batch(const httplib::Request& request, httplib::Response& response) {
        record(request, request.body);
        if (!check_key(request, response)) {
            return;
        }
        const Json body = Json::parse(request.body, nullptr, false);
        const Json* input = nullptr;
        if (body.is_object() && body.contains("batch") && body["batch"].is_object()) {
            const Json& batch = body["batch"];
            // Both spellings are accepted; if a body has both, the second one in this list is
            // used.
            for (const char* key : {"input_config", "inputConfig"}) {
                if (batch.contains(key) && batch[key].is_object()) {
                    input = &batch[key];
                }
            }
        }
        if (input == nullptr) {
            response.status = 400;
            response.set_content(
                error_json(400, "INVALID_ARGUMENT", "batch.input_config is required."),
                "application/json");
            return;
        }
        FakeBatch batch;
        batch.model = request.matches[1].str();
        batch.display_name =
            body["batch"].value("display_name", body["batch"].value("displayName", std::string()));
        // The items: {"request", "metadata": {"key"}} inline, or {"key", "request"} lines.
        std::vector<std::pair<std::string, Json>> items;
        if (input->contains("requests")) {
            const Json& outer = (*input)["requests"];
            // Accepts the list itself or an object that wraps it under the same key once more.
            const Json& list = outer.is_object() ? outer.value("requests", Json::array()) : outer;
            for (const Json& item : list) {
                const Json metadata = item.value("metadata", Json::object());
                items.emplace_back(metadata.value("key", ""), item.value("request", Json()));
            }
        } else {
            const std::string name =
                input->value("file_name", input->value("fileName", std::string()));
            std::string content;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // The name may come with or without "files/", which is 6 characters long.
                const auto it = files.find(name.rfind("files/", 0) == 0 ? name.substr(6) : name);
                if (it != files.end()) {
                    content = it->second.content;
                }
            }
            // Content is empty both for an unknown file and for one uploaded with another type
            // than application/jsonl, as upload() keeps only those bytes.
            if (content.empty()) {
                response.status = 400;
                response.set_content(
                    error_json(400, "INVALID_ARGUMENT",
                               "The batch's input file " + name + " does not exist or is empty."),
                    "application/json");
                return;
            }
            batch.from_file = true;
            std::size_t start = 0;
            while (start < content.size()) {
                std::size_t end = content.find('\n', start);
                // The last line need not end in a line break; the content's end closes it. Blank
                // lines and lines that are not JSON objects are skipped and get no result.
                end = end == std::string::npos ? content.size() : end;
                const Json line = Json::parse(content.substr(start, end - start), nullptr, false);
                start = end + 1;
                if (line.is_object()) {
                    items.emplace_back(line.value("key", ""), line.value("request", Json()));
                }
            }
        }
        // Each item is answered as generateContent would answer it, scripted replies included.
        Json results = Json::array();
        std::string lines;
        for (const auto& [key, item] : items) {
            // A response of its own for each item, never sent, so that answer() can be used
            // unchanged. Its status is set to 200 because the check below needs a number and no
            // server fills one in here.
            httplib::Response item_response;
            item_response.status = 200;
            // Must run without the mutex, which answer() takes several times. The items use up
            // scripted replies in their order in the list, and each one counts in the usage
            // totals.
            answer(item, batch.model, item_response);
            const Json answer_json = Json::parse(item_response.body, nullptr, false);
            Json result = Json::object();
            // One refused item becomes an error entry and the others go on; the job as a whole
            // still succeeds or ends as the options say.
            if (item_response.status == 200 && answer_json.is_object()) {
                result["response"] = answer_json;
            } else {
                const Json error =
                    answer_json.is_object() && answer_json.contains("error")
                        ? answer_json["error"]
                        : Json{{"code", item_response.status}, {"message", "The request failed."}};
                result["error"] = error;
            }
            // A results file has the key beside the answer, one JSON object per line, while inline
            // results have it under metadata, each like its own kind of input.
            if (batch.from_file) {
                result["key"] = key;
                lines += result.dump() + "\n";
            } else {
                result["metadata"] = {{"key", key}};
                results.push_back(result);
            }
        }
        // Held from here to the end, so the job and its results file appear together and both
        // numbers are drawn under the lock.
        std::lock_guard<std::mutex> lock(mutex);
        batch.id = "fakebatch" + std::to_string(next_id++);
        batch.results = std::move(results);
        if (batch.from_file) {
            FakeFile file;
            file.id = "fakeresults" + std::to_string(next_id++);
            file.display_name = batch.display_name + "-results";
            file.mime_type = "application/jsonl";
            file.size_bytes = static_cast<long long>(lines.size());
            file.content = std::move(lines);
            batch.results_file = file.id;
            files[file.id] = std::move(file);
        }
        batch.final_state = options.batch_final_state;
        batches[batch.id] = batch;
        // Creation always reports a pending job, even when no pending polls are set; the first
        // poll can already show the end.
        response.set_content(batch_operation(batch, "BATCH_STATE_PENDING", base_url).dump(),
                             "application/json");
    }

    void get_batch(const httplib::Request& request, httplib::Response& response) {
        record(request, request.body);
        if (!check_key(request, response)) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = batches.find(request.matches[1].str());
        if (it == batches.end()) {
            response.status = 404;
            response.set_content(error_json(404, "NOT_FOUND", "Batch not found."),
                                 "application/json");
            return;
        }
        FakeBatch& batch = it->second;
        // With two pending polls the first request shows PENDING, the second RUNNING and the third
        // the final state. The number is read from the options each time, so changing it affects
        // jobs already under way.
        ++batch.polls;
        const std::string state =
            batch.polls > options.batch_pending_polls
                ? batch.final_state
                : (batch.polls > 1 ? "BATCH_STATE_RUNNING" : "BATCH_STATE_PENDING");
        response.set_content(batch_operation(batch, state, base_url).dump(), "application/json");
    }

    void list_batches(const httplib::Request& request, httplib::Response& response) {
        record(request, request.body);
        if (!check_key(request, response)) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        Json operations = Json::array();
        // Listing does not count as a poll, so a client that only lists sees no progress. The jobs
        // come in the text order of their ids.
        for (const auto& [id, batch] : batches) {
            const std::string state = batch.polls > options.batch_pending_polls
                                          ? batch.final_state
                                          : "BATCH_STATE_PENDING";
            operations.push_back(batch_operation(batch, state, base_url));
        }
        response.set_content(Json{{"operations", operations}}.dump(), "application/json");
    }

    void download(const httplib::Request& request, httplib::Response& response) {
        record(request, "");
        if (!check_key(request, response)) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = files.find(request.matches[1].str());
        // Deleted files are still in the map, so the mark has to be checked as well as the lookup.
        if (it == files.end() || it->second.deleted) {
            response.status = 404;
            response.set_content(error_json(404, "NOT_FOUND", "File not found."),
                                 "application/json");
            return;
        }
        response.set_content(it->second.content, "application/octet-stream");
    }

    // Serves both steps of a resumable upload, told apart by the command header. The start step
    // opens a session and returns the address for the second, which sends the bytes and names the
    // session in its query.
    void upload(const httplib::Request& request, httplib::Response& response,
                const httplib::ContentReader& reader) {
        const std::string command = lower_ascii(request.get_header_value("X-Goog-Upload-Command"));
        if (command == "start") {
            std::string body;
            // A handler with a content reader gets no filled request body, so even the small JSON
            // of the start step has to be read here.
            reader([&body](const char* data, std::size_t length) {
                body.append(data, length);
                return true;
            });
            record(request, body);
            if (!check_key(request, response)) {
                return;
            }
            const Json doc = Json::parse(body, nullptr, false);
            UploadSession session;
            // The type of the file comes from this header; the request's own Content-Type belongs
            // to the JSON body.
            session.mime_type = request.get_header_value("X-Goog-Upload-Header-Content-Type");
            if (doc.is_object() && doc.contains("file") && doc["file"].is_object()) {
                session.display_name = doc["file"].value("displayName", "");
            }
            std::string id;
            {
                std::lock_guard<std::mutex> lock(mutex);
                id = "upload-" + std::to_string(next_id++);
                sessions[id] = session;
            }
            // The address leads back to this handler, with the session's id in the query, where
            // the second step reads it.
            response.set_header("X-Goog-Upload-URL", base_url + "/upload/v1beta/files?upload_id=" +
                                                         id + "&upload_protocol=resumable");
            response.set_header("X-Goog-Upload-Status", "active");
            response.set_content("", "text/plain");
            return;
        }
        // The bytes: counted and hashed as they arrive, never held whole - except a batch job's
        // requests (JSON lines), which a job reads.
        Sha256 digest;
        long long size = 0;
        std::string content;
        // This looks at the type sent with the bytes, not at the type announced in the start step.
        const bool keep = request.get_header_value("Content-Type") == "application/jsonl";
        // The bytes are read to the end before the session is looked up, so an upload to an
        // unknown session is refused only after it has arrived.
        reader([&](const char* data, std::size_t length) {
            digest.update(data, length);
            size += static_cast<long long>(length);
            if (keep) {
                content.append(data, length);
            }
            return true;
        });
        record(request, "");
        const std::string upload_id = request.get_param_value("upload_id");
        FakeFile file;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto session = sessions.find(upload_id);
            // The command has to contain "upload"; a combined one such as "upload, finalize" fits
            // too.
            if (session == sessions.end() || command.find("upload") == std::string::npos) {
                response.status = 400;
                response.set_content(
                    error_json(400, "INVALID_ARGUMENT", "Unknown upload session or command."),
                    "application/json");
                return;
            }
            file.id = "fake" + std::to_string(next_id++);
            file.display_name = session->second.display_name;
            file.mime_type = session->second.mime_type;
            file.size_bytes = size;
            file.sha256 = digest.hex_digest();
            file.content = std::move(content);
            // A session serves for one file. Sending the bytes a second time to the same address
            // gets the 400 above.
            sessions.erase(session);
            files[file.id] = file;
        }
        response.set_header("X-Goog-Upload-Status", "final");
        // Built from the local copy after the lock is released. A new file always begins as
        // PROCESSING, and only polling moves it on.
        response.set_content(Json{{"file", file_json(file, "PROCESSING")}}.dump(),
                             "application/json");
    }

    Json file_json(const FakeFile& file, const std::string& state) const {
        Json out = {{"name", "files/" + file.id},
                    {"displayName", file.display_name},
                    {"mimeType", file.mime_type},
                    {"sizeBytes", std::to_string(file.size_bytes)},
                    {"sha256Hash", file.sha256},
                    {"uri", base_url + "/v1beta/files/" + file.id},
                    {"state", state}};
        if (state == "FAILED") {
            out["error"] = Json{{"code", 400}, {"message", "The file could not be processed."}};
        }
        return out;
    }

    void file_request(const httplib::Request& request, httplib::Response& response) {
        record(request, request.body);
        if (!check_key(request, response)) {
            return;
        }
        const std::string id = request.matches[1].str();
        // Held to the end, since the entry is changed in place. file_json() takes no lock, so it
        // may be called here.
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = files.find(id);
        if (it == files.end() || it->second.deleted) {
            response.status = 404;
            response.set_content(error_json(404, "NOT_FOUND",
                                            "File " + id +
                                                " does not exist or you do not have "
                                                "permission to access it."),
                                 "application/json");
            return;
        }
        if (request.method == "DELETE") {
            // The entry is only marked, so files() still shows that the file existed and was
            // deleted, while each later request gets 404.
            it->second.deleted = true;
            response.set_content("{}", "application/json");
            return;
        }
        FakeFile& file = it->second;
        // With two processing polls the first two requests show PROCESSING and the third ACTIVE or
        // FAILED. A delete has returned above and does not count.
        ++file.polls;
        std::string state = "PROCESSING";
        if (file.polls > options.processing_polls) {
            state = options.fail_processing ? "FAILED" : "ACTIVE";
        }
        response.set_content(file_json(file, state).dump(), "application/json");
    }
};

FakeGeminiServer::FakeGeminiServer(FakeGeminiOptions options) : impl_(std::make_unique<Impl>()) {
    // The handlers below capture this reference. It stays valid because the object lives on the
    // heap, and the destructor joins the listening thread before it is freed.
    Impl& impl = *impl_;
    impl.options = options;
    // The bracketed group is what the handlers read as matches[1]. It stops at a slash, and
    // httplib matches the expression against the whole path.
    impl.server.Post(R"(/v1beta/models/([^/]+):generateContent)",
                     [&impl](const httplib::Request& request, httplib::Response& response) {
                         impl.generate(request, response);
                     });
    impl.server.Post(R"(/v1beta/models/([^/]+):batchGenerateContent)",
                     [&impl](const httplib::Request& request, httplib::Response& response) {
                         impl.create_batch(request, response);
                     });
    impl.server.Get(R"(/v1beta/batches/([A-Za-z0-9_.-]+))",
                    [&impl](const httplib::Request& request, httplib::Response& response) {
                        impl.get_batch(request, response);
                    });
    impl.server.Get("/v1beta/batches",
                    [&impl](const httplib::Request& request, httplib::Response& response) {
                        impl.list_batches(request, response);
                    });
    impl.server.Get(R"(/download/v1beta/files/([A-Za-z0-9_.-]+):download)",
                    [&impl](const httplib::Request& request, httplib::Response& response) {
                        impl.download(request, response);
                    });
    impl.server.Post(
        "/upload/v1beta/files",
        [&impl](const httplib::Request& request, httplib::Response& response,
                const httplib::ContentReader& reader) { impl.upload(request, response, reader); });
    impl.server.Get(R"(/v1beta/files/([A-Za-z0-9_.-]+))",
                    [&impl](const httplib::Request& request, httplib::Response& response) {
                        impl.file_request(request, response);
                    });
    impl.server.Get("/v1beta/models",
                    [&impl](const httplib::Request& request, httplib::Response& response) {
                        impl.models_list(request, response);
                    });
    impl.server.Get("/v1beta/voices",
                    [&impl](const httplib::Request& request, httplib::Response& response) {
                        impl.voices_list(request, response);
                    });
    impl.server.Post("/v1beta/voices",
                     [&impl](const httplib::Request& request, httplib::Response& response) {
                         impl.voices_design(request, response);
                     });
    impl.server.Get(R"(/v1beta/voices/([A-Za-z0-9_.-]+))",
                    [&impl](const httplib::Request& request, httplib::Response& response) {
                        impl.voice_request(request, response);
                    });
    impl.server.Delete(R"(/v1beta/voices/([A-Za-z0-9_.-]+))",
                       [&impl](const httplib::Request& request, httplib::Response& response) {
                           impl.voice_request(request, response);
                       });
    impl.server.Delete(R"(/v1beta/files/([A-Za-z0-9_.-]+))",
                       [&impl](const httplib::Request& request, httplib::Response& response) {
                           impl.file_request(request, response);
                       });
    impl.server.set_error_handler(
        [&impl](const httplib::Request& request, httplib::Response& response) {
            // Reached for paths without a route. A handler's own 404 has a body already and was
            // logged there, so without the test on the body it would be replaced and logged twice.
            if (response.status == 404 && response.body.empty()) {
                impl.record(request, request.body);
                response.set_content(error_json(404, "NOT_FOUND", "Not found: " + request.path),
                                     "application/json");
            }
        });
    // 4 GiB, so that large media uploads reach the handler instead of being refused by httplib's
    // own limit.
    impl.server.set_payload_max_length(static_cast<std::size_t>(4) * 1024 * 1024 * 1024);
    // As the real API does, a connection carries any number of requests; the idle limit stays
    // short because stopping the server waits for idle connections to time out.
    impl.server.set_keep_alive_max_count(100000);
    impl.server.set_keep_alive_timeout(5);
    // Every open connection holds a thread, kept-alive idle ones included.
    impl.server.new_task_queue = [] { return new httplib::ThreadPool(32); };

    // Port 0 lets the system choose a free one, so several servers can run side by side. Either
    // way the server listens on the loopback address only.
    if (options.port == 0) {
        port_ = impl.server.bind_to_any_port("127.0.0.1");
    } else {
        port_ = impl.server.bind_to_port("127.0.0.1", options.port) ? options.port : -1;
    }
    // A failed bind gives -1 and ends the constructor before any thread has started, so there is
    // nothing to join.
    if (port_ <= 0) {
        throw std::runtime_error("fake Gemini server: cannot bind 127.0.0.1:" +
                                 std::to_string(options.port));
    }
    impl.base_url = "http://127.0.0.1:" + std::to_string(port_);
    impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
    // cpp-httplib 0.11 has no wait_until_ready(): wait until the loop runs.
    for (int i = 0; i < 500 && !impl.server.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

FakeGeminiServer::~FakeGeminiServer() {
    // Set first so that handlers in pause() return early; the join would otherwise wait for a
    // scripted hang to run its full time.
    impl_->stopping = true;
    impl_->server.stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

std::string FakeGeminiServer::base_url() const {
    return impl_->base_url;
}

void FakeGeminiServer::push(FakeReply reply) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // The kind alone selects the queue. The two kinds for hearing wait for a transcription of a
    // known take, and all the others go to the next request that reaches the queue.
    if (reply.kind == FakeReply::Kind::kMishear || reply.kind == FakeReply::Kind::kHeard) {
        impl_->transcription_replies.push_back(std::move(reply));
    } else {
        impl_->replies.push_back(std::move(reply));
    }
}

void FakeGeminiServer::push(FakeReply reply, int times) {
    // Locks once per copy, so replies pushed by another thread may land between these. A count of
    // zero or less adds nothing.
    for (int i = 0; i < times; ++i) {
        push(reply);
    }
}

void FakeGeminiServer::set_random_rate_limited(double share, std::string retry_delay) {
    // Both values change under one lock, so no request sees the new share with the old delay. A
    // share of 0 turns the random refusals off.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->options.random_rate_limited = share;
    impl_->options.random_rate_limit_delay = std::move(retry_delay);
}

std::size_t FakeGeminiServer::rate_limited_count() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Counts the refusals drawn at random and not those that were scripted.
    return impl_->rate_limited_sent;
}

void FakeGeminiServer::clear_replies() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Empties both queues. The random refusals are a setting and go on.
    impl_->replies.clear();
    impl_->transcription_replies.clear();
}

void FakeGeminiServer::set_latency(double seconds) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Counts from the next request that reaches its key check; one already waiting finishes its
    // old delay.
    impl_->options.latency_sec = seconds;
}

void FakeGeminiServer::set_expected_key(std::string key) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // An empty key means that any key that is not empty will do.
    impl_->options.expected_key = std::move(key);
}

void FakeGeminiServer::set_new_project(bool new_project) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Affects the model list and the refusals together, so a restricted model disappears from the
    // one and is refused by the other.
    impl_->options.new_project = new_project;
}

std::map<std::string, FakeUsage> FakeGeminiServer::usage() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A copy taken under the lock, so the caller can read it while requests go on. The totals run
    // from the start of the server; nothing here resets them.
    return impl_->usage_by_model;
}

void FakeGeminiServer::set_retired_models(std::vector<std::string> ids) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Replaces the whole list, so an empty one brings all models back.
    impl_->options.retired_models = std::move(ids);
}

void FakeGeminiServer::set_processing(int polls, bool fail) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Files already uploaded are affected too, because each poll compares its count with these
    // options.
    impl_->options.processing_polls = polls;
    impl_->options.fail_processing = fail;
}

void FakeGeminiServer::set_batch(int pending_polls, std::string final_state) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // The number of polls counts for existing jobs as well, while the final state is copied into a
    // job when it is created and so holds only for new ones.
    impl_->options.batch_pending_polls = pending_polls;
    impl_->options.batch_final_state = std::move(final_state);
}

std::vector<FakeRequest> FakeGeminiServer::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<FakeRequest> out;
    for (const FakeRequest& request : impl_->log) {
        // Transcriptions of the server's own takes are left out, so the checks a client makes on
        // its speech do not disturb the count of its real requests.
        if (!request.transcription) {
            out.push_back(request);
        }
    }
    return out;
}

std::vector<FakeRequest> FakeGeminiServer::transcription_requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<FakeRequest> out;
    for (const FakeRequest& request : impl_->log) {
        // The other half of the log: the requests whose audio was recognised by its digest.
        if (request.transcription) {
            out.push_back(request);
        }
    }
    return out;
}

std::vector<FakeRequest> FakeGeminiServer::generate_requests() const {
    std::vector<FakeRequest> out;
    // requests() takes the lock, so none may be held here. It returns copies, so moving out of
    // them leaves the log whole.
    for (auto& request : requests()) {
        // The search respects case and includes the colon, so ":batchGenerateContent" does not
        // match.
        if (request.path.find(":generateContent") != std::string::npos) {
            out.push_back(std::move(request));
        }
    }
    return out;
}

std::size_t FakeGeminiServer::request_count() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Counts in place instead of calling requests(), which would copy every body just to get a
    // number.
    return static_cast<std::size_t>(
        std::count_if(impl_->log.begin(), impl_->log.end(),
                      [](const FakeRequest& request) { return !request.transcription; }));
}

std::size_t FakeGeminiServer::connection_count() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A set of address and port pairs, so many requests over one kept-alive connection count once.
    std::set<std::string> connections;
    for (const auto& request : impl_->log) {
        if (!request.transcription) {
            connections.insert(request.connection);
        }
    }
    return connections.size();
}

void FakeGeminiServer::clear_requests() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Clears what was seen, but neither the scripted replies nor the usage totals. Takes spoken
    // before can still be transcribed, because `spoken` stays.
    impl_->log.clear();
    impl_->spoken_log.clear();
}

std::vector<FakeSpokenPart> FakeGeminiServer::spoken_parts() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Holds the parts that answer_default() spoke, one entry per turn for two speakers; most
    // scripted faults do not pass through it.
    return impl_->spoken_log;
}

std::map<std::string, FakeFile> FakeGeminiServer::files() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Includes deleted files, which are marked, and the results files of batch jobs.
    return impl_->files;
}

}  // namespace quillsong::fakes
