/*
 * Carries one Gemini API call from request to answer, with retries, and turns failures into
 * exceptions with readable text. GeminiExchange::perform runs the loop: GeminiTransport makes a
 * single attempt, parse_error_answer reads a refusal, api_error words it, and sleep_with_probe
 * waits before the next attempt. The GeminiExchange constructor checks the key and the base
 * address once, so perform uses both without testing them again. The name and JSON helpers are
 * shared with the batch calls.
 */
#include "quillsong/infrastructure/providers/gemini_exchange.h"

#include "quillsong/common/logging.h"
#include "quillsong/infrastructure/http/redaction.h"
#include "quillsong/infrastructure/http/request_limiter.h"
#include "quillsong/infrastructure/http/url.h"
#include "quillsong/presets/models.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

namespace quillsong {

GeminiApiError::GeminiApiError(const std::string& message, int http_status, std::string status)
    : RuntimeError(message), http_status_(http_status), status_(std::move(status)) {}

// A variable holding only whitespace counts as unset. Nothing is validated here; the
// GeminiExchange constructor does that through normalise_base_url.
std::string gemini_base_url_from_env() {
    const char* value = std::getenv("GEMINI_API_BASE_URL");
    std::string url = value ? gemini_detail::trim_ascii(value) : std::string();
    if (url.empty()) {
        url = kGeminiDefaultBaseUrl;
    }
    // Callers append paths that begin with '/', so a trailing one would double it.
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    return url;
}

namespace gemini_detail {

namespace {

const Logger kLog("quillsong.gemini");

// A generous cap on one answer (a long speech chunk is a few MB of Base64).
constexpr std::size_t kMaxAnswerBytes = 512u * 1024u * 1024u;
// How often a retry wait asks the cancellation probe (the HTTP layer does the same while a
// transfer runs).
constexpr int kProbeIntervalMs = 100;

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

// ---- One HTTP exchange ----

// A transport failure (no HTTP answer): whether it is worth another attempt, and the text.
struct TransportFailure {
    // Thrown as a plain struct that does not derive from std::exception, so perform has to catch
    // it by this type. The flag only permits another attempt; perform still applies its limits on
    // attempts and waiting.
    bool retryable = false;
    std::string message;
    bool answer_fault = false;  // the answer came broken or not at all (GeminiAnswerError)
};

std::chrono::milliseconds to_ms(double seconds) {
    // Rounds to the nearest millisecond, so 1.5 s gives 1500; a negative setting becomes 0.
    return std::chrono::milliseconds(std::llround(std::max(0.0, seconds) * 1000.0));
}

// Holds references only and lives for one call of perform; the client, key, address and options
// must outlive it.
class GeminiTransport {
  public:
    GeminiTransport(const http::HttpClient& http, const std::string& api_key,
                    const std::string& base_url, const GeminiClientOptions& options)
        : http_(http), api_key_(api_key), base_url_(base_url), options_(options) {}

    // One attempt. Returns the HTTP answer (any status) or throws TransportFailure,
    // CancelledError or RuntimeError.
    http::HttpResponse perform_once(const GeminiCall& call, const CancelProbe& cancelled) const {
        // A copy, because the same call is used again for a retry; adding the key to the original
        // would repeat the header with each attempt.
        http::HttpRequest request = call.request;
        if (call.send_key) {
            request.headers.insert(request.headers.begin(), "x-goog-api-key: " + api_key_);
        }
        request.secrets.push_back(api_key_);
        request.max_body_bytes = kMaxAnswerBytes;
        request.connect_timeout = to_ms(options_.connect_timeout_sec);
        // An upload gets a stall limit but no whole-request limit here, as its duration depends on
        // the size of the file.
        if (call.is_upload) {
            request.stall_timeout = to_ms(options_.upload_stall_timeout_sec);
        } else {
            request.timeout = to_ms(options_.request_timeout_sec);
            // A server that holds a request open without answering would otherwise keep it
            // for the whole-request limit.
            request.stall_timeout = to_ms(options_.stall_timeout_sec);
        }
        http::HttpResult result = http_.perform(request, cancelled);
        // An error status is still an answer and is returned as such; perform judges it.
        if (result.answered()) {
            return std::move(result.response);
        }
        throw describe_failure(result, call);
    }

