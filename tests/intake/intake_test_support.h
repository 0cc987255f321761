#pragma once

// A fixture shared by the intake tests: a fake Gemini server on 127.0.0.1 that the services reach
// through GEMINI_API_BASE_URL, and a runtime API key.

#include <gtest/gtest.h>

#include "quillsong/common/errors.h"
#include "quillsong/common/json.h"
#include "quillsong/config/settings.h"
#include "quillsong/tools/fake_gemini_server.h"
#include "support/test_env.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillsong::testing {

inline constexpr const char* kIntakeKey = "intake-test-key";

class FakeGeminiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<fakes::FakeGeminiServer>();
        base_url_ = std::make_unique<ScopedEnv>("GEMINI_API_BASE_URL", server_->base_url());
        config::set_runtime_api_key(kIntakeKey);
    }
    void TearDown() override {
        config::set_runtime_api_key("");
        base_url_.reset();
        server_.reset();
    }

    fakes::FakeGeminiServer& server() { return *server_; }

    // The text parts of a recorded generateContent request, joined.
    static std::string prompt_of(const fakes::FakeRequest& request) {
        std::string text;
        const Json body = request.json();  // kept alive for the loop below
        for (const auto& content : body.at("contents")) {
            for (const auto& part : content.at("parts")) {
                if (part.contains("text")) {
                    text += part.at("text").get<std::string>();
                }
            }
        }
        return text;
    }

    std::vector<std::string> prompts() const {
        std::vector<std::string> out;
        for (const auto& request : server_->generate_requests()) {
            out.push_back(prompt_of(request));
        }
        return out;
    }

  private:
    std::unique_ptr<fakes::FakeGeminiServer> server_;
    std::unique_ptr<ScopedEnv> base_url_;
};

// The message of the error `action` throws, "<no error>" when it throws none.
template <typename ErrorType = Error>
std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const ErrorType& error) {
        return error.what();
    }
    return "<no error>";
}

}  // namespace quillsong::testing
