// Every test of this program talks to a fake Gemini API on 127.0.0.1 (and, for video addresses,
// to a fake yt-dlp script). The process-wide settings are built once, here, with a temporary home
// folder and without a key or base address from the developer's environment, so no test can
// reach the real service.

#include <gtest/gtest.h>

#include "quillsong/config/settings.h"
#include "support/test_env.h"

#include <cstdlib>
#include <memory>

namespace {

class IntakeTestEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        home_ = std::make_unique<quillsong::testing::ScopedHome>();
        unsetenv("GEMINI_API_KEY");
        unsetenv("GEMINI_API_BASE_URL");
        unsetenv("QUILLSONG_YTDLP");
        unsetenv("DEFAULT_MODEL");
        unsetenv("DEFAULT_VOICE");
        quillsong::config::settings();
    }
    void TearDown() override { home_.reset(); }

  private:
    std::unique_ptr<quillsong::testing::ScopedHome> home_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new IntakeTestEnvironment);

}  // namespace
