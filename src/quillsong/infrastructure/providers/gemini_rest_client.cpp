#include "quillsong/infrastructure/providers/gemini_rest_client.h"

#include "quillsong/common/files.h"
#include "quillsong/common/json.h"
#include "quillsong/common/logging.h"
#include "quillsong/infrastructure/http/http_client.h"
#include "quillsong/infrastructure/http/redaction.h"
#include "quillsong/infrastructure/http/request_limiter.h"
#include "quillsong/infrastructure/http/url.h"
#include "quillsong/infrastructure/providers/base64.h"
#include "quillsong/presets/models.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string_view>
#include <thread>

namespace quillsong {

namespace {

using nlohmann::json;

const Logger kLog("quillsong.gemini");

// A generous cap on one answer (a long speech chunk is a few MB of Base64).
constexpr std::size_t kMaxAnswerBytes = 512u * 1024u * 1024u;
// How often a retry wait asks the cancellation probe (the HTTP layer does the same while a
// transfer runs).
constexpr int kProbeIntervalMs = 100;

std::string trim_ascii(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// ---- Addresses ----

std::string normalise_base_url(std::string url) {
    url = trim_ascii(url);
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    const auto parsed = http::parse_url(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") ||
        !parsed->user_info.empty() || parsed->has_query || parsed->has_fragment) {
        throw InvalidArgumentError("GEMINI_API_BASE_URL is not a usable address: " + url);
    }
    if (!http::is_allowed_address(url)) {
        throw InvalidArgumentError(
            "GEMINI_API_BASE_URL must be an https:// address (plain http:// is allowed only for "
            "127.0.0.1 or localhost): " +
            url);
    }
    return url;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

// The model id as it goes into the path; refuses anything that could change the path.
std::string model_path_id(const std::string& model) {
    std::string id = trim_ascii(model);
    if (id.rfind("models/", 0) == 0) {
        id = id.substr(7);
    }
    if (id.empty() || id == "." || id == ".." || !std::all_of(id.begin(), id.end(), is_name_char)) {
        throw InvalidArgumentError("Invalid Gemini model name: \"" + model + "\"");
    }
    return id;
}

// "files/<id>" for a file name given with or without its prefix.
std::string file_resource_name(const std::string& name) {
    std::string id = trim_ascii(name);
    if (id.rfind("files/", 0) == 0) {
        id = id.substr(6);
    }
    if (id.empty() || id == "." || id == ".." || !std::all_of(id.begin(), id.end(), is_name_char)) {
        throw InvalidArgumentError("Invalid Gemini file name: \"" + name + "\"");
    }
    return "files/" + id;
}

// ---- One HTTP exchange ----

// A transport failure (no HTTP answer): whether it is worth another attempt, and the text.
struct TransportFailure {
    bool retryable = false;
    std::string message;
    bool answer_fault = false;  // the answer came broken or not at all (GeminiAnswerError)
};

// One request as the Gemini API wants it: the key header (only to the API's own origin), the
// time-outs of the options, and the answer collected in memory.
struct GeminiCall {
    http::HttpRequest request;
    bool send_key = true;
    bool is_upload = false;  // stall limit instead of a whole-request limit
};

std::chrono::milliseconds to_ms(double seconds) {
    return std::chrono::milliseconds(std::llround(std::max(0.0, seconds) * 1000.0));
}

class GeminiTransport {
  public:
    GeminiTransport(const http::HttpClient& http, const std::string& api_key,
                    const std::string& base_url, const GeminiClientOptions& options)
        : http_(http), api_key_(api_key), base_url_(base_url), options_(options) {}

    // One attempt. Returns the HTTP answer (any status) or throws TransportFailure,
    // CancelledError or RuntimeError.
    http::HttpResponse perform_once(const GeminiCall& call, const CancelProbe& cancelled) const {
        http::HttpRequest request = call.request;
        if (call.send_key) {
            request.headers.insert(request.headers.begin(), "x-goog-api-key: " + api_key_);
        }
        request.secrets.push_back(api_key_);
        request.max_body_bytes = kMaxAnswerBytes;
        request.connect_timeout = to_ms(options_.connect_timeout_sec);
        if (call.is_upload) {
            request.stall_timeout = to_ms(options_.upload_stall_timeout_sec);
        } else {
            request.timeout = to_ms(options_.request_timeout_sec);
            // A server that holds a request open without answering would otherwise keep it
            // for the whole-request limit.
            request.stall_timeout = to_ms(options_.stall_timeout_sec);
        }
        http::HttpResult result = http_.perform(request, cancelled);
        if (result.answered()) {
            return std::move(result.response);
        }
        throw describe_failure(result, call);
    }

  private:
    TransportFailure describe_failure(const http::HttpResult& result,
                                      const GeminiCall& call) const {
        const std::string& detail = result.detail;
        switch (result.failure) {
            case http::HttpFailure::kCancelled:
                throw CancelledError(kGeminiCancelledMessage);
            case http::HttpFailure::kConnectTimedOut:
                return {true, "Could not connect to the Gemini API at " + base_url_ +
                                  " in time: " + detail};
            case http::HttpFailure::kTimedOut:
                return {false,
                        "The Gemini API did not answer within " +
                            std::to_string(std::lround(options_.request_timeout_sec)) + " s.",
                        true};
            case http::HttpFailure::kStalled:
                if (call.is_upload) {
                    return {false, "The upload to the Gemini API stalled: " + detail};
                }
                return {false,
                        "The Gemini API sent nothing for " +
                            std::to_string(std::lround(options_.stall_timeout_sec)) +
                            " s; the request was abandoned.",
                        true};
            case http::HttpFailure::kCannotConnect:
            case http::HttpFailure::kBroken:
                return {true, "Could not reach the Gemini API at " + base_url_ + ": " + detail};
            case http::HttpFailure::kCutOff:
                return {true,
                        "The connection to the Gemini API broke off before the answer was "
                        "complete: " +
                            detail,
                        true};
            case http::HttpFailure::kTlsNotVerified:
                return {false, "The Gemini API's TLS certificate could not be verified: " + detail};
            case http::HttpFailure::kBodySourceFailed:
                return {false, "Reading the file to upload failed: " + detail};
            case http::HttpFailure::kTooLarge:
                return {false, "The Gemini API answer is too large to read."};
            default:
                return {false, "The request to the Gemini API failed: " + detail};
        }
    }

    const http::HttpClient& http_;
    const std::string& api_key_;
    const std::string& base_url_;
    const GeminiClientOptions& options_;
};

// ---- Error answers ----

struct ErrorInfo {
    int code = 0;
    std::string status;
    std::string message;
    std::optional<double> retry_delay_sec;  // RetryInfo.retryDelay
    bool daily_quota = false;
    bool invalid_key = false;
};

// "53s", "0.200s", "1.5s" -> seconds.
std::optional<double> parse_duration(const std::string& text) {
    if (text.empty() || text.back() != 's') {
        return std::nullopt;
    }
    char* end = nullptr;
    const std::string number = text.substr(0, text.size() - 1);
    const double value = std::strtod(number.c_str(), &end);
    if (end == number.c_str() || *end != '\0' || !std::isfinite(value) || value < 0) {
        return std::nullopt;
    }
    return value;
}

// A server message as it may appear in our errors and logs: no key, no address query, one line,
// at most 600 characters.
std::string scrub(const std::string& message, const std::string& api_key) {
    std::string text = http::redact_message(message, {api_key});
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20) {
            c = ' ';
        }
    }
    if (text.size() > 600) {
        text = text.substr(0, 600) + "...";
    }
    return trim_ascii(text);
}

ErrorInfo parse_error_answer(const http::HttpResponse& answer, const std::string& api_key) {
    ErrorInfo info;
    info.code = static_cast<int>(answer.status);
    const json doc = json::parse(answer.body, nullptr, false);
    if (doc.is_object() && doc.contains("error") && doc["error"].is_object()) {
        const json& error = doc["error"];
        info.status = error.value("status", "");
        info.message = error.value("message", "");
        if (error.contains("details") && error["details"].is_array()) {
            for (const json& detail : error["details"]) {
                if (!detail.is_object()) {
                    continue;
                }
                const std::string type = detail.value("@type", "");
                if (type.find("RetryInfo") != std::string::npos && detail.contains("retryDelay") &&
                    detail["retryDelay"].is_string()) {
                    info.retry_delay_sec = parse_duration(detail["retryDelay"].get<std::string>());
                }
                if (type.find("QuotaFailure") != std::string::npos &&
                    detail.contains("violations") && detail["violations"].is_array()) {
                    for (const json& violation : detail["violations"]) {
                        if (violation.is_object() &&
                            violation.value("quotaId", "").find("PerDay") != std::string::npos) {
                            info.daily_quota = true;
                        }
                    }
                }
                if (type.find("ErrorInfo") != std::string::npos &&
                    detail.value("reason", "") == "API_KEY_INVALID") {
                    info.invalid_key = true;
                }
            }
        }
    } else {
        info.message = answer.body;
    }
    if (info.message.find("API key not valid") != std::string::npos) {
        info.invalid_key = true;
    }
    info.message = scrub(info.message, api_key);
    return info;
}

// Retry-After in seconds (the date form is not used by this API and is ignored).
std::optional<double> retry_after_header(const http::HttpResponse& answer) {
    const auto it = answer.headers.find("retry-after");
    if (it == answer.headers.end()) {
        return std::nullopt;
    }
    char* end = nullptr;
    const double value = std::strtod(it->second.c_str(), &end);
    if (end == it->second.c_str() || *end != '\0' || !std::isfinite(value) || value < 0) {
        return std::nullopt;
    }
    return value;
}

bool is_retryable_status(long status) {
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
           status == 504;
}

// What the request was about, for error texts.
struct RequestContext {
    std::string model;      // generateContent
    std::string file_name;  // file store
    bool speech = false;    // a request for audio
    std::string model_setting;
};

std::string status_text(const ErrorInfo& info) {
    std::string text = "HTTP " + std::to_string(info.code);
    if (!info.status.empty()) {
        text += " " + info.status;
    }
    if (!info.message.empty()) {
        text += ": " + info.message;
    }
    return text;
}

std::string format_seconds(double seconds) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.0f", seconds);
    return buffer;
}

GeminiApiError api_error(const ErrorInfo& info, const RequestContext& context, int attempts) {
    const std::string what = status_text(info);
    std::string message;
    if (info.invalid_key) {
        message =
            "The Gemini API rejected the API key (" + what + "). Please check the key in Settings.";
    } else if (info.code == 429 && info.daily_quota) {
        message = "The daily Gemini API quota of this key is used up (" + what +
                  "). Try again tomorrow or use another API key.";
    } else if (info.code == 429) {
        message = "The Gemini API quota or rate limit of this key is exceeded (" + what + ")";
        if (attempts > 1) {
            message += " after " + std::to_string(attempts) + " attempts";
        }
        message += ". Try again later.";
    } else if (!context.model.empty() &&
               (info.code == 404 ||
                (info.code == 403 && presets::models::is_restricted_model(context.model)))) {
        // A model this key's project may not use (the 2.5 models for new projects) or one that
        // is no longer served: the catalogue names what to choose instead.
        const std::string_view setting = context.model_setting.empty()
                                             ? std::string_view("TEXT_MODEL")
                                             : std::string_view(context.model_setting);
        if (context.speech) {
            message = info.code == 403
                          ? presets::models::restricted_speech_model_message(context.model)
                          : presets::models::unavailable_speech_model_message(context.model);
        } else {
            message = presets::models::unavailable_text_model_message(context.model, setting);
        }
    } else if (info.code == 401 || info.code == 403) {
        message = "The Gemini API refused access (" + what +
                  "). Check that the API key is valid and may use this model.";
    } else if (info.code == 404 && !context.file_name.empty()) {
        message = "The Gemini file \"" + context.file_name + "\" was not found (" + what + ").";
    } else if (info.code == 400) {
        message = "The Gemini API rejected the request (" + what + ").";
    } else if (info.code >= 500) {
        message = "The Gemini API is unavailable (" + what + ")";
        if (attempts > 1) {
            message += " after " + std::to_string(attempts) + " attempts";
        }
        message += ". Try again later.";
    } else {
        message = "The Gemini API request failed (" + what + ").";
    }
    return GeminiApiError(message, info.code, info.status);
}

thread_local std::mt19937 jitter_engine{std::random_device{}()};

double backoff_delay(const GeminiRetryPolicy& policy, int attempt) {
    const double base =
        std::min(policy.max_backoff_sec, policy.initial_backoff_sec * std::pow(2.0, attempt - 1));
    std::uniform_real_distribution<double> jitter(0.5, 1.0);
    return base * jitter(jitter_engine);
}

void sleep_with_probe(double seconds, const CancelProbe& cancelled) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
    while (true) {
        if (is_cancelled(cancelled)) {
            throw CancelledError(kGeminiCancelledMessage);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) {
            return;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - now, std::chrono::milliseconds(kProbeIntervalMs)));
    }
}

