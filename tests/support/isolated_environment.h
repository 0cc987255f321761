#pragma once

// A test program's global environment: a temporary home folder for the whole run (so data folders
// land there) and the given variables removed before the process-wide settings are first built,
// so no test reads the developer's key, service addresses or preferences.

#include <gtest/gtest.h>

#include "quillsong/config/settings.h"
#include "support/test_env.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quillsong::testing {

class IsolatedEnvironment : public ::testing::Environment {
  public:
    explicit IsolatedEnvironment(std::vector<std::string> removed) : removed_(std::move(removed)) {}

    void SetUp() override {
        home_ = std::make_unique<ScopedHome>();
        for (const auto& name : removed_) {
            unsetenv(name.c_str());
        }
        config::settings();
    }
    void TearDown() override { home_.reset(); }

  private:
    std::vector<std::string> removed_;
    std::unique_ptr<ScopedHome> home_;
};

}  // namespace quillsong::testing
