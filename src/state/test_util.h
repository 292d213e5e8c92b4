// Helpers shared by the store's tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>

#include "state/store.h"

namespace tavrix::state::testing_util {

// Expects a second Open of `path`, held elsewhere, to fail with SQLite's busy error after a
// short lock time-out.
inline void ExpectHeldElsewhere(const std::filesystem::path& path) {
  auto blocked = Store::Open(path, Options{std::chrono::milliseconds(300)});
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().text(), ::testing::StartsWith("state: open " + path.string() + ": "));
  EXPECT_THAT(blocked.error().text(), ::testing::HasSubstr("locked"));
  ASSERT_NE(blocked.error().As<EngineError>(), nullptr);
  EXPECT_EQ(blocked.error().As<EngineError>()->Code, SQLITE_BUSY);
}

}  // namespace tavrix::state::testing_util