// Sends the request with the retry policy; returns a 2xx answer or throws.
http::HttpResponse perform(const GeminiTransport& transport, const GeminiCall& call,
                           const GeminiClientOptions& options, const std::string& api_key,
                           const RequestContext& context, const CancelProbe& cancelled) {
    const GeminiRetryPolicy& policy = options.retry;
    const int max_attempts = std::max(1, policy.max_attempts);
    double waited = 0.0;
    for (int attempt = 1;; ++attempt) {
        double delay = 0.0;
        std::string reason;
        // Each attempt takes a slot of the run's limiter; a retry's wait holds none.
        http::RequestLimiter::Slot slot;
        if (options.limiter) {
            try {
                slot = options.limiter->acquire(cancelled);
            } catch (const CancelledError&) {
                throw CancelledError(kGeminiCancelledMessage);
            }
        }
        try {
            http::HttpResponse answer = transport.perform_once(call, cancelled);
            if (answer.status >= 200 && answer.status < 300) {
                slot.succeeded();
                return answer;
            }
            const ErrorInfo info = parse_error_answer(answer, api_key);
            if (!is_retryable_status(answer.status) || info.invalid_key) {
                throw api_error(info, context, attempt);
            }
            if (answer.status == 429 && info.daily_quota) {
                throw api_error(info, context, attempt);
            }
            const std::optional<double> server_delay =
                info.retry_delay_sec ? info.retry_delay_sec : retry_after_header(answer);
            if (server_delay && *server_delay > policy.max_server_delay_sec) {
                GeminiApiError base = api_error(info, context, attempt);
                throw GeminiApiError(std::string(base.what()) + " The API asks to wait " +
                                         format_seconds(*server_delay) + " s before retrying.",
                                     info.code, info.status);
            }
            delay = server_delay ? *server_delay : backoff_delay(policy, attempt);
            if (answer.status == 429) {
                slot.throttled(delay);
            }
            if (attempt >= max_attempts || waited + delay > policy.max_total_wait_sec) {
                throw api_error(info, context, attempt);
            }
            reason = "an HTTP " + std::to_string(answer.status) + " answer";
        } catch (const TransportFailure& failure) {
            delay = backoff_delay(policy, attempt);
            if (!failure.retryable || attempt >= max_attempts ||
                waited + delay > policy.max_total_wait_sec) {
                std::string message = failure.message;
                if (failure.retryable && attempt > 1) {
                    message += " (after " + std::to_string(attempt) + " attempts)";
                }
                if (failure.answer_fault) {
                    throw GeminiAnswerError(message);
                }
                throw RuntimeError(message);
            }
            reason = "a connection failure";
        }
        slot.release();
        kLog.warning("Gemini API request met %s; retrying in %.1f s (attempt %d of %d)",
                     reason.c_str(), delay, attempt + 1, max_attempts);
        sleep_with_probe(delay, cancelled);
        waited += delay;
    }
}

