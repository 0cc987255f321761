// Content generation (generateContent): the request JSON, the answer parsing (audio answers
// without lexing their Base64), the usage, and the client call.

#include "quillsong/common/json.h"
#include "quillsong/common/logging.h"
#include "quillsong/infrastructure/providers/base64.h"
#include "quillsong/infrastructure/providers/gemini_exchange.h"
#include "quillsong/infrastructure/providers/gemini_rest_client.h"
#include "quillsong/presets/models.h"

#include <cctype>
#include <cstdlib>
#include <string_view>

namespace quillsong {

namespace {

using namespace gemini_detail;

// Turns a GeminiGenerateRequest into the JSON of generateContent, sends it and turns the answer
// into candidates, block reason and usage. generate_content runs the steps in order: build the
// body, perform the exchange, parse, report the usage to the options' callback. While parsing,
// long Base64 strings are cut out of the body first and decoded later through views into that same
// body, so it must stay alive and unchanged until parsing ends. The token counts are kept per
// modality and summed on demand, and token_usage flattens them into the program's general usage
// record.
const Logger kLog("quillsong.gemini");

std::vector<GeminiModalityTokens> modality_tokens(const json& usage, const char* key) {
    // A missing or non-array list leaves this empty, which tokens_of later adds up to 0.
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
    // Parts hold raw bytes in memory; the Base64 form exists only in the request, and parse_part
    // undoes it for answers.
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
    // Indexing creates "speech_metadata" when there is no style and extends it when there is one.
    // This has to follow the style step, whose assignment replaces the whole object and would drop
    // the speaker.
    if (part.speaker) {
        out["speech_metadata"]["speaker"] = *part.speaker;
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
        // A quote ends the string only after an even number of backslashes, since these pair up as
        // escaped backslashes. In a\"b" the first quote has one before it and is skipped, the
        // second has none and is the end; in a\\" two stand before the quote, so it closes the
        // string. The comparison with `start` keeps the count inside the content.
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
    // True between a "data" key and the next string. A following key sets it anew, so a number
    // after "data" does not mark a later, unrelated value.
    bool after_data_key = false;
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t quote = body.find('"', at);
        if (quote == std::string_view::npos) {
            break;
        }
        const std::size_t start = quote + 1;
        const std::size_t end = string_end(body, start);
        // An unclosed string makes the offsets found so far unreliable. With no spans the caller
        // gives the unchanged body to the JSON reader, which rejects it.
        if (end == std::string_view::npos) {
            return {};
        }
        const std::string_view content = body.substr(start, end - start);
        // JSON allows whitespace between a key and its colon, so it is skipped before looking. A
        // colon after the closing quote is what tells a key from a value; no other structure is
        // tracked.
        std::size_t next = end + 1;
        while (next < body.size() && std::isspace(static_cast<unsigned char>(body[next]))) {
            ++next;
        }
        const bool is_key = next < body.size() && body[next] == ':';
        if (is_key) {
            after_data_key = content == "data";
        } else {
            // At 1024 characters a value is cut out, at 1023 it stays for the JSON reader. A value
            // with a backslash also stays, because the raw span would hold the escape and not the
            // character it stands for.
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
    // Adds up the characters that are cut out of the body, not those that remain.
    std::size_t kept = 0;
    for (const std::string_view& span : spans) {
        kept += span.size();
    }
    // Eight characters per span leave room for '*' and seven digits; a longer index would merely
    // cause a reallocation. For {"data":"..."} with 2000 characters of data the body has 2011, so
    // 19 are reserved and the result {"data":"*0"} takes 13.
    out.reserve(body.size() - kept + spans.size() * 8);
    // The pointer arithmetic below needs spans that are views into this very body, in ascending
    // order and without overlap, as large_data_strings delivers them. The quotes lie outside the
    // spans, so each placeholder is still a JSON string.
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
        // Short data is decoded from the parsed string, long data from the body. For "*1" strtoul
        // reads 1 and the source becomes spans[1]. An index beyond the list leaves the text as it
        // is, for base64_decode to judge.
        std::string_view source = encoded;
        if (!encoded.empty() && encoded[0] == '*') {
            const std::size_t index = std::strtoul(encoded.c_str() + 1, nullptr, 10);
            if (index < spans.size()) {
                source = spans[index];
            }
        }
        // Decoding makes a new buffer, so the finished part no longer depends on the body or the
        // spans.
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

}  // namespace

GeminiPart GeminiPart::from_text(std::string text) {
    GeminiPart part;
    part.text = std::move(text);
    return part;
}

// Expects raw bytes, not Base64: part_json encodes them when the request is built, and text
// already encoded would be encoded twice.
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

// A text prompt plus a speech configuration for one voice. The presence of that configuration has
// further effects: gemini_request_json leaves out the sampling parameters, and generate_content
// marks the request as speech for error texts.
GeminiGenerateRequest GeminiGenerateRequest::speech(std::string model, std::string prompt,
                                                    std::string voice_name) {
    GeminiGenerateRequest request = text_prompt(std::move(model), std::move(prompt));
    request.config = GeminiGenerationConfig{{"AUDIO"}, GeminiSpeechConfig{std::move(voice_name)}};
    return request;
}

// Joins the text of the first candidate and leaves out thoughts: a thought "plan" followed by
// "Hel" and "lo" gives "Hello". An empty result does not tell a blocked prompt from an answer
// without text; block_reason and finish_reason have to be checked for that.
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

// Adds up repeated entries of one modality and gives 0 when it is not listed. The comparison is
// exact, including case.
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

// Stands for one answer, hence the fixed request count of 1. `reported` is false when the answer
// had no usage block, which separates unknown figures from real zeros.
TokenUsage token_usage(const GeminiUsage& usage) {
    return TokenUsage{
        .prompt_tokens = usage.prompt_token_count,
        .output_tokens = usage.candidates_token_count,
        .audio_output_tokens = usage.candidates_tokens_of("AUDIO"),
        .thoughts_tokens = usage.thoughts_token_count,
        .total_tokens = usage.total_token_count,
        .audio_prompt_tokens = usage.prompt_tokens_of("AUDIO"),
        .requests = 1,
        .reported = usage.present,
    };
}

long long GeminiUsage::candidates_tokens_of(const std::string& modality) const {
    return tokens_of(candidates_details, modality);
}

long long GeminiUsage::prompt_tokens_of(const std::string& modality) const {
    return tokens_of(prompt_details, modality);
}

std::string gemini_request_json(const GeminiGenerateRequest& request) {
    Json body = Json::object();
    Json contents = Json::array();
    for (const auto& content : request.contents) {
        Json item = Json::object();
        // An empty role is left out of the JSON, whereas "parts" is written even when there are
        // none, as an empty array.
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
            // The voice is written in one of two shapes, chosen by voice_field: {"voice": name} or
            // {"prebuiltVoiceConfig": {"voiceName": name}}. Single and multi-speaker requests
            // share this choice.
            const auto voice_config = [&speech](const std::string& voice) {
                return speech->voice_field
                           ? Json{{"voice", voice}}
                           : Json{{"prebuiltVoiceConfig", Json{{"voiceName", voice}}}};
            };
            Json speech_json = Json::object();
            // A non-empty speaker list takes precedence: voice_name is then not sent, and each
            // speaker carries a voice of its own.
            if (speech->speakers.empty()) {
                speech_json["voiceConfig"] = voice_config(speech->voice_name);
            } else {
                Json configs = Json::array();
                for (const auto& [speaker, voice] : speech->speakers) {
                    configs.push_back(
                        Json{{"speaker", speaker}, {"voiceConfig", voice_config(voice)}});
                }
                speech_json["multiSpeakerVoiceConfig"] = Json{{"speakerVoiceConfigs", configs}};
            }
            if (!speech->language_code.empty()) {
                speech_json["languageCode"] = speech->language_code;
            }
            config["speechConfig"] = std::move(speech_json);
        }
        // Sampling parameters only where the catalogue says the text model takes them.
        if (!request.config->speech_config &&
            presets::models::text_model(request.model).accepts_sampling) {
            // The test is whether a value was set, not whether it is nonzero, so a temperature of
            // 0 is still sent.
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
        // Written even when nothing was put into it, for instance as {} when only a temperature
        // was set and the model takes no sampling parameters.
        body["generationConfig"] = std::move(config);
    }
    // Prompt text with broken UTF-8 would make dump() throw by default; here the broken bytes are
    // replaced and the request still goes out.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Has three outcomes: nullopt for a blank body or a JSON null, GeminiAnswerError for anything else
// that is not a JSON object, and otherwise a response, which may well have no candidates.
std::optional<GeminiGenerateResponse> parse_gemini_response(const std::string& body) {
    if (trim_ascii(body).empty()) {
        return std::nullopt;
    }
    const std::vector<std::string_view> spans = large_data_strings(body);
    // The `false` turns off parse exceptions: broken JSON comes back as a discarded value, which
    // is tested below and reported with the body's size instead of its content.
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
    // Without a candidates array the member stays unset, while an empty array gives an empty list;
    // text() copes with both.
    if (const json* candidates = field(doc, "candidates", "candidates");
        candidates && candidates->is_array()) {
        std::vector<GeminiCandidate> list;
        for (const json& item : *candidates) {
            GeminiCandidate candidate;
            candidate.finish_reason = string_field(item, "finishReason", "finish_reason");
            // A candidate can arrive with a finish reason and no content. Its content then stays
            // unset, so readers must test it before use.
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
        // Set by the mere presence of the usage block, even if its counts are zero; token_usage
        // passes it on as `reported`.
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

std::optional<GeminiGenerateResponse> GeminiRestClient::generate_content(
    const GeminiGenerateRequest& request, const CancelProbe& cancelled) const {
    // Done before anything is built, so an id that could change the path throws without a request
    // being sent. The cleaned id is also the one used for the error context and the usage
    // callback.
    const std::string model = model_path_id(request.model);
    GeminiCall call;
    call.request.method = "POST";
    call.request.url = exchange_->base_url() + "/v1beta/models/" + model + ":generateContent";
    call.request.headers = {"Content-Type: application/json"};
    call.request.body = gemini_request_json(request);
    kLog.debug("POST /v1beta/models/%s:generateContent (%zu bytes)", model.c_str(),
               call.request.body.size());
    // The third context member is true when a speech configuration is present, so error texts can
    // tell an audio request from a text one.
    const http::HttpResponse answer = exchange_->perform(
        call,
        RequestContext{
            model, {}, request.config && request.config->speech_config, request.model_setting},
        cancelled);
    std::optional<GeminiGenerateResponse> response = parse_gemini_response(answer.body);
    // Runs on the calling thread before the answer is returned, so an exception from the callback
    // loses the answer. It is skipped when there was no response, but called when the usage block
    // was missing, with `present` false.
    if (response && exchange_->options().on_usage) {
        exchange_->options().on_usage(model, response->usage);
    }
    return response;
}

}  // namespace quillsong
