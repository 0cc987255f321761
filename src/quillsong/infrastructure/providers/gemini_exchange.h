#pragma once

// The one HTTP exchange of every Gemini API client (generation, files, Batch API, models,
// voices): a request goes out with the key header and the options' time-outs, is retried by the
// retry policy (HTTP 408, 429, 5xx and connection failures, within a bounded wait, honouring the
// server's RetryInfo or Retry-After and the run's request limiter), and an error answer becomes
// a GeminiApiError whose message is meant for users (never holding the key). Also the small JSON
// and name helpers the API units share.
//
// Internal to the Gemini clients: their public surface is in their own headers
// (gemini_rest_client.h, ...).
//
// Threads: an exchange is immutable after construction apart from its HTTP client's pool of
// open connections; perform() may run on several threads at once.

#include "quillsong/common/cancel.h"
#include "quillsong/infrastructure/http/http_client.h"
#include "quillsong/infrastructure/providers/gemini_rest_client.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace quillsong::gemini_detail {

using nlohmann::json;

// One request as the Gemini API wants it: the key header (only to the API's own origin), the
// time-outs of the options, and the answer collected in memory.
struct GeminiCall {
    http::HttpRequest request;
    bool send_key = true;
    bool is_upload = false;  // stall limit instead of a whole-request limit
};

// What the request was about, for error texts.
struct RequestContext {
    std::string model;      // generateContent
    std::string file_name;  // file store
    bool speech = false;    // a request for audio
    std::string model_setting;
    std::string voice_name;  // the Voices API, for one voice
};

class GeminiExchange {
  public:
    // Throws InvalidArgumentError for an empty or malformed key or an unusable base address.
    GeminiExchange(std::string api_key, GeminiClientOptions options);

    // Sends the call with the retry policy; returns a 2xx answer or throws (see above).
    http::HttpResponse perform(const GeminiCall& call, const RequestContext& context,
                               const CancelProbe& cancelled) const;

    const std::string& base_url() const { return base_url_; }
    const GeminiClientOptions& options() const { return options_; }

  private:
    std::string api_key_;
    std::string base_url_;
    GeminiClientOptions options_;
    std::shared_ptr<http::HttpClient> http_;
};

// Waits `seconds`, asking the probe about every 0.1 s; a stop raises the API's CancelledError.
void sleep_with_probe(double seconds, const CancelProbe& cancelled);

std::string trim_ascii(const std::string& text);
bool is_name_char(char c);
// The model id as it goes into the path ("models/" dropped); refuses anything that could change
// the path (InvalidArgumentError).
std::string model_path_id(const std::string& model);
// "files/<id>" for a file name given with or without its prefix.
std::string file_resource_name(const std::string& name);

// The value of `camel` (or `snake`) in an object, absent when missing or null.
const json* field(const json& object, const char* camel, const char* snake);
std::string string_field(const json& object, const char* camel, const char* snake = nullptr);
long long int_field(const json& object, const char* camel);  // int64 may come as text
// The body as a JSON object; RuntimeError naming `what` when it is not one.
json parse_json_object(const std::string& body, const char* what);

}  // namespace quillsong::gemini_detail