// ---- JSON mapping ----

const json* field(const json& object, const char* camel, const char* snake) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(camel);
    if (it == object.end()) {
        it = object.find(snake);
    }
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

std::string string_field(const json& object, const char* camel, const char* snake = nullptr) {
    const json* value = field(object, camel, snake ? snake : camel);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

long long int_field(const json& object, const char* camel) {
    const json* value = field(object, camel, camel);
    if (!value) {
        return 0;
    }
    if (value->is_number_integer()) {
        return value->get<long long>();
    }
    if (value->is_string()) {
        return std::strtoll(value->get<std::string>().c_str(), nullptr, 10);  // int64 as text
    }
    return 0;
}

std::vector<GeminiModalityTokens> modality_tokens(const json& usage, const char* key) {
    std::vector<GeminiModalityTokens> out;
    if (const json* list = field(usage, key, key); list && list->is_array()) {
        for (const json& item : *list) {
            if (item.is_object()) {
                out.push_back({string_field(item, "modality"), int_field(item, "tokenCount")});
            }
        }
    }
    return out;
}

// Requests are built in the API's own key order (ordered JSON) so that logs and tests read well.
Json part_json(const GeminiPart& part) {
    Json out = Json::object();
    if (part.text) {
        out["text"] = *part.text;
    }
    if (part.inline_data) {
        out["inlineData"] = Json{{"mimeType", part.inline_data->mime_type},
                                 {"data", base64_encode(part.inline_data->data)}};
    }
    if (part.file_data) {
        out["fileData"] =
            Json{{"mimeType", part.file_data->mime_type}, {"fileUri", part.file_data->file_uri}};
    }
    if (part.speech_style) {
        out["speech_metadata"] = Json{{"style", *part.speech_style}};
    }
    return out;
}

// ---- Audio answers without lexing the audio ----
//
// A speech answer is a few hundred bytes of JSON around megabytes of Base64. Reading those
// through the JSON lexer, one character at a time, into a string that is then decoded into
// another, costs more than everything else a chunk needs. So the body is scanned once for string
// boundaries only (a search for the next quote), every long "data" string is cut out and put back
// as a placeholder ("*0", "*1", ...; '*' is no Base64 character, so no real value looks like
// one), the small rest goes through the JSON reader, and each placeholder's Base64 is decoded
// straight from the body into the part's bytes.

constexpr std::size_t kLargeDataChars = 1024;

// The end (offset of the closing quote) of the string whose content starts at `start`; npos when
// it is not closed.
std::size_t string_end(std::string_view body, std::size_t start) {
    std::size_t from = start;
    while (true) {
        const std::size_t quote = body.find('"', from);
        if (quote == std::string_view::npos) {
            return quote;
        }
        std::size_t backslashes = 0;
        while (quote - backslashes > start && body[quote - backslashes - 1] == '\\') {
            ++backslashes;
        }
        if (backslashes % 2 == 0) {
            return quote;
        }
        from = quote + 1;
    }
}

// The content spans of every "data" value that is a string of at least kLargeDataChars without
// escapes, in order. Empty when there are none or the body is not well formed enough to tell.
std::vector<std::string_view> large_data_strings(std::string_view body) {
    std::vector<std::string_view> spans;
    bool after_data_key = false;
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t quote = body.find('"', at);
        if (quote == std::string_view::npos) {
            break;
        }
        const std::size_t start = quote + 1;
        const std::size_t end = string_end(body, start);
        if (end == std::string_view::npos) {
            return {};
        }
        const std::string_view content = body.substr(start, end - start);
        std::size_t next = end + 1;
        while (next < body.size() && std::isspace(static_cast<unsigned char>(body[next]))) {
            ++next;
        }
        const bool is_key = next < body.size() && body[next] == ':';
        if (is_key) {
            after_data_key = content == "data";
        } else {
            if (after_data_key && content.size() >= kLargeDataChars &&
                content.find('\\') == std::string_view::npos) {
                spans.push_back(content);
            }
            after_data_key = false;
        }
        at = end + 1;
    }
    return spans;
}

