#pragma once

// A small client for the Gemini API's REST interface, over the studio's HTTP layer
// (infrastructure/http): this unit holds the Gemini wire format only - request JSON, answer
// parsing, the API's error answers and retry rules, and the messages they turn into.
//
// What it offers: content generation (`generate_content`) with text, inline-data and file parts,
// with an optional speech configuration for audio answers; the file store (resumable upload
// streamed from disk, state, deletion); and the Batch API. Answers are parsed into the plain
// structures below. Each API has its own unit (gemini_generate.cpp, gemini_files.cpp,
// gemini_batch.cpp) beside the one HTTP exchange (gemini_exchange.h), which other API clients
// share too.
//
// Wire rules it keeps:
// - Base address https://generativelanguage.googleapis.com, or GEMINI_API_BASE_URL when set (a
//   local fake for tests and demos). Plain http is accepted only for loopback hosts, so the key
//   never crosses a network in the clear.
// - The key travels in the "x-goog-api-key" header only: never in a URL, a log record or an error
//   text (server messages are scrubbed of it too).
// - TLS peer and host verification always on; no redirects are followed.
// - Connections are kept alive: a client's requests one after another travel over one connection
//   (one per request running at once).
// - Retries of its own: HTTP 408, 429, 500, 502, 503, 504 and connection failures are tried again
//   with the server's RetryInfo.retryDelay or Retry-After when given, otherwise exponential
//   back-off with jitter, within a bounded total wait (GeminiRetryPolicy). A quota that will not
//   clear soon (a per-day quota, or a requested delay above `max_server_delay_sec`) fails at once
//   with a clear message. Other HTTP errors fail at once.
// - Cancellation: every call takes an optional probe; it is asked about every 0.1 s while a
//   transfer runs and while a retry waits; a true answer aborts the transfer and raises
//   CancelledError("Gemini API request cancelled by user").
//
// Errors: GeminiApiError (a RuntimeError) for HTTP errors, with the status and the server's
// message (a model that is not served gets the catalogue's message naming its replacement);
// GeminiAnswerError (a RuntimeError) for unreadable, cut-off and stalled answers; RuntimeError for
// connection failures;
// InvalidArgumentError for a bad base address, model name or file name; CancelledError as above.
//
// Threads: a client is immutable after construction apart from its pool of open connections, and
// its calls are const; one object may be used from several threads at once (each call running at
// once uses a connection of its own). Copies share the pool.

#include "quillsong/common/cancel.h"
#include "quillsong/common/errors.h"
#include "quillsong/domain/value_objects/speech_request.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillsong {

namespace http {
class HttpClient;
class RequestLimiter;
}  // namespace http

namespace gemini_detail {
class GeminiExchange;
}  // namespace gemini_detail

// The largest request body the Batch API takes with its requests inline.
inline constexpr std::size_t kGeminiBatchInlineLimit = 20u * 1000u * 1000u;

// Default base address of the Gemini API.
inline constexpr const char* kGeminiDefaultBaseUrl = "https://generativelanguage.googleapis.com";

// GEMINI_API_BASE_URL when set and not blank (trailing slashes removed), else the default.
std::string gemini_base_url_from_env();

// ---- Request and answer structures (field names follow the API, in snake case) ----

// Inline bytes. `data` holds the raw (decoded) bytes; Base64 is applied on the wire only.
struct GeminiBlob {
    std::string mime_type;
    std::string data;
};

// A reference to a file in the file store.
struct GeminiFileData {
    std::string mime_type;
    std::string file_uri;
};

// One part of a content: text, inline data or a file reference.
struct GeminiPart {
    std::optional<std::string> text;
    bool thought = false;  // a model's thinking summary; not part of the answer's text
    std::optional<GeminiBlob> inline_data;
    std::optional<GeminiFileData> file_data;
    // Delivery direction of a text part for speech models that read their text verbatim; sent as
    // "speech_metadata": {"style": ...}.
    std::optional<std::string> speech_style;
    // The speaker of a turn in a two-speaker speech request; sent as speech_metadata.speaker.
    std::optional<std::string> speaker;

    static GeminiPart from_text(std::string text);
    static GeminiPart from_inline_data(std::string mime_type, std::string bytes);
    static GeminiPart from_file(std::string mime_type, std::string file_uri);
};

// A turn of the conversation. `parts` is absent when the answer had none.
struct GeminiContent {
    std::string role;
    std::optional<std::vector<GeminiPart>> parts;
};

struct GeminiSpeechConfig {
    std::string voice_name;  // a prebuilt voice's name, or a designed voice's "voice_..." id
    // Current models take the voice as voiceConfig.voice; older ones as
    // voiceConfig.prebuiltVoiceConfig.voiceName.
    bool voice_field = false;
    // speechConfig.languageCode ("km-KH", "en-US"); empty: not sent.
    std::string language_code;
    // Two speakers (name, voice) for a two-speaker request: sent as
    // multiSpeakerVoiceConfig.speakerVoiceConfigs in place of voiceConfig; `voice_name` is then
    // not sent. Empty: a single-voice request.
    std::vector<std::pair<std::string, std::string>> speakers;
};

