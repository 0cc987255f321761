/*
 * Turns calls on the voices resource into HTTP requests and their JSON answers into GeminiVoice
 * values. Each operation fills a GeminiCall and hands it to the shared exchange, and whatever
 * voice comes back is read by voice_from, so a listed, fetched or newly designed voice is decoded
 * by the same rules. Ids given by a caller go through voice_resource before they become part of a
 * path, and listing filters go through add_query. The only state carried between requests is the
 * page token, which is local to one listing.
 */
#include "quillsong/infrastructure/providers/gemini_voices_client.h"

#include "quillsong/common/logging.h"
#include "quillsong/infrastructure/http/url.h"
#include "quillsong/infrastructure/providers/base64.h"
#include "quillsong/infrastructure/providers/gemini_exchange.h"

#include <algorithm>

namespace quillsong {

namespace {

using namespace gemini_detail;

const Logger kLog("quillsong.gemini");

// More pages than any catalogue has; a server that keeps sending tokens is cut off here.
constexpr int kMaxPages = 200;

GeminiVoice voice_from(const json& object) {
    GeminiVoice voice;
    voice.id = string_field(object, "id");
    if (voice.id.empty()) {
        // "voices/<id>" as a resource name.
        std::string name = string_field(object, "name");
        // "voices/" is 7 characters, so "voices/voice_ab" gives "voice_ab"; a name without the
        // prefix is taken whole.
        voice.id = name.rfind("voices/", 0) == 0 ? name.substr(7) : name;
    }
    voice.type = string_field(object, "type");
    voice.display_name = string_field(object, "displayName", "display_name");
    voice.description = string_field(object, "description");
    voice.gender = string_field(object, "gender");
    voice.language_code = string_field(object, "languageCode", "language_code");
    voice.accent = string_field(object, "accent");
    voice.model = string_field(object, "model");
    voice.expire_time = string_field(object, "expireTime", "expire_time");
    if (const json* prompted = field(object, "prompted", "prompted");
        prompted && prompted->is_object()) {
        voice.prompt = string_field(*prompted, "input");
    }
    // Must follow the reading of "prompted", since the prompt stands in for a missing description.
    if (voice.description.empty()) {
        voice.description = voice.prompt;
    }
    if (const json* sample = field(object, "sampleAudio", "sample_audio");
        sample && sample->is_object()) {
        voice.sample_mime_type = string_field(*sample, "mimeType", "mime_type");
        // A sample that fails to decode throws, so during a listing one bad sample ends the whole
        // call instead of dropping that voice.
        if (auto bytes = base64_decode(string_field(*sample, "data"))) {
            voice.sample_audio = std::move(*bytes);
        } else {
            throw RuntimeError("The Gemini API sent a voice sample that is not valid Base64.");
        }
    }
    return voice;
}

// Accepts an id with or without the prefix and returns it with exactly one in front: both " abc "
// and "voices/abc" give "voices/abc". The callers' substr(7) relies on that. "." and ".." are
// refused by name because they act as steps in a URL path.
std::string voice_resource(const std::string& id) {
    std::string bare = trim_ascii(id);
    if (bare.rfind("voices/", 0) == 0) {
        bare = bare.substr(7);
    }
    if (bare.empty() || bare == "." || bare == ".." ||
        !std::all_of(bare.begin(), bare.end(), is_name_char)) {
        throw InvalidArgumentError("Invalid voice id: \"" + id + "\"");
    }
    return "voices/" + bare;
}

// Empty values are left out, so an unset filter is not sent. The first pair gets "?" and later
// ones "&", as in "?page_size=100&gender=female". Only the value is percent-encoded; the name must
// already be fit for a URL.
void add_query(std::string& query, const char* name, const std::string& value) {
    if (value.empty()) {
        return;
    }
    query += query.empty() ? "?" : "&";
    query += name;
    query += "=";
    query += http::percent_encode(value);
}

}  // namespace

GeminiVoice parse_gemini_voice(const std::string& body) {
    return voice_from(parse_json_object(body, "a voice request"));
}

// Copies of a client share this one immutable exchange.
GeminiVoicesClient::GeminiVoicesClient(std::string api_key, GeminiClientOptions options)
    : exchange_(std::make_shared<const GeminiExchange>(std::move(api_key), std::move(options))) {}

std::vector<GeminiVoice> GeminiVoicesClient::list(const GeminiVoiceFilter& filter,
                                                  const CancelProbe& cancelled) const {
    std::vector<GeminiVoice> voices;
    std::string token;
    for (int page = 0; page < kMaxPages; ++page) {
        std::string query;
        // A page size of 0 is sent as 1 and 5000 as 1000. The filters are repeated with every
        // page; the token is empty, and so omitted, on the first.
        add_query(query, "page_size", std::to_string(std::clamp(filter.page_size, 1, 1000)));
        add_query(query, "page_token", token);
        add_query(query, "language_code", filter.language_code);
        add_query(query, "gender", filter.gender);
        add_query(query, "accent", filter.accent);
        add_query(query, "type", filter.type);
        add_query(query, "search", filter.search);
        GeminiCall call;
        call.request.url = exchange_->base_url() + "/v1beta/voices" + query;
        kLog.debug("GET /v1beta/voices (page %d)", page + 1);
        const http::HttpResponse answer = exchange_->perform(call, RequestContext{}, cancelled);
        const json doc = parse_json_object(answer.body, "a voice listing");
        // A page without a "voices" array adds nothing, but its token is still followed.
        if (const json* list = field(doc, "voices", "voices"); list && list->is_array()) {
            for (const json& item : *list) {
                if (item.is_object()) {
                    voices.push_back(voice_from(item));
                }
            }
        }
        token = string_field(doc, "nextPageToken", "next_page_token");
        if (token.empty()) {
            return voices;
        }
    }
    // Reached when the last permitted page still carries a token; the voices gathered so far are
    // discarded, not returned as if complete.
    throw RuntimeError(
        "The Gemini API kept sending further pages of voices; the listing was "
        "stopped after " +
        std::to_string(kMaxPages) + " pages.");
}

GeminiVoice GeminiVoicesClient::design(const GeminiVoiceDesign& request,
                                       const CancelProbe& cancelled) const {
    // Trimming serves this test only; the texts are sent as given.
    if (trim_ascii(request.display_name).empty() || trim_ascii(request.description).empty()) {
        throw InvalidArgumentError("A designed voice needs a name and a description.");
    }
    json voice = {{"type", "prompted"},
                  {"display_name", request.display_name},
                  {"prompted", {{"input", request.description}}}};
    if (!request.model.empty()) {
        voice["model"] = request.model;
    }
    if (!request.gender.empty()) {
        voice["gender"] = request.gender;
    }
    if (!request.language_code.empty()) {
        voice["language_code"] = request.language_code;
    }
    GeminiCall call;
    call.request.method = "POST";
    call.request.url = exchange_->base_url() + "/v1beta/voices";
    call.request.headers = {"Content-Type: application/json"};
    // With the replace handler, invalid UTF-8 in the texts becomes U+FFFD; the default handler
    // would make dump throw.
    call.request.body = json{{"store", true}, {"voice", voice}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
    kLog.debug("POST /v1beta/voices (design)");
    const http::HttpResponse answer = exchange_->perform(call, RequestContext{}, cancelled);
    GeminiVoice made = parse_gemini_voice(answer.body);
    if (made.id.empty()) {
        throw RuntimeError("The Gemini API designed a voice without an id.");
    }
    return made;
}

GeminiVoice GeminiVoicesClient::get(const std::string& id, const CancelProbe& cancelled) const {
    const std::string resource = voice_resource(id);
    GeminiCall call;
    call.request.url = exchange_->base_url() + "/v1beta/" + resource;
    kLog.debug("GET /v1beta/%s", resource.c_str());
    // substr(7) takes the prefix off again, so the context carries the bare id.
    const http::HttpResponse answer =
        exchange_->perform(call, RequestContext{.voice_name = resource.substr(7)}, cancelled);
    return parse_gemini_voice(answer.body);
}

void GeminiVoicesClient::remove(const std::string& id, const CancelProbe& cancelled) const {
    const std::string resource = voice_resource(id);
    GeminiCall call;
    call.request.method = "DELETE";
    call.request.url = exchange_->base_url() + "/v1beta/" + resource;
    kLog.debug("DELETE /v1beta/%s", resource.c_str());
    // The answer's body is ignored; a failure shows only as an exception from perform.
    exchange_->perform(call, RequestContext{.voice_name = resource.substr(7)}, cancelled);
}

}  // namespace quillsong