// The body with every span replaced by its placeholder.
std::string without_spans(std::string_view body, const std::vector<std::string_view>& spans) {
    std::string out;
    std::size_t kept = 0;
    for (const std::string_view& span : spans) {
        kept += span.size();
    }
    out.reserve(body.size() - kept + spans.size() * 8);
    const char* from = body.data();
    for (std::size_t i = 0; i < spans.size(); ++i) {
        out.append(from, static_cast<std::size_t>(spans[i].data() - from));
        out += '*';
        out += std::to_string(i);
        from = spans[i].data() + spans[i].size();
    }
    out.append(from, static_cast<std::size_t>(body.data() + body.size() - from));
    return out;
}

GeminiPart parse_part(const json& object, const std::vector<std::string_view>& spans) {
    GeminiPart part;
    if (const json* text = field(object, "text", "text"); text && text->is_string()) {
        part.text = text->get<std::string>();
    }
    if (const json* thought = field(object, "thought", "thought");
        thought && thought->is_boolean()) {
        part.thought = thought->get<bool>();
    }
    if (const json* blob = field(object, "inlineData", "inline_data"); blob && blob->is_object()) {
        GeminiBlob data;
        data.mime_type = string_field(*blob, "mimeType", "mime_type");
        const std::string encoded = string_field(*blob, "data");
        std::string_view source = encoded;
        if (!encoded.empty() && encoded[0] == '*') {
            const std::size_t index = std::strtoul(encoded.c_str() + 1, nullptr, 10);
            if (index < spans.size()) {
                source = spans[index];
            }
        }
        auto decoded = base64_decode(source);
        if (!decoded) {
            throw GeminiAnswerError(
                "The Gemini API answer holds inline data that is not valid Base64.");
        }
        data.data = std::move(*decoded);
        part.inline_data = std::move(data);
    }
    if (const json* file = field(object, "fileData", "file_data"); file && file->is_object()) {
        part.file_data = GeminiFileData{string_field(*file, "mimeType", "mime_type"),
                                        string_field(*file, "fileUri", "file_uri")};
    }
    return part;
}

GeminiFile parse_file(const json& object) {
    GeminiFile file;
    file.name = string_field(object, "name");
    file.display_name = string_field(object, "displayName", "display_name");
    file.uri = string_field(object, "uri");
    file.mime_type = string_field(object, "mimeType", "mime_type");
    file.size_bytes = int_field(object, "sizeBytes");
    file.state = string_field(object, "state");
    if (const json* error = field(object, "error", "error"); error && error->is_object()) {
        file.error_message = string_field(*error, "message");
    }
    return file;
}

