// Every test of this program that needs a speech model talks to a fake Gemini API on 127.0.0.1.
// The process-wide settings are built once, here, with a temporary home folder (so data folders
// land there) and without a key or base address from the developer's environment, so no test can
// reach the real service.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "quillsong/config/settings.h"
#include "support/test_env.h"

namespace {

class SynthesisTestEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        home_ = std::make_unique<quillsong::testing::ScopedHome>();
        unsetenv("GEMINI_API_KEY");
        unsetenv("GEMINI_API_BASE_URL");
        unsetenv("DEFAULT_MODEL");
        unsetenv("DEFAULT_VOICE");
        quillsong::config::settings();
    }
    void TearDown() override { home_.reset(); }

  private:
    std::unique_ptr<quillsong::testing::ScopedHome> home_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SynthesisTestEnvironment);

}  // namespace
