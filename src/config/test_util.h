// Helpers shared by the config tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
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

}  // namespace tavrix::config::testing_util