json parse_json_object(const std::string& body, const char* what) {
    json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        throw RuntimeError(std::string("The Gemini API returned an unreadable answer to ") + what +
                           " (" + std::to_string(body.size()) + " bytes).");
    }
    return doc;
}

}  // namespace

// ---- Public helpers ----

std::string gemini_base_url_from_env() {
    const char* value = std::getenv("GEMINI_API_BASE_URL");
    std::string url = value ? trim_ascii(value) : std::string();
    if (url.empty()) {
        url = kGeminiDefaultBaseUrl;
    }
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

GeminiPart GeminiPart::from_text(std::string text) {
    GeminiPart part;
    part.text = std::move(text);
    return part;
}

GeminiPart GeminiPart::from_inline_data(std::string mime_type, std::string bytes) {
    GeminiPart part;
    part.inline_data = GeminiBlob{std::move(mime_type), std::move(bytes)};
    return part;
}

GeminiPart GeminiPart::from_file(std::string mime_type, std::string file_uri) {
    GeminiPart part;
    part.file_data = GeminiFileData{std::move(mime_type), std::move(file_uri)};
    return part;
}

GeminiGenerateRequest GeminiGenerateRequest::text_prompt(std::string model, std::string prompt) {
    GeminiGenerateRequest request;
    request.model = std::move(model);
    request.contents.push_back(
        GeminiContent{"user", std::vector<GeminiPart>{GeminiPart::from_text(std::move(prompt))}});
    return request;
}

GeminiGenerateRequest GeminiGenerateRequest::speech(std::string model, std::string prompt,
                                                    std::string voice_name) {
    GeminiGenerateRequest request = text_prompt(std::move(model), std::move(prompt));
    request.config = GeminiGenerationConfig{{"AUDIO"}, GeminiSpeechConfig{std::move(voice_name)}};
    return request;
}

std::string GeminiGenerateResponse::text() const {
    std::string out;
    if (!candidates || candidates->empty()) {
        return out;
    }
    const auto& content = candidates->front().content;
    if (!content || !content->parts) {
        return out;
    }
    for (const auto& part : *content->parts) {
        if (part.text && !part.thought) {
            out += *part.text;
        }
    }
    return out;
}

namespace {

long long tokens_of(const std::vector<GeminiModalityTokens>& details, const std::string& modality) {
    long long total = 0;
    for (const GeminiModalityTokens& item : details) {
        if (item.modality == modality) {
            total += item.token_count;
        }
    }
    return total;
}

}  // namespace

TokenUsage token_usage(const GeminiUsage& usage) {
    return TokenUsage{
        .prompt_tokens = usage.prompt_token_count,
        .output_tokens = usage.candidates_token_count,
        .audio_output_tokens = usage.candidates_tokens_of("AUDIO"),
        .thoughts_tokens = usage.thoughts_token_count,
        .total_tokens = usage.total_token_count,
        .reported = usage.present,
    };
}

long long GeminiUsage::candidates_tokens_of(const std::string& modality) const {
    return tokens_of(candidates_details, modality);
}

long long GeminiUsage::prompt_tokens_of(const std::string& modality) const {
    return tokens_of(prompt_details, modality);
}

GeminiApiError::GeminiApiError(const std::string& message, int http_status, std::string status)
    : RuntimeError(message), http_status_(http_status), status_(std::move(status)) {}

std::string gemini_request_json(const GeminiGenerateRequest& request) {
    Json body = Json::object();
    Json contents = Json::array();
    for (const auto& content : request.contents) {
        Json item = Json::object();
        if (!content.role.empty()) {
            item["role"] = content.role;
        }
        Json parts = Json::array();
        if (content.parts) {
            for (const auto& part : *content.parts) {
                parts.push_back(part_json(part));
            }
        }
        item["parts"] = std::move(parts);
        contents.push_back(std::move(item));
    }
    body["contents"] = std::move(contents);
    if (request.config) {
        Json config = Json::object();
        if (!request.config->response_modalities.empty()) {
            config["responseModalities"] = request.config->response_modalities;
        }
        if (const auto& speech = request.config->speech_config) {
            Json speech_json =
                speech->voice_field
                    ? Json{{"voiceConfig", Json{{"voice", speech->voice_name}}}}
                    : Json{{"voiceConfig", Json{{"prebuiltVoiceConfig",
                                                 Json{{"voiceName", speech->voice_name}}}}}};
            if (!speech->language_code.empty()) {
                speech_json["languageCode"] = speech->language_code;
            }
            config["speechConfig"] = std::move(speech_json);
        }
        // Sampling parameters only where the catalogue says the text model takes them.
        if (!request.config->speech_config &&
            presets::models::text_model(request.model).accepts_sampling) {
            if (request.config->temperature) {
                config["temperature"] = *request.config->temperature;
            }
            if (request.config->top_p) {
                config["topP"] = *request.config->top_p;
            }
            if (request.config->top_k) {
                config["topK"] = *request.config->top_k;
            }
        }
        body["generationConfig"] = std::move(config);
    }
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<GeminiGenerateResponse> parse_gemini_response(const std::string& body) {
    if (trim_ascii(body).empty()) {
        return std::nullopt;
    }
    const std::vector<std::string_view> spans = large_data_strings(body);
    const json doc = spans.empty() ? json::parse(body, nullptr, false)
                                   : json::parse(without_spans(body, spans), nullptr, false);
    if (doc.is_null()) {
        return std::nullopt;
    }
    if (doc.is_discarded() || !doc.is_object()) {
        throw GeminiAnswerError(
            "The Gemini API returned an unreadable answer to generateContent (" +
            std::to_string(body.size()) + " bytes).");
    }
    GeminiGenerateResponse response;
    if (const json* candidates = field(doc, "candidates", "candidates");
        candidates && candidates->is_array()) {
        std::vector<GeminiCandidate> list;
        for (const json& item : *candidates) {
            GeminiCandidate candidate;
            candidate.finish_reason = string_field(item, "finishReason", "finish_reason");
            if (const json* content = field(item, "content", "content");
                content && content->is_object()) {
                GeminiContent parsed;
                parsed.role = string_field(*content, "role");
                if (const json* parts = field(*content, "parts", "parts");
                    parts && parts->is_array()) {
                    std::vector<GeminiPart> part_list;
                    for (const json& part : *parts) {
                        part_list.push_back(parse_part(part, spans));
                    }
                    parsed.parts = std::move(part_list);
                }
                candidate.content = std::move(parsed);
            }
            list.push_back(std::move(candidate));
        }
        response.candidates = std::move(list);
    }
    if (const json* feedback = field(doc, "promptFeedback", "prompt_feedback");
        feedback && feedback->is_object()) {
        response.block_reason = string_field(*feedback, "blockReason", "block_reason");
    }
    response.model_version = string_field(doc, "modelVersion", "model_version");
    response.response_id = string_field(doc, "responseId", "response_id");
    if (const json* usage = field(doc, "usageMetadata", "usage_metadata");
        usage && usage->is_object()) {
        response.usage.present = true;
        response.usage.prompt_token_count = int_field(*usage, "promptTokenCount");
        response.usage.candidates_token_count = int_field(*usage, "candidatesTokenCount");
        response.usage.thoughts_token_count = int_field(*usage, "thoughtsTokenCount");
        response.usage.total_token_count = int_field(*usage, "totalTokenCount");
        response.usage.prompt_details = modality_tokens(*usage, "promptTokensDetails");
        response.usage.candidates_details = modality_tokens(*usage, "candidatesTokensDetails");
    }
    return response;
}

// ---- The client ----

GeminiRestClient::GeminiRestClient(std::string api_key, GeminiClientOptions options)
    : api_key_(trim_ascii(api_key)),
      options_(std::move(options)),
      http_(std::make_shared<http::HttpClient>("quillsong")) {
    if (api_key_.empty() || api_key_.find_first_of("\r\n") != std::string::npos) {
        throw InvalidArgumentError("The Gemini API key is empty or malformed.");
    }
    base_url_ = normalise_base_url(options_.base_url.empty() ? gemini_base_url_from_env()
                                                             : options_.base_url);
    options_.base_url = base_url_;
}

std::optional<GeminiGenerateResponse> GeminiRestClient::generate_content(
    const GeminiGenerateRequest& request, const CancelProbe& cancelled) const {
    const std::string model = model_path_id(request.model);
    GeminiCall call;
    call.request.method = "POST";
    call.request.url = base_url_ + "/v1beta/models/" + model + ":generateContent";
    call.request.headers = {"Content-Type: application/json"};
    call.request.body = gemini_request_json(request);
    kLog.debug("POST /v1beta/models/%s:generateContent (%zu bytes)", model.c_str(),
               call.request.body.size());
    const GeminiTransport transport(*http_, api_key_, base_url_, options_);
    const http::HttpResponse answer = perform(
        transport, call, options_, api_key_,
        RequestContext{
            model, {}, request.config && request.config->speech_config, request.model_setting},
        cancelled);
    std::optional<GeminiGenerateResponse> response = parse_gemini_response(answer.body);
    if (response && options_.on_usage) {
        options_.on_usage(model, response->usage);
    }
    return response;
}

GeminiFile GeminiRestClient::upload_file(const std::filesystem::path& path,
                                         const std::string& mime_type,
                                         const std::string& display_name,
                                         const CancelProbe& cancelled) const {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    // An unreadable file fails here, before an upload session is opened for it.
    if (error || !std::filesystem::is_regular_file(path, error) ||
        !std::ifstream(path, std::ios::binary)) {
        throw RuntimeError("Cannot read the file to upload: " + path.string());
    }
    const std::string name = display_name.empty() ? path.filename().string() : display_name;
    const GeminiTransport transport(*http_, api_key_, base_url_, options_);

    GeminiCall start;
    start.request.method = "POST";
    start.request.url = base_url_ + "/upload/v1beta/files";
    start.request.headers = {"Content-Type: application/json", "X-Goog-Upload-Protocol: resumable",
                             "X-Goog-Upload-Command: start",
                             "X-Goog-Upload-Header-Content-Length: " + std::to_string(size),
                             "X-Goog-Upload-Header-Content-Type: " + mime_type};
    start.request.body = json{{"file", {{"displayName", name}}}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
    kLog.debug("POST /upload/v1beta/files (start, %llu bytes)",
               static_cast<unsigned long long>(size));
    const http::HttpResponse started = perform(transport, start, options_, api_key_, {}, cancelled);
    const std::string upload_url = started.header("x-goog-upload-url");
    if (upload_url.empty()) {
        throw RuntimeError("The Gemini API did not return an upload address for the file.");
    }
    const auto upload_origin = http::parse_url(upload_url);
    if (!upload_origin || !http::is_allowed_address(upload_url)) {
        throw RuntimeError("The Gemini API returned an unusable upload address.");
    }

    GeminiCall send;
    send.request.method = "POST";
    send.request.url = upload_url;
    send.request.headers = {"X-Goog-Upload-Offset: 0", "X-Goog-Upload-Command: upload, finalize",
                            "Content-Type: " + mime_type};
    send.request.body_file = path;
    send.is_upload = true;
    // The upload address carries its own authorisation; the key goes only to the API's origin.
    send.send_key = http::parse_url(base_url_)->origin() == upload_origin->origin();
    kLog.debug("POST upload (upload, finalize)");
    const http::HttpResponse finished = perform(transport, send, options_, api_key_, {}, cancelled);
    const json doc = parse_json_object(finished.body, "the file upload");
    const json* file = field(doc, "file", "file");
    return parse_file(file ? *file : doc);
}

GeminiFile GeminiRestClient::get_file(const std::string& name, const CancelProbe& cancelled) const {
    const std::string resource = file_resource_name(name);
    GeminiCall call;
    call.request.url = base_url_ + "/v1beta/" + resource;
    kLog.debug("GET /v1beta/%s", resource.c_str());
    const GeminiTransport transport(*http_, api_key_, base_url_, options_);
    const http::HttpResponse answer =
        perform(transport, call, options_, api_key_, RequestContext{{}, resource}, cancelled);
    return parse_file(parse_json_object(answer.body, "a file state request"));
}

void GeminiRestClient::delete_file(const std::string& name, const CancelProbe& cancelled) const {
    const std::string resource = file_resource_name(name);
    GeminiCall call;
    call.request.method = "DELETE";
    call.request.url = base_url_ + "/v1beta/" + resource;
    kLog.debug("DELETE /v1beta/%s", resource.c_str());
    const GeminiTransport transport(*http_, api_key_, base_url_, options_);
    perform(transport, call, options_, api_key_, RequestContext{{}, resource}, cancelled);
}

// ---- Batch API ----

namespace {

// "JOB_STATE_X" (the SDKs' spelling) and "BATCH_STATE_X" (the REST reference's) are one state.
std::string batch_state(std::string state) {
    if (state.rfind("JOB_STATE_", 0) == 0) {
        state = "BATCH_STATE_" + state.substr(10);
    }
    return state;
}

std::string batch_resource_name(const std::string& name) {
    const std::string id = name.rfind("batches/", 0) == 0 ? name.substr(8) : name;
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_name_char)) {
        throw InvalidArgumentError("Not a batch job name: " + name);
    }
    return "batches/" + id;
}

GeminiBatchResult batch_result(const json& item, const std::string& key) {
    GeminiBatchResult result;
    result.key = key;
    if (const json* metadata = field(item, "metadata", "metadata");
        metadata && metadata->is_object()) {
        if (const json* named = field(*metadata, "key", "key"); named && named->is_string()) {
            result.key = named->get<std::string>();
        }
    }
    if (const json* named = field(item, "key", "key"); named && named->is_string()) {
        result.key = named->get<std::string>();
    }
    if (const json* error = field(item, "error", "error"); error && error->is_object()) {
        result.error = string_field(*error, "message");
        if (result.error.empty()) {
            result.error = "the request failed in the batch";
        }
        return result;
    }
    if (const json* response = field(item, "response", "response"); response) {
        result.response_json = response->dump(-1, ' ', false, json::error_handler_t::replace);
    } else {
        result.error = "the batch gave no answer for this request";
    }
    return result;
}

}  // namespace

bool GeminiBatchJob::finished() const {
    return state == "BATCH_STATE_SUCCEEDED" || state == "BATCH_STATE_FAILED" ||
           state == "BATCH_STATE_CANCELLED" || state == "BATCH_STATE_EXPIRED";
}

bool GeminiBatchJob::succeeded() const {
    return state == "BATCH_STATE_SUCCEEDED";
}

GeminiBatchJob parse_gemini_batch(const std::string& body) {
    const json doc = parse_json_object(body, "a batch job request");
    // An Operation carries the job in "metadata" and its output in "response"; a bare job
    // carries both itself.
    const json* metadata = field(doc, "metadata", "metadata");
    const json& batch = metadata && metadata->is_object() ? *metadata : doc;
    GeminiBatchJob job;
    job.name = string_field(doc, "name");
    if (job.name.empty()) {
        job.name = string_field(batch, "name");
    }
    job.display_name = string_field(batch, "displayName", "display_name");
    job.model = string_field(batch, "model");
    job.state = batch_state(string_field(batch, "state"));
    for (const json* holder : {&doc, &batch}) {
        if (const json* error = field(*holder, "error", "error"); error && error->is_object()) {
            job.error_message = string_field(*error, "message");
        }
    }
    const json* output = field(doc, "response", "response");
    if (output == nullptr || !output->is_object()) {
        output = field(batch, "output", "output");
    }
    if (output != nullptr && output->is_object()) {
        job.responses_file = string_field(*output, "responsesFile", "responses_file");
        if (const json* inlined = field(*output, "inlinedResponses", "inlined_responses")) {
            // {"inlinedResponses": {"inlinedResponses": [...]}} as the REST reference has it;
            // a plain array is read too.
            const json* list = inlined;
            if (inlined->is_object()) {
                list = field(*inlined, "inlinedResponses", "inlined_responses");
            }
            if (list != nullptr && list->is_array()) {
                job.inline_results = true;
                for (std::size_t i = 0; i < list->size(); ++i) {
                    job.inlined.push_back(batch_result((*list)[i], std::to_string(i)));
                }
            }
        }
    }
    return job;
}

GeminiBatchJob GeminiRestClient::create_batch(const std::string& model,
                                              const std::string& display_name,
                                              const std::vector<GeminiBatchRequest>& requests,
                                              std::size_t inline_limit_bytes,
                                              const CancelProbe& cancelled) const {
    const std::string model_id = model_path_id(model);
    // The requests as the batch takes them: the generateContent body with its model.
    std::vector<json> bodies;
    bodies.reserve(requests.size());
    std::size_t total = 0;
    for (const GeminiBatchRequest& item : requests) {
        json body = json::parse(gemini_request_json(item.request));
        body["model"] = "models/" + model_id;
        total += body.dump().size();
        bodies.push_back(std::move(body));
    }
    json input = json::object();
    std::string input_file;
    if (total + 1024 <= inline_limit_bytes) {
        json list = json::array();
        for (std::size_t i = 0; i < requests.size(); ++i) {
            list.push_back({{"request", bodies[i]}, {"metadata", {{"key", requests[i].key}}}});
        }
        input["requests"] = {{"requests", std::move(list)}};
    } else {
        const TempDir folder("quillsong_batch_");
        const std::filesystem::path lines = folder.path() / (display_name + ".jsonl");
        std::string text;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            text += json{{"key", requests[i].key}, {"request", bodies[i]}}.dump(
                        -1, ' ', false, json::error_handler_t::replace) +
                    "\n";
        }
        write_file_atomic(lines, text);
        GeminiFile file = upload_file(lines, "application/jsonl", display_name, cancelled);
        for (int poll = 0; file.state == "PROCESSING" && poll < 120; ++poll) {
            sleep_with_probe(poll == 0 ? 0.2 : 1.0, cancelled);
            file = get_file(file.name, cancelled);
        }
        if (file.state == "FAILED") {
            throw RuntimeError("Gemini rejected the batch's request file (" + file.name + ").");
        }
        input["file_name"] = file.name;
        input_file = file.name;
    }
    GeminiCall call;
    call.request.method = "POST";
    call.request.url = base_url_ + "/v1beta/models/" + model_id + ":batchGenerateContent";
    call.request.headers = {"Content-Type: application/json"};
    call.request.body =
        json{{"batch", {{"display_name", display_name}, {"input_config", std::move(input)}}}}.dump(
            -1, ' ', false, json::error_handler_t::replace);
    kLog.debug("POST /v1beta/models/%s:batchGenerateContent (%zu requests, %zu bytes)",
               model_id.c_str(), requests.size(), call.request.body.size());
    const GeminiTransport transport(*http_, api_key_, base_url_, options_);
    const http::HttpResponse answer =
        perform(transport, call, options_, api_key_, RequestContext{model_id, {}}, cancelled);
    GeminiBatchJob job = parse_gemini_batch(answer.body);
    if (job.name.empty()) {
        throw RuntimeError("The Gemini API created a batch job without a name.");
    }
    job.input_file = input_file;
    return job;
}