struct GeminiGenerationConfig {
    std::vector<std::string> response_modalities;  // e.g. {"AUDIO"}
    std::optional<GeminiSpeechConfig> speech_config;
    // Sampling parameters. Sent only to text models whose catalogue entry takes them (they are
    // deprecated from the 3.6 models on); never to speech models.
    std::optional<double> temperature;
    std::optional<double> top_p;
    std::optional<int> top_k;
};

struct GeminiGenerateRequest {
    std::string model;  // "gemini-2.5-flash" or "models/gemini-2.5-flash"
    std::vector<GeminiContent> contents;
    std::optional<GeminiGenerationConfig> config;
    // The setting that chose a text model ("TEXT_MODEL", "REWRITE_MODEL"), named in the message
    // when the model is no longer served. Not sent.
    std::string model_setting;

    // One user content holding the prompt as one text part.
    static GeminiGenerateRequest text_prompt(std::string model, std::string prompt);
    // A text prompt with an audio answer in the given prebuilt voice.
    static GeminiGenerateRequest speech(std::string model, std::string prompt,
                                        std::string voice_name);
};

struct GeminiCandidate {
    std::optional<GeminiContent> content;
    std::string finish_reason;  // "STOP", "MAX_TOKENS", "SAFETY", ...; empty when not given
};

// Tokens of one modality ("TEXT", "AUDIO", "IMAGE", "VIDEO", "DOCUMENT").
struct GeminiModalityTokens {
    std::string modality;
    long long token_count = 0;
};

// usageMetadata of an answer, kept whole for the run's ledger.
struct GeminiUsage {
    long long prompt_token_count = 0;
    long long candidates_token_count = 0;
    long long thoughts_token_count = 0;
    long long total_token_count = 0;
    std::vector<GeminiModalityTokens> prompt_details;      // promptTokensDetails
    std::vector<GeminiModalityTokens> candidates_details;  // candidatesTokensDetails
    bool present = false;                                  // the answer carried usageMetadata

    // The tokens of `modality` among the candidates' (or the prompt's) details; 0 when absent.
    long long candidates_tokens_of(const std::string& modality) const;
    long long prompt_tokens_of(const std::string& modality) const;
};

// The usage in the studio's own terms (the speech takes and the run's ledger carry it).
TokenUsage token_usage(const GeminiUsage& usage);

struct GeminiGenerateResponse {
    std::optional<std::vector<GeminiCandidate>> candidates;  // absent when the answer had none
    std::string block_reason;  // promptFeedback.blockReason of a blocked prompt, else empty
    std::string model_version;
    std::string response_id;
    GeminiUsage usage;

    // The texts of the first candidate's parts that carry text and are not thoughts, joined
    // without separator; empty when there are none.
    std::string text() const;
};

// A file in the file store. `state` is "PROCESSING", "ACTIVE" or "FAILED".
struct GeminiFile {
    std::string name;  // "files/abc123"
    std::string display_name;
    std::string uri;
    std::string mime_type;
    long long size_bytes = 0;
    std::string state;
    std::string error_message;  // error.message of a FAILED file
};

// One request of a Batch API job, named by a key of the caller's that its result carries back.
struct GeminiBatchRequest {
    std::string key;
    GeminiGenerateRequest request;
};

// One result of a Batch API job: the answer (as the API's GenerateContentResponse JSON text, for
// parse_gemini_response) or the error that request met.
struct GeminiBatchResult {
    std::string key;
    std::string response_json;  // empty when `error` is set
    std::string error;
};

// A Batch API job ("batches/<id>"). `state` is the API's BatchState, "BATCH_STATE_PENDING",
// "..._RUNNING", "..._SUCCEEDED", "..._FAILED", "..._CANCELLED" or "..._EXPIRED" (the "JOB_STATE_"
// spelling is read as the same).
struct GeminiBatchJob {
    std::string name;
    std::string display_name;
    std::string model;
    std::string state;
    std::string error_message;    // of a failed job
    std::string responses_file;   // the results as a JSON-lines file ("files/<id>"), when so
    std::string input_file;       // create_batch: the requests' file when they did not go inline
    bool inline_results = false;  // the results are in `inlined`
    std::vector<GeminiBatchResult> inlined;

    bool finished() const;  // succeeded, failed, cancelled or expired
    bool succeeded() const;
};

// ---- Errors ----

// An HTTP error answer of the API. The message is meant for users and never holds the key.
class GeminiApiError : public RuntimeError {
  public:
    GeminiApiError(const std::string& message, int http_status, std::string status);
    int http_status() const noexcept { return http_status_; }
    // The API's status name ("RESOURCE_EXHAUSTED", ...), or empty.
    const std::string& status() const noexcept { return status_; }

  private:
    int http_status_;
    std::string status_;
};

// An answer that arrived broken or not at all: unreadable JSON, a body cut off before its end, or
// a request that received no byte for `stall_timeout_sec`. Worth another request, unlike the
// errors the API states.
class GeminiAnswerError : public RuntimeError {
  public:
    using RuntimeError::RuntimeError;
};

