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
    // `set`: variables given these values (after the removals).
    explicit IsolatedEnvironment(std::vector<std::string> removed,
                                 std::vector<std::pair<std::string, std::string>> set = {})
        : removed_(std::move(removed)), set_(std::move(set)) {}

    void SetUp() override {
        home_ = std::make_unique<ScopedHome>();
        for (const auto& name : removed_) {
            unsetenv(name.c_str());
        }
        for (const auto& [name, value] : set_) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        config::settings();
    }
    void TearDown() override { home_.reset(); }

  private:
    std::vector<std::string> removed_;
    std::vector<std::pair<std::string, std::string>> set_;
    std::unique_ptr<ScopedHome> home_;
};

}  // namespace quillsong::testing
