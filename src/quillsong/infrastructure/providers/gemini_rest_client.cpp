#include "quillsong/infrastructure/providers/gemini_rest_client.h"

#include "quillsong/infrastructure/providers/gemini_exchange.h"

// The client's calls live beside the API they belong to: gemini_generate.cpp (generateContent),
// gemini_files.cpp (the file store), gemini_batch.cpp (the Batch API); all go through the one
// exchange of gemini_exchange.cpp.

namespace quillsong {

GeminiRestClient::GeminiRestClient(std::string api_key, GeminiClientOptions options)
    : exchange_(std::make_shared<const gemini_detail::GeminiExchange>(std::move(api_key),
                                                                      std::move(options))) {}

const std::string& GeminiRestClient::base_url() const {
    return exchange_->base_url();
}

const GeminiClientOptions& GeminiRestClient::options() const {
    return exchange_->options();
}

}  // namespace quillsong