inline constexpr const char* kGeminiCancelledMessage = "Gemini API request cancelled by user";

// ---- Options ----

struct GeminiRetryPolicy {
    int max_attempts = 5;              // the first try included; 1 disables retries
    double initial_backoff_sec = 1.0;  // doubled per attempt, then jittered to 50..100 %
    double max_backoff_sec = 30.0;
    double max_total_wait_sec = 120.0;   // no retry once the waits would pass this
    double max_server_delay_sec = 60.0;  // a longer requested delay fails at once
};

struct GeminiClientOptions {
    std::string base_url;  // empty: gemini_base_url_from_env()
    double connect_timeout_sec = 20.0;
    // Whole-request limit of generate/get/delete; speech of a long chunk can take minutes.
    double request_timeout_sec = 600.0;
    // A generate/get/delete request that receives no byte for this long is abandoned
    // (GeminiAnswerError).
    double stall_timeout_sec = 120.0;
    // An upload fails when no byte moves for this long (uploads have no whole-request limit).
    double upload_stall_timeout_sec = 120.0;
    GeminiRetryPolicy retry;
    // Shared by the calls that must keep within one set of limits (a run's speech requests):
    // every attempt takes a slot, a 429 halves the limit and pauses new attempts for the delay the
    // API asks for. None: no limit of the client's own.
    std::shared_ptr<http::RequestLimiter> limiter;
    // Told the model and usageMetadata of every generateContent answer (called on the calling
    // thread, also for answers that are later found unusable). None: nobody is told.
    std::function<void(const std::string& model, const GeminiUsage& usage)> on_usage;
};

// ---- The client ----

class GeminiRestClient {
  public:
    // Throws InvalidArgumentError for an empty key or an unusable base address.
    explicit GeminiRestClient(std::string api_key, GeminiClientOptions options = {});

    // POST {base}/v1beta/models/{model}:generateContent. Returns nullopt when the server answered
    // 200 with an empty body or JSON null (no answer object).
    std::optional<GeminiGenerateResponse> generate_content(const GeminiGenerateRequest& request,
                                                           const CancelProbe& cancelled = {}) const;

    // Resumable upload of a file, streamed from disk: a start request, then the bytes with
    // "upload, finalize". Returns the stored file (usually still PROCESSING). Throws RuntimeError
    // when the file cannot be read.
    GeminiFile upload_file(const std::filesystem::path& path, const std::string& mime_type,
                           const std::string& display_name = {},
                           const CancelProbe& cancelled = {}) const;

    // GET {base}/v1beta/{name}; `name` is "files/<id>" (or the bare id).
    GeminiFile get_file(const std::string& name, const CancelProbe& cancelled = {}) const;

    // DELETE {base}/v1beta/{name}.
    void delete_file(const std::string& name, const CancelProbe& cancelled = {}) const;

    // ---- Batch API (asynchronous jobs at half price, results within 24 hours) ----

    // POST {base}/v1beta/models/{model}:batchGenerateContent with the requests inline when the
    // request body stays within `inline_limit_bytes` (the API takes up to 20 MB inline), else as
    // a JSON-lines file ({"key": ..., "request": ...} per line) uploaded to the file store first.
    // Every request must be for `model`. Returns the job as created (usually PENDING).
    GeminiBatchJob create_batch(const std::string& model, const std::string& display_name,
                                const std::vector<GeminiBatchRequest>& requests,
                                std::size_t inline_limit_bytes = kGeminiBatchInlineLimit,
                                const CancelProbe& cancelled = {}) const;

    // GET {base}/v1beta/{name}: the job's state and, once it succeeded, where its results are.
    GeminiBatchJob get_batch(const std::string& name, const CancelProbe& cancelled = {}) const;

    // GET {base}/v1beta/batches: the project's jobs, newest first as the API lists them (the
    // first page of up to 100).
    std::vector<GeminiBatchJob> list_batches(const CancelProbe& cancelled = {}) const;

    // The results of a succeeded job: its inline results, or the lines of its results file
    // (downloaded from {base}/download/v1beta/{file}:download?alt=media). A result without a
    // key gets the key of the request in its place.
    std::vector<GeminiBatchResult> batch_results(const GeminiBatchJob& job,
                                                 const CancelProbe& cancelled = {}) const;

    const std::string& base_url() const;
    const GeminiClientOptions& options() const;

  private:
    std::shared_ptr<const gemini_detail::GeminiExchange> exchange_;
};

// Parsing and serialisation, exposed for tests and for the fake server.
std::string gemini_request_json(const GeminiGenerateRequest& request);
// Throws RuntimeError for text that is not a JSON object (or null, which gives nullopt).
std::optional<GeminiGenerateResponse> parse_gemini_response(const std::string& body);
// A Batch API job from the API's answer (an Operation around the job, or the job itself).
GeminiBatchJob parse_gemini_batch(const std::string& body);

}  // namespace quillsong
