/*
 * Fetches the ids of the models a key can use, and keeps a dated copy on disk that later checks
 * read without a network call. list_ids follows the API's pages and returns plain ids; the caller
 * puts them with a date into an AvailableModels and hands that to write_available_models.
 * unlisted_model_message reads the file back and stays silent unless a record exists that lacks
 * the model. The reader and the writer must agree on the JSON keys "refreshed_at" and "models".
 */
#include "quillsong/infrastructure/providers/gemini_models_client.h"

#include "quillsong/common/files.h"
#include "quillsong/common/json.h"
#include "quillsong/common/logging.h"
#include "quillsong/infrastructure/providers/gemini_exchange.h"
#include "quillsong/user_data/data_dirs.h"

#include <algorithm>

namespace quillsong {

namespace {

using namespace gemini_detail;

const Logger kLog("quillsong.gemini");

// Bounds the paging loop, so a server that keeps handing out page tokens cannot hold the caller
// forever.
constexpr int kMaxPages = 100;

}  // namespace

GeminiModelsClient::GeminiModelsClient(std::string api_key, GeminiClientOptions options)
    : exchange_(std::make_shared<const GeminiExchange>(std::move(api_key), std::move(options))) {}

std::vector<std::string> GeminiModelsClient::list_ids(const CancelProbe& cancelled) const {
    std::vector<std::string> ids;
    std::string token;
    for (int page = 0; page < kMaxPages; ++page) {
        GeminiCall call;
        call.request.url = exchange_->base_url() + "/v1beta/models?pageSize=1000" +
                           (token.empty() ? "" : "&pageToken=" + token);
        kLog.debug("GET /v1beta/models (page %d)", page + 1);
        const http::HttpResponse answer = exchange_->perform(call, RequestContext{}, cancelled);
        const json doc = parse_json_object(answer.body, "the model list");
        if (const json* list = field(doc, "models", "models"); list && list->is_array()) {
            for (const json& item : *list) {
                std::string name = string_field(item, "name");
                // rfind with position 0 tests only the start of the name.
                // "models/gemini-2.5-flash" loses its 7-character prefix, and a name that is empty
                // afterwards is skipped.
                if (name.rfind("models/", 0) == 0) {
                    name = name.substr(7);
                }
                if (!name.empty()) {
                    ids.push_back(std::move(name));
                }
            }
        }
        token = string_field(doc, "nextPageToken", "next_page_token");
        // The token goes into the next URL without escaping, so one holding a character that
        // is_name_char refuses ends the listing with the ids gathered so far.
        if (token.empty() || !std::all_of(token.begin(), token.end(), is_name_char)) {
            return ids;
        }
    }
    return ids;
}

bool AvailableModels::lists(const std::string& id) const {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::filesystem::path available_models_path() {
    return user_data::data_root() / "available_models.json";
}

std::optional<AvailableModels> read_available_models(const std::filesystem::path& path) {
    std::error_code error;
    // The error_code overload returns false for a missing or inaccessible path instead of
    // throwing.
    if (!std::filesystem::is_regular_file(path, error)) {
        return std::nullopt;
    }
    // With exceptions switched off, broken JSON yields a discarded value, which fails the
    // is_object test below and so reads as no record.
    const Json doc = Json::parse(read_file(path), nullptr, false);
    if (!doc.is_object() || !doc.contains("models") || !doc["models"].is_array()) {
        return std::nullopt;
    }
    AvailableModels out;
    out.refreshed_at = doc.value("refreshed_at", "");
    for (const Json& id : doc["models"]) {
        if (id.is_string()) {
            out.ids.push_back(id.get<std::string>());
        }
    }
    return out;
}

void write_available_models(const std::filesystem::path& path, const AvailableModels& models) {
    std::filesystem::create_directories(path.parent_path());
    write_file_atomic(
        path,
        dump_json(Json{{"refreshed_at", models.refreshed_at}, {"models", models.ids}}) + "\n");
}

std::string unlisted_model_message(const std::string& model, bool speech,
                                   const std::filesystem::path& path) {
    const std::optional<AvailableModels> available = read_available_models(path);
    // Without a record nothing is known about the model, so it passes like a listed one.
    if (!available || available->lists(model)) {
        return {};
    }
    return std::string(speech ? "The speech model " : "The text model ") + model +
           " was not listed for this API key at the last refresh (" + available->refreshed_at +
           "). Choose one it lists (quillsong-cli models), or run quillsong-cli models --refresh.";
}

}  // namespace quillsong
