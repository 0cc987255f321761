// Every test of this program that needs a speech model talks to a fake Gemini API on 127.0.0.1.
// The process-wide settings are built once, here, with a temporary home folder (so data folders
// land there) and without a key or base address from the developer's environment, so no test can
// reach the real service.
//
// The fake's scripted replies go to requests in the order they arrive, and most tests here script
// which chunk gets which answer; so runs send one request after another (SYNTH_CONCURRENCY=1)
// unless a test asks for more.

#include "support/isolated_environment.h"

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new quillsong::testing::IsolatedEnvironment({"GEMINI_API_KEY", "GEMINI_API_BASE_URL",
                                                 "DEFAULT_MODEL", "DEFAULT_VOICE", "SYNTH_MAX_RPM"},
                                                {{"SYNTH_CONCURRENCY", "1"}}));

}  // namespace
