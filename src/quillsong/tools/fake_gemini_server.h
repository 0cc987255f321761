#pragma once

// A fake Gemini API on 127.0.0.1 for tests and demos. It speaks the REST wire format the studio
// uses (generateContent with audio or text answers, the resumable file store) and records every
// request. Not part of the studio: only the tests and the quillsong-fake-gemini program link it.
//
// Default behaviour (nothing scripted):
// - a speech request (generationConfig.responseModalities holds "AUDIO") gets deterministic
//   speech-like audio (voiced harmonic syllables with pauses, RMS near 1600, no clipping), about
//   one second per 14 characters of what the model speaks, a little different per voice. The
//   model in the address decides how it behaves, from the studio's model catalogue, as the real
//   ones do: an instruction-following model speaks the text after the last "TRANSCRIPT:" line
//   (the whole prompt when there is none) and answers raw PCM16 mono 24 kHz; a verbatim model
//   (and any id outside the catalogue) speaks every text part whole, answers a WAV file, reads the
//   voice from voiceConfig.voice (or prebuiltVoiceConfig.voiceName), and refuses temperature,
//   topP and topK with 400 INVALID_ARGUMENT. A retired model answers 404 NOT_FOUND;
// - a text request gets a canned answer that fits the prompt (narration rewrite, adaptation to
//   the asked language, video prompts, image text, transcription); the rewrite of a story with
//   quoted speech gives the story back with its last quoted line reworded (its first word left
//   out), as a rewrite may keep most lines word for word and change one;
// - batch jobs (batchGenerateContent, inline or from an uploaded JSON-lines file): every item is
//   answered at creation as generateContent would answer it (scripted replies are taken in item
//   order); a job stays PENDING (then RUNNING) for `batch_pending_polls` state requests, then ends
//   in `batch_final_state` with its results inline or, for a file job, in a results file that
//   /download/v1beta/files/<id>:download serves; GET /v1beta/batches lists the jobs;
// - files: an upload is stored as PROCESSING and turns ACTIVE after `processing_polls` state
//   requests (or FAILED when `fail_processing`); DELETE removes it.
//
// - text models behave as the catalogue says: a shut-down one answers 404 NOT_FOUND, a routed one
//   answers with its replacement's modelVersion, a restricted one (the 2.5 models) answers 403
//   PERMISSION_DENIED when `new_project` is set, and those that deprecate sampling parameters
//   refuse them with 400 INVALID_ARGUMENT;
// - every answer carries usageMetadata (see fake_prompt_tokens: 25 tokens per second of audio),
//   and the server sums it per model (usage()).
// Listening: the server remembers the text behind every take it spoke (by the digest of the
// audio), so a text request that carries one of its takes as inline audio (a WAV file or raw
// PCM) is answered with what the take says: the text, or what a speech fault made of it (half of
// it, twice, a word misread, the direction read aloud). These transcriptions are kept apart:
// they take their faults from a queue of their own (the kMishear reply goes there) and are not
// in requests(), generate_requests(), request_count() or connection_count();
// transcription_requests() lists them.
// Audio the server did not speak gets the canned transcription answer.
//
// - a two-speaker request (speechConfig.multiSpeakerVoiceConfig.speakerVoiceConfigs, exactly two
//   speakers, each text part naming its speaker in speech_metadata.speaker) is spoken part by
//   part, each in its speaker's voice, to one answer; more or fewer than two speakers, a part
//   whose speaker is not one of them, voiceConfig beside multiSpeakerVoiceConfig, or a model the
//   catalogue does not mark as taking two speakers answers 400 INVALID_ARGUMENT. Every spoken
//   part (single-voice requests too) is logged with its speaker, voice and seconds
//   (spoken_parts(), and one JSON line each in `speech_log` when set);
// - GET /v1beta/models lists the catalogue's models the key may use (not shut down or retired,
//   the restricted ones only without `new_project`), pageSize a page (20 unless given);
// - the Voices API: GET /v1beta/voices lists the designed voices (newest first), then a
//   prebuilt catalogue of 150 voices (thirty names in five locales), filtered by language_code
//   (prefix), gender, accent, type and search, in pages (page_size, next_page_token); POST
//   designs a voice (store: true, a prompted voice) with a "voice_..." id and a sample WAV;
//   GET/DELETE /v1beta/voices/{id}. A designed id speaks with a voice of its own; one the project
//   does not hold (deleted, never made) answers 400 INVALID_ARGUMENT.
//
// Faults: tests queue FakeReply values; each generateContent request takes the next one (then
// falls back to the default). Added latency, an expected key (others get the API's invalid-key
// error) and the file-store behaviour are set on the server.
//
// Threads: every public member may be called from any thread while the server runs; requests
// are served on the HTTP library's own threads.