GeminiBatchJob GeminiRestClient::get_batch(const std::string& name,
                                           const CancelProbe& cancelled) const {
    const std::string resource = batch_resource_name(name);
    GeminiCall call;
    call.request.url = base_url_ + "/v1beta/" + resource;
    kLog.debug("GET /v1beta/%s", resource.c_str());
    const GeminiTransport transport(*http_, api_key_, base_url_, options_);
    const http::HttpResponse answer =
        perform(transport, call, options_, api_key_, RequestContext{{}, resource}, cancelled);
    GeminiBatchJob job = parse_gemini_batch(answer.body);
    if (job.name.empty()) {
        job.name = resource;
    }
    return job;
}

std::vector<GeminiBatchJob> GeminiRestClient::list_batches(const CancelProbe& cancelled) const {
    GeminiCall call;
    call.request.url = base_url_ + "/v1beta/batches?pageSize=100";
    kLog.debug("GET /v1beta/batches");
    const GeminiTransport transport(*http_, api_key_, base_url_, options_);
    const http::HttpResponse answer =
        perform(transport, call, options_, api_key_, RequestContext{}, cancelled);
    const json doc = parse_json_object(answer.body, "a batch job listing");
    std::vector<GeminiBatchJob> jobs;
    for (const char* key : {"operations", "batches"}) {
        if (const json* list = field(doc, key, key); list && list->is_array()) {
            for (const json& item : *list) {
                jobs.push_back(parse_gemini_batch(item.dump()));
            }
        }
    }
    return jobs;
}

