#pragma once

// GeminiModelsClient: the Gemini API's model list (GET /v1beta/models, every page), over the one
// HTTP exchange of the Gemini clients. What the key's project can use, as the API says it; the
// studio keeps the last answer in the data folder (available_models.json) with its date, so a run
// can report a model the key cannot use before any text is sent.
//
//   GeminiModelsClient models(key);
//   std::vector<std::string> ids = models.list_ids();   // "gemini-3.8-flash-tts", ...
//
// Errors: GeminiApiError, RuntimeError (unreadable answers, no answer), CancelledError.
// Threads: calls are const.

#include "quillsong/common/cancel.h"
#include "quillsong/infrastructure/providers/gemini_rest_client.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillsong {

class GeminiModelsClient {
  public:
    explicit GeminiModelsClient(std::string api_key, GeminiClientOptions options = {});

    // The ids of every model the API lists for the key ("models/" dropped), in its order.
    std::vector<std::string> list_ids(const CancelProbe& cancelled = {}) const;

  private:
    std::shared_ptr<const gemini_detail::GeminiExchange> exchange_;
};

// The last refresh: when, and the ids the API listed.
struct AvailableModels {
    std::string refreshed_at;  // UTC "YYYY-MM-DDTHH:MM:SSZ"
    std::vector<std::string> ids;

    bool lists(const std::string& id) const;
};

// The data folder's record of the last refresh (user_data::data_root() / "available_models.json").
std::filesystem::path available_models_path();
// nullopt when no refresh was made (or the file is unreadable).
std::optional<AvailableModels> read_available_models(const std::filesystem::path& path);
void write_available_models(const std::filesystem::path& path, const AvailableModels& models);

// The message for a model the last refresh did not list, or empty when it was listed or no
// refresh was made: "The speech model X was not listed for this API key at the last refresh
// (DATE). Choose one it lists (quillsong-cli models), or run quillsong-cli models --refresh."
std::string unlisted_model_message(const std::string& model, bool speech,
                                   const std::filesystem::path& path);

}  // namespace quillsong