  private:
    // Returns the failure for perform_once to throw. Cancellation is the exception: it is thrown
    // from here as CancelledError, which the retry handler in perform does not catch.
    TransportFailure describe_failure(const http::HttpResult& result,
                                      const GeminiCall& call) const {
        const std::string& detail = result.detail;
        switch (result.failure) {
            case http::HttpFailure::kCancelled:
                throw CancelledError(kGeminiCancelledMessage);
            case http::HttpFailure::kConnectTimedOut:
                return {true, "Could not connect to the Gemini API at " + base_url_ +
                                  " in time: " + detail};
            // Not retried. The third value, answer_fault, makes perform throw GeminiAnswerError
            // and not a plain RuntimeError.
            case http::HttpFailure::kTimedOut:
                return {false,
                        "The Gemini API did not answer within " +
                            std::to_string(std::lround(options_.request_timeout_sec)) + " s.",
                        true};
            case http::HttpFailure::kStalled:
                // While a file is still being sent no answer is due, so answer_fault stays false.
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
            // Both flags are set: the call is tried again, and if the last attempt ends this way
            // too, it surfaces as GeminiAnswerError.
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
    // Unset differs from zero: unset lets perform look at the Retry-After header, while zero is
    // taken as the server's own delay.
    std::optional<double> retry_delay_sec;  // RetryInfo.retryDelay
    // Stops perform from retrying a 429, which it would otherwise repeat.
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
    // The whole text before the 's' must be a finite number of at least zero. "53s" gives 53;
    // "5ms" leaves "5m", where strtod stops at the 'm', and is refused.
    if (end == number.c_str() || *end != '\0' || !std::isfinite(value) || value < 0) {
        return std::nullopt;
    }
    return value;
}

// A server message as it may appear in our errors and logs: no key, no address query, one line,
// at most 600 characters.
std::string scrub(const std::string& message, const std::string& api_key) {
    // Redaction comes before the cut, because a key lying across the cut would otherwise lose its
    // end, no longer match and stay partly readable.
    std::string text = http::redact_message(message, {api_key});
    for (char& c : text) {
        // Compared as unsigned, so that UTF-8 bytes, negative where char is signed, are not turned
        // into spaces.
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
    // The code comes from the HTTP status; a number inside the body is not consulted.
    info.code = static_cast<int>(answer.status);
    // Parsing without exceptions yields a discarded value for a body that is not JSON, such as a
    // proxy's HTML page; the body itself then becomes the message.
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
                // Matched by a part of the text because "@type" holds a longer type address that
                // ends in the name.
                if (type.find("RetryInfo") != std::string::npos && detail.contains("retryDelay") &&
                    detail["retryDelay"].is_string()) {
                    info.retry_delay_sec = parse_duration(detail["retryDelay"].get<std::string>());
                }
                if (type.find("QuotaFailure") != std::string::npos &&
                    detail.contains("violations") && detail["violations"].is_array()) {
                    for (const json& violation : detail["violations"]) {
                        // One violation of a daily quota is enough, even when others in the list
                        // are per minute.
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
    // A second way to spot a bad key, for answers without the matching detail entry. It has to run
    // before scrub, which may cut the phrase off a long message.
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
    // Text that is not wholly a number gives nullopt, and perform then falls back to its own
    // backoff.
    if (end == it->second.c_str() || *end != '\0' || !std::isfinite(value) || value < 0) {
        return std::nullopt;
    }
    return value;
}

// Says only that the status may pass with time. perform still gives up at once on an invalid key
// or a used-up daily quota.
bool is_retryable_status(long status) {
    return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
           status == 504;
}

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
    // Rounds to whole seconds: 90.6 becomes "91".
    std::snprintf(buffer, sizeof buffer, "%.0f", seconds);
    return buffer;
}

// Picks the message; the first matching case wins, so the order carries meaning. An invalid key
// comes ahead of the status cases: a 400 with API_KEY_INVALID tells the user to check the key, not
// that the request was rejected. Likewise the daily quota must precede the general 429.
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
        // A 404 with a model in the context ends here, so the voice and file cases further down
        // apply only when no model is given.
        if (context.speech) {
            message = info.code == 403
                          ? presets::models::restricted_speech_model_message(context.model)
                          : presets::models::unavailable_speech_model_message(context.model);
        } else {
            message = presets::models::unavailable_text_model_message(context.model, setting);
        }
    } else if (info.code == 401 || info.code == 403) {
        // Also reached by a 403 for a model that is not on the restricted list.
        message = "The Gemini API refused access (" + what +
                  "). Check that the API key is valid and may use this model.";
    } else if (info.code == 404 && !context.voice_name.empty()) {
        message = "The voice " + context.voice_name +
                  " is not among this key's voices (deleted, expired, or made with another "
                  "project's key) (" +
                  what + ").";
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

// One engine per thread, each with its own seed, so concurrent calls need no lock.
thread_local std::mt19937 jitter_engine{std::random_device{}()};

double backoff_delay(const GeminiRetryPolicy& policy, int attempt) {
    // attempt counts from 1, so the first wait uses the initial value unchanged. With an initial 1
    // s and a cap of 8 s, the bases are 1, 2, 4, 8, 8.
    const double base =
        std::min(policy.max_backoff_sec, policy.initial_backoff_sec * std::pow(2.0, attempt - 1));
    // The factor spreads out clients that failed at the same moment: a base of 4 s becomes a wait
    // between 2 and 4 s. The cap still holds, since jitter only shortens.
    std::uniform_real_distribution<double> jitter(0.5, 1.0);
    return base * jitter(jitter_engine);
}

}  // namespace

std::string trim_ascii(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    // Cannot be npos, because a character other than whitespace was found above.
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Leaves out '/', '?', '#' and '%', so an accepted name can go into a URL path without encoding.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

// "models/x" and "x" both give "x", since callers add the prefix themselves. Only one prefix is
// removed; in "models/models/x" the remaining '/' is refused.
std::string model_path_id(const std::string& model) {
    std::string id = trim_ascii(model);
    if (id.rfind("models/", 0) == 0) {
        id = id.substr(7);
    }
    // "." and ".." consist of permitted characters but act as steps in a path, so they need their
    // own test.
    if (id.empty() || id == "." || id == ".." || !std::all_of(id.begin(), id.end(), is_name_char)) {
        throw InvalidArgumentError("Invalid Gemini model name: \"" + model + "\"");
    }
    return id;
}

// Unlike model_path_id this returns the name with its prefix: "abc" and "files/abc" both give
// "files/abc".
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

// Looks under the first spelling, then the second, and treats JSON null as absent. A null under
// the first spelling ends the search. The pointer leads into object and is valid only while that
// lives unchanged.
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

std::string string_field(const json& object, const char* camel, const char* snake) {
    // Without a second spelling the first is simply looked up again. A value that is not a string
    // reads as empty, like a missing one.
    const json* value = field(object, camel, snake ? snake : camel);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Returns 0 for a missing field, a wrong type or text without leading digits, so a caller cannot
// tell these from a real zero.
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

json parse_json_object(const std::string& body, const char* what) {
    json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        // Names the size of the body and not its content, which could be long or private.
        throw RuntimeError(std::string("The Gemini API returned an unreadable answer to ") + what +
                           " (" + std::to_string(body.size()) + " bytes).");
    }
    return doc;
}

void sleep_with_probe(double seconds, const CancelProbe& cancelled) {
    // The steady clock keeps the deadline right when the system time is changed.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
    while (true) {
        // Asked before the deadline is tested, so even a wait of zero seconds notices a
        // cancellation.
        if (is_cancelled(cancelled)) {
            throw CancelledError(kGeminiCancelledMessage);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) {
            return;
        }
        // Sleeps in slices of at most 100 ms: a wait of 250 ms takes about 100, 100 and 50.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - now, std::chrono::milliseconds(kProbeIntervalMs)));
    }
}

GeminiExchange::GeminiExchange(std::string api_key, GeminiClientOptions options)
    : api_key_(trim_ascii(api_key)),
      options_(std::move(options)),
      http_(std::make_shared<http::HttpClient>("quillsong")) {
    // The key is already trimmed, so a line break pasted at its end does no harm. One in the
    // middle would split the request header and is refused.
    if (api_key_.empty() || api_key_.find_first_of("\r\n") != std::string::npos) {
        throw InvalidArgumentError("The Gemini API key is empty or malformed.");
    }
    // An address in the options wins over the environment variable, and both go through the same
    // checks.
    base_url_ = normalise_base_url(options_.base_url.empty() ? gemini_base_url_from_env()
                                                             : options_.base_url);
    // Written back so that the options hold the checked address too.
    options_.base_url = base_url_;
}

http::HttpResponse GeminiExchange::perform(const GeminiCall& call, const RequestContext& context,
                                           const CancelProbe& cancelled) const {
    const GeminiTransport transport(*http_, api_key_, base_url_, options_);
    const GeminiClientOptions& options = options_;
    const std::string& api_key = api_key_;
    const GeminiRetryPolicy& policy = options.retry;
    // Zero or a negative setting still allows one attempt.
    const int max_attempts = std::max(1, policy.max_attempts);
    // Adds up the waits between attempts; time spent in the requests themselves does not count
    // against max_total_wait_sec.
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
                // Thrown again with the usual text, so a cancellation reads the same whether it
                // came while queueing, sending or waiting.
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
            // An invalid key ends the call even under a status that is normally worth retrying.
            if (!is_retryable_status(answer.status) || info.invalid_key) {
                throw api_error(info, context, attempt);
            }
            if (answer.status == 429 && info.daily_quota) {
                throw api_error(info, context, attempt);
            }
            // The delay in the error body comes first, then the header; backoff_delay is used only
            // when neither is given.
            const std::optional<double> server_delay =
                info.retry_delay_sec ? info.retry_delay_sec : retry_after_header(answer);
            // Gives up instead of shortening the delay, since a retry before the time the server
            // named would be early.
            if (server_delay && *server_delay > policy.max_server_delay_sec) {
                GeminiApiError base = api_error(info, context, attempt);
                throw GeminiApiError(std::string(base.what()) + " The API asks to wait " +
                                         format_seconds(*server_delay) + " s before retrying.",
                                     info.code, info.status);
            }
            delay = server_delay ? *server_delay : backoff_delay(policy, attempt);
            // Reported before the give-up test below, so the limiter hears of the throttling even
            // when this call makes no further attempt.
            if (answer.status == 429) {
                slot.throttled(delay);
            }
            // Tested before sleeping, so the planned waits stay within the limit: with 60 s
            // allowed, 50 s already waited and a delay of 20 s, 70 > 60 ends the call.
            if (attempt >= max_attempts || waited + delay > policy.max_total_wait_sec) {
                throw api_error(info, context, attempt);
            }
            reason = "an HTTP " + std::to_string(answer.status) + " answer";
        } catch (const TransportFailure& failure) {
            // Only failures without an HTTP answer arrive here. The errors thrown inside the try
            // block are of other types and leave perform directly.
            delay = backoff_delay(policy, attempt);
            if (!failure.retryable || attempt >= max_attempts ||
                waited + delay > policy.max_total_wait_sec) {
                std::string message = failure.message;
                // The count is added only where retries took place; a failure that is not
                // retryable keeps its plain message.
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
        // The slot lives until the end of the loop body, so without this it would be held through
        // the sleep and keep other requests waiting.
        slot.release();
        kLog.warning("Gemini API request met %s; retrying in %.1f s (attempt %d of %d)",
                     reason.c_str(), delay, attempt + 1, max_attempts);
        sleep_with_probe(delay, cancelled);
        // Reached only after a complete wait, because a cancelled one throws.
        waited += delay;
    }
}

}  // namespace gemini_detail
}  // namespace quillsong
