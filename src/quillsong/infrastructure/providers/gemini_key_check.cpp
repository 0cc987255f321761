/*
 * Settles whether an API key works in stages, and the first stage that can decide returns. The
 * key's characters are screened locally, the base address is resolved, one GET is sent, and the
 * answer is sorted by HTTP status. Outcomes reached before an answer arrives carry status 0, while
 * later ones carry the real status. For a refusal or an unexpected status, api_reason pulls a
 * short explanation out of the error body, and the caller falls back to the bare status number
 * when it finds none.
 */
#include "quillsong/infrastructure/providers/gemini_key_check.h"

#include "quillsong/common/json.h"
#include "quillsong/infrastructure/http/http_client.h"
#include "quillsong/infrastructure/http/redaction.h"
#include "quillsong/infrastructure/providers/gemini_rest_client.h"

#include <cctype>
#include <chrono>
#include <exception>

namespace quillsong {

namespace {

// Looks at characters only, with no check of length or prefix. The key is later pasted into a
// header line, where a line break would end the header early, so control characters must be
// stopped here.
bool usable_key(const std::string& key) {
    if (key.empty()) {
        return false;
    }
    for (const char c : key) {
        // The cast matters: isspace and iscntrl are undefined for negative values, which a plain
        // char can hold for bytes from 0x80 up.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isspace(byte) || std::iscntrl(byte) || byte >= 0x80) {
            return false;
        }
    }
    return true;
}

// The API's own reason from an error answer ({"error": {"message": ...}}), its first sentence,
// without the key; empty when the body holds none.
std::string api_reason(const std::string& body, const std::string& key) {
    std::string message;
    try {
        const Json doc = Json::parse(body);
        // Each level is tested before it is indexed, so a body of another shape leaves the message
        // empty instead of failing.
        if (doc.is_object() && doc.contains("error") && doc["error"].is_object() &&
            doc["error"].contains("message") && doc["error"]["message"].is_string()) {
            message = doc["error"]["message"].get<std::string>();
        }
    } catch (const std::exception&) {
        return {};
    }
    message = http::redact_message(message, {key});
    // "API key not valid. Please pass a valid API key." has its first ". " at index 17, so 18
    // characters stay: "API key not valid."
    if (const auto stop = message.find(". "); stop != std::string::npos) {
        message = message.substr(0, stop + 1);
    }
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) {
        message.pop_back();
    }
    // The reason is placed inside longer messages, so it gets a closing full stop; an empty one
    // stays empty, which callers test for.
    if (!message.empty() && message.back() != '.') {
        message += '.';
    }
    return message;
}

}  // namespace

KeyCheck check_gemini_key(const std::string& api_key, const std::string& base_url) {
    if (!usable_key(api_key)) {
        return {KeyCheckOutcome::REJECTED,
                "This is not a Gemini API key: it is empty or holds spaces or other characters a "
                "key never has.",
                0};
    }
    std::string base;
    try {
        base = base_url.empty() ? gemini_base_url_from_env() : base_url;
    } catch (const std::exception& error) {
        return {KeyCheckOutcome::UNREACHABLE,
                std::string("The Gemini API address is not usable: ") + error.what(), 0};
    }
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    http::HttpRequest request;
    request.method = "GET";
    request.url = base + "/v1beta/models?pageSize=1";
    request.headers = {"x-goog-api-key: " + api_key};
    request.secrets = {api_key};
    request.connect_timeout = std::chrono::seconds(10);
    request.timeout = std::chrono::seconds(20);
    request.max_body_bytes = 1u << 20;

    http::HttpResult result;
    try {
        result = http::HttpClient().perform(request);
    } catch (const std::exception& error) {
        return {KeyCheckOutcome::UNREACHABLE,
                "Could not reach Google's Gemini API (" +
                    http::redact_message(error.what(), {api_key}) +
                    "). Check the internet connection; the key was not checked and is not kept.",
                0};
    }
    // A failed transfer can also come back as a result without an answer; it ends in the same
    // outcome as a thrown error.
    if (!result.answered()) {
        const std::string detail = result.detail.empty() ? to_text(result.failure) : result.detail;
        return {KeyCheckOutcome::UNREACHABLE,
                "Could not reach Google's Gemini API (" + detail +
                    "). Check the internet connection; the key was not checked and is not kept.",
                0};
    }
    const int status = static_cast<int>(result.response.status);
    if ((status >= 200 && status < 300) || status == 429) {
        return {KeyCheckOutcome::ACCEPTED, {}, status};
    }
    const std::string reason = api_reason(result.response.body, api_key);
    if (status == 400 || status == 401 || status == 403) {
        return {KeyCheckOutcome::REJECTED,
                "This key was rejected by Google: " +
                    (reason.empty() ? "HTTP " + std::to_string(status) + "." : reason),
                status};
    }
    // What remains, such as 404 or 503, says nothing certain about the key, so it is neither
    // accepted nor rejected.
    return {KeyCheckOutcome::UNAVAILABLE,
            "Google's Gemini API did not answer the key check (HTTP " + std::to_string(status) +
                (reason.empty() ? std::string() : ": " + reason) +
                "). The key was not checked and is not kept; try Connect again later.",
            status};
}

}  // namespace quillsong