std::vector<GeminiBatchResult> GeminiRestClient::batch_results(const GeminiBatchJob& job,
                                                               const CancelProbe& cancelled) const {
    if (job.inline_results || job.responses_file.empty()) {
        return job.inlined;
    }
    const std::string resource = file_resource_name(job.responses_file);
    GeminiCall call;
    call.request.url = base_url_ + "/download/v1beta/" + resource + ":download?alt=media";
    kLog.debug("GET /download/v1beta/%s:download", resource.c_str());
    const GeminiTransport transport(*http_, api_key_, base_url_, options_);
    const http::HttpResponse answer =
        perform(transport, call, options_, api_key_, RequestContext{{}, resource}, cancelled);
    std::vector<GeminiBatchResult> results;
    std::size_t start = 0;
    std::size_t index = 0;
    while (start < answer.body.size()) {
        std::size_t end = answer.body.find('\n', start);
        if (end == std::string::npos) {
            end = answer.body.size();
        }
        const std::string line = trim_ascii(answer.body.substr(start, end - start));
        start = end + 1;
        if (line.empty()) {
            continue;
        }
        const json item = json::parse(line, nullptr, false);
        if (item.is_discarded() || !item.is_object()) {
            throw RuntimeError("The Gemini API returned an unreadable line in the results of " +
                               job.name + ".");
        }
        results.push_back(batch_result(item, std::to_string(index++)));
    }
    return results;
}

}  // namespace quillsong
