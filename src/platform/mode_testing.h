// Test helper for the modes of the files and folders the agent writes for itself.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "platform/fs.h"

namespace tavrix::platform::testing {

// Expects `p` to exist with `mode` (0600, 0700) where permission bits protect files. On
// Windows the private modes become access lists, which the platform's own tests check.
inline void ExpectMode(const std::filesystem::path& p, unsigned mode) {
  std::error_code ec;
  auto perms = std::filesystem::status(p, ec).permissions();
  ASSERT_FALSE(ec) << p << ": " << ec.message();
  if (HasPermissionBits()) {
    EXPECT_EQ(static_cast<unsigned>(perms & std::filesystem::perms::mask), mode) << p;
  }
}

}  // namespace tavrix::platform::testing
