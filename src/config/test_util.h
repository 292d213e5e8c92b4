// Helpers shared by the config tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "base/temp_dir_testing.h"
#include "platform/fs.h"
#include "platform/mode_testing.h"

namespace tavrix::config::testing_util {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<TempDir>("tavrix-config");
    dir_ = tmp_->path();
  }
  void TearDown() override { tmp_.reset(); }

  std::unique_ptr<TempDir> tmp_;
  fs::path dir_;
};

// Expects the private file mode 0600 (see platform::testing::ExpectMode).
inline void ExpectPrivateFile(const fs::path& p) { platform::testing::ExpectMode(p, 0600); }

// Sets an environment variable for this process; an empty value counts as unset for the
// variables the agent reads. putenv keeps the pointer, so the texts are kept alive here.
inline void SetEnv(const std::string& name, const std::string& value) {
  static std::mutex mu;
  static std::list<std::string> keep;
  std::lock_guard lock(mu);
  keep.push_back(name + "=" + value);
  ::putenv(keep.back().data());
}

}  // namespace tavrix::config::testing_util