#include "quillsong/common/json.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace quillsong::fakes {

// One scripted answer to a generateContent request.
struct FakeReply {
    enum class Kind {
        kSpeech,            // the default speech-like audio (length from the transcript)
        kTone,              // a sine tone: `frequency_hz`, `seconds`, RMS near 1600
        kSilence,           // `seconds` of zero samples
        kClipped,           // speech driven far into clipping
        kNoisy,             // speech over loud steady noise
        kTooShort,          // 0.2 s of speech
        kTooLoud,           // speech at RMS near 9000
        kRiffWav,           // speech wrapped in a WAV file of `sample_rate` (24000 by default)
        kText,              // a text answer: `text`
        kNoCandidates,      // {"candidates": []}
        kBlocked,           // no candidates and promptFeedback.blockReason = `text`
        kNoContent,         // a candidate without content
        kNoParts,           // content with an empty parts list
        kNoInlineData,      // a first part with text only
        kEmptyData,         // inline data with empty data
        kTwoParts,          // two audio parts: a tone of `frequency_hz`, then a different tone
        kEmptyBody,         // HTTP 200 with an empty body
        kHttpError,         // HTTP `status` with the API's error JSON (`text` as its message)
        kRateLimited,       // HTTP 429 with RetryInfo.retryDelay = `retry_delay`
        kDailyQuota,        // HTTP 429 for a per-day quota
        kHang,              // answers (default answer) only after `seconds`
        kTruncated,         // promises a long body and closes the connection half-way
        kRawBody,           // HTTP 200 with `text` as the body, verbatim
        kSkipText,          // speaks only the first half of what it should
        kRepeatText,        // speaks it twice
        kTruncatedOther,    // stops after 40 % of it, finishReason OTHER
        kMisread,           // speaks a different word in place of one in the middle (fake_misread)
        kReadInstructions,  // speaks the direction too: the whole prompt (instruction models), or
                            // the style and then the text (verbatim models)
        kVoiceChange,       // speaks the text in a clearly different voice (pitch and timbre)
        // Transcriptions of the listening check only: the transcript has about 3 % of its letters
        // wrong (fake_mishear), as a recogniser mishears.
        kMishear,
        kHeard,  // a transcription that hears the take right (the default for transcriptions)
    };

    Kind kind = Kind::kSpeech;
    double seconds = 1.0;
    double frequency_hz = 220.0;
    int sample_rate = 24000;
    int status = 500;
    std::string text;
    std::string retry_delay = "1s";
    std::string retry_after;  // Retry-After header of kHttpError, when not empty

    static FakeReply speech() { return {}; }
    static FakeReply tone(double frequency_hz, double seconds);
    static FakeReply silence(double seconds);
    static FakeReply of(Kind kind);
    static FakeReply text_answer(std::string text);
    static FakeReply http_error(int status, std::string message = {});
    static FakeReply rate_limited(std::string retry_delay);
    static FakeReply hang(double seconds);
    static FakeReply riff_wav(int sample_rate = 24000);
    static FakeReply raw_body(std::string body);

    // A reply by its name, as quillsong-fake-gemini's --fault takes it: "speech", "silence",
    // "clipped", "noisy", "too_short", "too_loud", "riff_wav", "no_candidates", "no_content",
    // "no_parts", "no_inline_data", "empty_data", "empty_body", "truncated", "unreadable" (a body
    // that is not JSON), "server_error" (500), "unavailable" (503), "rate_limited", "daily_quota",
    // "hang" (30 s), "skip_text", "repeat_text", "truncated_other", "misread",
    // "read_instructions", "voice_change", "mishear". nullopt for other names.
    static std::optional<FakeReply> named(const std::string& name);
};

// A request as the server saw it.
struct FakeRequest {
    std::string method;
    std::string path;                            // without the query
    std::string query;                           // the raw query text, possibly empty
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;                            // empty for streamed upload bytes
    std::chrono::steady_clock::time_point received_at;
    std::string connection;  // the client's "address:port": requests that share it shared a
                             // connection
    std::string header(const std::string& name) const;
    Json json() const;  // the body as JSON (null when it is not JSON)
    // generateContent only: the model id of the address, and the style of the first text part
    // (speech_metadata.style; empty when none).
    std::string model() const;
    std::string speech_style() const;
    // A transcription of audio this server spoke (the studio's listening check).
    bool transcription = false;
    // generateContent only: speechConfig.languageCode (empty when not sent) and the voice.
    std::string language_code() const;
    std::string voice() const;
};

struct FakeFile {
    std::string id;
    std::string display_name;
    std::string mime_type;
    long long size_bytes = 0;
    std::string sha256;   // of the uploaded bytes
    std::string content;  // kept for JSON-lines files only (batch requests and results)
    int polls = 0;
    bool deleted = false;
};

struct FakeGeminiOptions {
    int port = 0;                  // 0: any free port
    std::string expected_key;      // empty: any non-empty key is accepted
    double latency_sec = 0.0;      // added before every answer
    int processing_polls = 1;      // state requests that still see PROCESSING
    bool fail_processing = false;  // uploaded files end FAILED instead of ACTIVE
    // Models that answer 404 NOT_FOUND "models/<id> is not found for API version v1beta, ...".
    std::vector<std::string> retired_models;
    // Batch jobs: state requests that still see the job pending, and the state it ends in
    // ("BATCH_STATE_SUCCEEDED", "..._FAILED", "..._CANCELLED", "..._EXPIRED").
    int batch_pending_polls = 1;
    std::string batch_final_state = "BATCH_STATE_SUCCEEDED";
    // This share of speech requests (0..1, drawn from a fixed seed) answers 429 with
    // RetryInfo.retryDelay `random_rate_limit_delay` instead of its answer.
    double random_rate_limited = 0.0;
    std::string random_rate_limit_delay = "1s";
    // The key is a new project's: the models the catalogue marks restricted (the 2.5 models)
    // answer 403 PERMISSION_DENIED. False: a project that used them before, which they serve.
    bool new_project = false;
    // Room noise under normal speech answers (white noise of this RMS, dBFS, drawn from the
    // transcript), as a real recording has in its pauses; absent: digital silence in the pauses.
    std::optional<double> room_noise_dbfs;
    // A file that gets one JSON line per spoken part ({"model", "speaker", "voice", "seconds",
    // "text"}); empty: none.
    std::string speech_log;
};

// One text part the fake spoke in a default speech answer. `speaker` is empty for a
// single-voice request.
struct FakeSpokenPart {
    std::string model;
    std::string speaker;
    std::string voice;
    std::string text;
    double seconds = 0.0;
};

// The tokens the fake counted for one model (what it put in its answers' usageMetadata).
struct FakeUsage {
    long long answers = 0;
    long long prompt_tokens = 0;
    long long audio_tokens = 0;  // answer tokens of audio answers
    long long text_tokens = 0;   // answer tokens of text answers
};

class FakeGeminiServer {
  public:
    // Binds 127.0.0.1 and starts serving; throws std::runtime_error when it cannot.
    explicit FakeGeminiServer(FakeGeminiOptions options = {});
    ~FakeGeminiServer();  // stops serving (hanging answers end at once)
    FakeGeminiServer(const FakeGeminiServer&) = delete;
    FakeGeminiServer& operator=(const FakeGeminiServer&) = delete;

    int port() const { return port_; }
    std::string base_url() const;  // "http://127.0.0.1:<port>"

    // A kMishear or kHeard reply goes to the transcriptions' queue; every other to the
    // generateContent one.
    void push(FakeReply reply);
    void push(FakeReply reply, int times);
    void clear_replies();
    void set_latency(double seconds);
    void set_expected_key(std::string key);
    void set_processing(int polls, bool fail);
    void set_batch(int pending_polls, std::string final_state);
    void set_retired_models(std::vector<std::string> ids);
    void set_new_project(bool new_project);
    // The tokens of every answer so far, by model id.
    std::map<std::string, FakeUsage> usage() const;
    void set_random_rate_limited(double share, std::string retry_delay = "1s");
    std::size_t rate_limited_count() const;  // 429s sent for set_random_rate_limited

    // Every request but the listening transcriptions.
    std::vector<FakeRequest> requests() const;
    // Requests to generateContent only (without the listening transcriptions).
    std::vector<FakeRequest> generate_requests() const;
    // The listening transcriptions, in the order received.
    std::vector<FakeRequest> transcription_requests() const;
    std::size_t request_count() const;
    // How many connections the recorded requests came over (kept-alive connections carry many).
    std::size_t connection_count() const;
    void clear_requests();  // also forgets the spoken parts
    std::map<std::string, FakeFile> files() const;
    // The parts spoken so far, in the order they were spoken.
    std::vector<FakeSpokenPart> spoken_parts() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

// ---- Audio of the fake, also used by tests to build expectations ----

// Deterministic speech-like PCM16 mono 24 kHz for a transcript and voice (see above).
std::string fake_speech_pcm(const std::string& transcript, const std::string& voice_name);
// A sine tone with RMS near `rms`.
std::string fake_tone_pcm(double frequency_hz, double seconds, double rms = 1600.0,
                          int sample_rate = 24000);
// The transcript an instruction-following model speaks for a prompt: the text after the last
// "TRANSCRIPT:" line.
std::string fake_transcript_of(const std::string& prompt);
// What the fake speaks for a generateContent body sent to `model`: every text part for verbatim
// models, the transcript of the joined text parts for instruction-following ones.
std::string fake_spoken_text(const Json& body, const std::string& model);
// The fake's token counts: text is one token per 4 characters (code points), rounded up;
// audio 25 tokens per second; a prompt counts its text parts and speech style, plus 258 per
// inline-data or file part.
long long fake_text_tokens(const std::string& text);
long long fake_audio_tokens(double seconds);
long long fake_prompt_tokens(const Json& body);
// `text` with about `share` of its letters replaced by others of the same script (Latin letters,
// Khmer consonants and Khmer vowel signs), drawn from `seed`.
std::string fake_mishear(const std::string& text, std::uint64_t seed, double share = 0.03);
// `text` with its middle word read as another: a Latin word becomes "elephant" (or "giraffe"),
// in Khmer three grapheme clusters in the middle of the middle word become other ones.
std::string fake_misread(const std::string& text);
// The voice the voice_change fault speaks in instead of `voice`: the farthest base pitch of the
// fake's voices (45 to 89 Hz away) and another timbre.
std::string fake_changed_voice(const std::string& voice);
// A canonical 44-byte-header WAV file around PCM16 mono samples.
std::string fake_wav_file(const std::string& pcm, int sample_rate);

}  // namespace quillsong::fakes
